#!/usr/bin/env node
// The codebase search against ripgrep run directly (a benchmark: it prints and compares with
// the goal of at most 1.2× ripgrep, it does not fail a build). Makes a tree of 100,000 text
// files (1,000 folders of 100) once under the temporary folder, then runs the codebase
// benchmarks of pelmor_bench over it: time to the first result and to all results for a word
// in 40 files, and time to the first result for a word in every tenth file (medians of the
// rounds).
// Usage: bench/codebase_search_bench.mjs [--build build/release] [--files N] [--rounds N] [--keep]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const buildDir = path.resolve(root, arg('--build', fs.existsSync(path.join(root, 'build/release/bench/pelmor_bench')) ? 'build/release' : 'build/asan'));
const files = Number(arg('--files', 100000));
const rare = 'quokkaXylophone';
const common = 'sharedMarker';
const tree = path.join(os.tmpdir(), `pelmor-codebase-bench-${files}`);

const words = ['alpha', 'build', 'compile', 'delta', 'error', 'function', 'gamma', 'header', 'index', 'kernel', 'lambda', 'module', 'network', 'object'];
function body(n) {
  let text = '';
  for (let line = 0; line < 30; line++) {
    for (let w = 0; w < 8; w++) text += words[(n * 7 + line * 3 + w) % words.length] + ' ';
    if (line === 17 && n % 10 === 3) text += common;
    if (line === 23 && n % Math.floor(files / 40) === 11) text += rare;
    text += '\n';
  }
  return text;
}

const stamp = path.join(tree, '.complete');
if (!fs.existsSync(stamp)) {
  fs.rmSync(tree, { recursive: true, force: true });
  console.log(`making ${files} files under ${tree} …`);
  for (let n = 0; n < files; n++) {
    const dir = path.join(tree, `pkg${Math.floor(n / 100) % 10}`, `mod${Math.floor(n / 100)}`);
    if (n % 100 === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `file${n}.${['ts', 'rs', 'py', 'md'][n % 4]}`), body(n));
  }
  fs.writeFileSync(stamp, '');
}

const bench = path.join(buildDir, 'bench', 'pelmor_bench');
// Rounds, each running every benchmark once (ours, then rg directly), so that a busy moment of a
// shared machine falls on both sides; the medians of the rounds are compared.
const rounds = Number(arg('--rounds', 5));
const samples = {};
const loads = [];
for (let round = 0; round < rounds; round++) {
  loads.push(os.loadavg()[0]);
  const out = execFileSync(bench, ['--benchmark_filter=codebase|rg_direct', '--benchmark_format=json'], {
    env: { ...process.env, PELMOR_CODEBASE_BENCH_TREE: tree, PELMOR_CODEBASE_BENCH_RARE: rare, PELMOR_CODEBASE_BENCH_COMMON: common, PELMOR_GUI_HOME: fs.mkdtempSync(path.join(os.tmpdir(), 'pelmor-bench-home-')) },
    maxBuffer: 64 * 1024 * 1024,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  for (const b of JSON.parse(out).benchmarks) (samples[b.run_name.split('/')[0]] ??= []).push(b);
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const runs = Object.fromEntries(Object.entries(samples).map(([name, list]) => [name, { ...list[0], real_time: median(list.map((b) => b.real_time)), all: list.map((b) => b.real_time) }]));
console.log(`rounds: ${rounds}; load average at each round's start: ${loads.map((l) => l.toFixed(1)).join(' ')}`);
for (const [name, run] of Object.entries(runs)) console.log(`  ${name}: ${run.all.map((v) => v.toFixed(0)).join(' ')} ms`);
const ms = (b) => (b ? b.real_time : NaN);
console.log(`build: ${path.relative(root, buildDir)}; tree: ${files} files; rg ${execFileSync('rg', ['--version']).toString().split('\n')[0]}`);
console.log('measure                        ours (ms)   rg direct (ms)   ratio   results (ours/rg)   goal ≤ 1.2×');
for (const [label, ours, direct] of [
  ['first result, word in 40 files', 'bm_codebase_rare_first', 'bm_rg_direct_rare_first'],
  ['all results, word in 40 files', 'bm_codebase_rare_all', 'bm_rg_direct_rare_all'],
  ['first result, word in 10%', 'bm_codebase_common_first', 'bm_rg_direct_common_first'],
]) {
  const a = ms(runs[ours]);
  const b = ms(runs[direct]);
  const ratio = a / b;
  console.log(`${label.padEnd(31)}${a.toFixed(1).padStart(9)}${b.toFixed(1).padStart(17)}${ratio.toFixed(2).padStart(8)}${`${runs[ours]?.results}/${runs[direct]?.results}`.padStart(20)}   ${ratio <= 1.2 ? 'meets goal' : 'MISSES goal'}`);
}
if (!process.argv.includes('--keep')) fs.rmSync(tree, { recursive: true, force: true });
