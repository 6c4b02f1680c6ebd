#!/usr/bin/env node
// Counts the C++ test cases of a ctest run, where most entries run a whole GoogleTest suite.
//   node tools/gtest_tally.mjs <ctest JUnit report> <*.entries files...>
// Prints "<passed> <failed> <skipped>" on stdout (skipped cases are also counted as passed, as
// ctest counts them) and names each failed case on stderr.
//
// An entry listed in an .entries file ("name\treport\tcases", written by cmake/GTestSuites.cmake)
// counts its cases from its GoogleTest JSON report. When it left no report (a crash or a
// time-out), or failed with no failing case in its report (a sanitizer report at exit), every
// case of the entry counts as failed, since which one did it cannot be told. Any other ctest entry counts
// as one case.
import { readFileSync } from 'node:fs';

const [junitPath, ...entryFiles] = process.argv.slice(2);
if (!junitPath) {
    console.error('usage: gtest_tally.mjs <ctest JUnit report> <*.entries files...>');
    process.exit(2);
}

const entries = new Map();
for (const file of entryFiles) {
    for (const line of readFileSync(file, 'utf8').split('\n')) {
        if (!line) continue;
        const [name, report, cases] = line.split('\t');
        entries.set(name, { report, cases: Number(cases) });
    }
}

const unescape = (text) => text
    .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'").replace(/&amp;/g, '&');

function readReport(path) {
    try {
        return JSON.parse(readFileSync(path, 'utf8'));
    } catch {
        return null;
    }
}

let passed = 0;
let failed = 0;
let skipped = 0;
const junit = readFileSync(junitPath, 'utf8');
for (const match of junit.matchAll(/<testcase\s+name="([^"]*)"[^>]*?status="([^"]*)"/g)) {
    const name = unescape(match[1]);
    const status = match[2];
    if (status === 'disabled') continue;
    const entryPassed = status === 'run';
    const entry = entries.get(name);
    if (!entry) {
        if (entryPassed) passed += 1;
        else { failed += 1; console.error(`failed: ${name}`); }
        continue;
    }
    const report = entry.report ? readReport(entry.report) : null;
    const cases = [];
    for (const suite of report?.testsuites ?? []) {
        for (const test of suite.testsuite ?? []) {
            cases.push({
                name: `${suite.name}.${test.name}`,
                failed: (test.failures ?? []).length > 0,
                skipped: test.result === 'SKIPPED',
            });
        }
    }
    const failedCases = cases.filter((c) => c.failed);
    if (!report || (!entryPassed && failedCases.length === 0)) {
        const count = Math.max(entry.cases, cases.length, 1);
        failed += count;
        const why = report ? 'its process failed after its cases passed' : 'no report: the process died or timed out';
        console.error(`failed: ${name} (${count} cases; ${why})`);
        continue;
    }
    for (const c of cases) {
        if (c.failed) { failed += 1; console.error(`failed: ${c.name}`); }
        else { passed += 1; if (c.skipped) skipped += 1; }
    }
}

console.log(`${passed} ${failed} ${skipped}`);
