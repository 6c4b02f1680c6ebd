#!/usr/bin/env node
// Start-up: the time from exec to the first log line of a headless start (no display, a fresh
// home), beside `--version` of the same binary (exec to exit: the dynamic loader, the unloading at
// exit and nothing of the application) and the loader's own statistics (libraries, relocations,
// the libraries answering most symbol lookups). A benchmark: it
// prints, it does not fail a build. Each figure is the median of the rounds.
// Usage: bench/startup_bench.mjs [--program build/release/src/pelmor-gui] [--rounds 7]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const program = path.resolve(root, arg('--program', 'build/release/src/pelmor-gui'));
const rounds = Number(arg('--rounds', 7));
const aimMs = 150;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function freshEnv(home) {
  const env = { ...process.env, HOME: home, PELMOR_GUI_HOME: path.join(home, 'app') };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME'])
    delete env[name];
  return env;
}

// Exec to the first line the program writes to standard error (its console log), then stopped.
function firstLogLine() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmor-startup-'));
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(program, [], { env: freshEnv(home), stdio: ['ignore', 'ignore', 'pipe'] });
    let seen = false;
    child.stderr.on('data', () => {
      if (seen) return;
      seen = true;
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      child.kill('SIGTERM');
      child.on('exit', () => {
        fs.rmSync(home, { recursive: true, force: true });
        resolve(ms);
      });
    });
    child.on('error', reject);
    setTimeout(() => { if (!seen) { child.kill('SIGKILL'); reject(new Error('no log line within 30 s')); } }, 30000);
  });
}

function versionRun() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmor-startup-'));
  const started = process.hrtime.bigint();
  const ran = spawnSync(program, ['--version'], { env: freshEnv(home), encoding: 'utf8' });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  fs.rmSync(home, { recursive: true, force: true });
  if (ran.status !== 0) throw new Error(`--version: ${ran.stderr}`);
  return ms;
}

function loaderStatistics() {
  const ran = spawnSync(program, ['--version'], { env: { ...process.env, LD_DEBUG: 'statistics' }, encoding: 'utf8' });
  const text = ran.stderr;
  const number = (re) => Number((text.match(re) ?? [])[1]?.replace(/,/g, '') ?? NaN);
  const libraries = spawnSync(program, [], { env: { ...process.env, LD_TRACE_LOADED_OBJECTS: '1' }, encoding: 'utf8' })
    .stdout.split('\n').filter((line) => line.includes('=>') || line.includes('ld-linux')).length;
  return {
    relocations: number(/number of relocations:\s*([\d,]+)/),
    libraries,
  };
}

// The libraries that answer most of the loader's symbol lookups, with their place in the load
// order (the executable names the busiest first: src/CMakeLists.txt). A busy one far down the
// order is the thing to move.
function busiestProviders(count) {
  const ran = spawnSync(program, ['--version'], { env: { ...process.env, LD_DEBUG: 'bindings' }, encoding: 'utf8', maxBuffer: 1 << 28 });
  const tally = new Map();
  for (const match of ran.stderr.matchAll(/binding file .* to (\S+) \[/g))
    tally.set(match[1], (tally.get(match[1]) ?? 0) + 1);
  const order = spawnSync(program, [], { env: { ...process.env, LD_TRACE_LOADED_OBJECTS: '1' }, encoding: 'utf8' })
    .stdout.split('\n').map((line) => line.match(/=> (\S+)/)?.[1]).filter(Boolean);
  return [...tally].sort((a, b) => b[1] - a[1]).slice(0, count)
    .map(([file, lookups]) => `${path.basename(file)} ${lookups} (place ${order.indexOf(file) + 1})`);
}

const firstLines = [];
const versions = [];
for (let round = 0; round < rounds; round++) {
  versions.push(versionRun());
  firstLines.push(await firstLogLine());
}
const stats = loaderStatistics();
const first = median(firstLines);
const version = median(versions);
console.log(`program: ${program}`);
console.log(`libraries loaded before main: ${stats.libraries}; relocations: ${stats.relocations}`);
console.log(`busiest symbol providers (lookups, place in the load order): ${busiestProviders(6).join(', ')}`);
console.log(`exec → first log line (headless, fresh home): ${first.toFixed(1)} ms (median of ${rounds}; aim ≤ ${aimMs} ms: ${(first / aimMs).toFixed(2)}× the aim)`);
console.log(`exec → exit of --version (loader and exit):    ${version.toFixed(1)} ms`);
console.log(`load average at the end: ${os.loadavg()[0].toFixed(2)}`);
