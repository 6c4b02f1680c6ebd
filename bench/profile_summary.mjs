#!/usr/bin/env node
// Where a Chromium CPU profile (.cpuprofile, as bench/chat_bench.mjs --profile writes it)
// spends its time: the functions with the most self time, and with the most total time
// (self plus what they call), each with its script and line.
// Usage: bench/profile_summary.mjs FILE [--top N] [--long]
import fs from 'node:fs';

const file = process.argv[2];
const top = Number(process.argv[process.argv.indexOf('--top') + 1]) || 30;
const profile = JSON.parse(fs.readFileSync(file, 'utf8'));
const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const parent = new Map();
for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);

// Each sample counts the median gap between samples: on a loaded machine the sampler itself
// is sometimes held up, and weighting by the real gap would charge the wait to whatever
// happened to run.
const gaps = profile.timeDeltas.slice(1).sort((a, b) => a - b);
const gap = (gaps[Math.floor(gaps.length / 2)] ?? 0) / 1000;
const selfTime = new Map();
for (const id of profile.samples) selfTime.set(id, (selfTime.get(id) ?? 0) + gap);
const label = (n) => {
  const f = n.callFrame;
  const script = f.url ? f.url.split('/').pop() : '';
  return `${f.functionName || '(anonymous)'} ${script}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
};
const self = new Map();
const total = new Map();
let all = 0;
for (const [id, ms] of selfTime) {
  all += ms;
  const name = label(byId.get(id));
  self.set(name, (self.get(name) ?? 0) + ms);
  // Total: every distinct function on the stack once.
  const seen = new Set();
  for (let at = id; at !== undefined; at = parent.get(at)) {
    const l = label(byId.get(at));
    if (seen.has(l)) continue;
    seen.add(l);
    total.set(l, (total.get(l) ?? 0) + ms);
  }
}
const show = (title, map) => {
  console.log(`${title} (of ${all.toFixed(0)} ms sampled)`);
  for (const [name, ms] of [...map].sort((a, b) => b[1] - a[1]).slice(0, top)) console.log(`${ms.toFixed(1).padStart(9)} ms  ${name}`);
};
show('self time', self);
show('total time', total);

// --long: the stretches of the profile where the page was busy for more than 50 ms without a
// break (the long tasks), each with the functions that took most of it (self time).
if (process.argv.includes('--long')) {
  let t = profile.startTime;
  const times = profile.timeDeltas.map((d) => (t += d));
  // "(program)" is the browser's own work (style, layout, paint) and counts as busy.
  const idle = (id) => byId.get(id).callFrame.functionName === '(idle)';
  const stretches = [];
  let from = -1;
  for (let i = 0; i < profile.samples.length; i++) {
    const busy = !idle(profile.samples[i]);
    if (busy && from < 0) from = i;
    if ((!busy || i === profile.samples.length - 1) && from >= 0) {
      if ((times[i] - times[from]) / 1000 > 50) stretches.push([from, i]);
      from = -1;
    }
  }
  const ranked = stretches.map(([a, b]) => ({ a, b, ms: (times[b] - times[a]) / 1000 })).sort((x, y) => y.ms - x.ms).slice(0, 6);
  for (const s of ranked) {
    const own = new Map();
    const tot = new Map();
    for (let i = s.a; i < s.b; i++) {
      const dt = (times[i + 1] - times[i]) / 1000;
      const l = label(byId.get(profile.samples[i]));
      own.set(l, (own.get(l) ?? 0) + dt);
      const seen = new Set();
      for (let at = profile.samples[i]; at !== undefined; at = parent.get(at)) {
        const k = label(byId.get(at));
        if (seen.has(k)) continue;
        seen.add(k);
        tot.set(k, (tot.get(k) ?? 0) + dt);
      }
    }
    console.log(`\nbusy ${s.ms.toFixed(0)} ms at ${((times[s.a] - profile.startTime) / 1000).toFixed(0)} ms`);
    for (const [n, ms] of [...own].sort((x, y) => y[1] - x[1]).slice(0, 8)) console.log(`  self ${ms.toFixed(1).padStart(7)} ms  ${n}`);
    for (const [n, ms] of [...tot].sort((x, y) => y[1] - x[1]).slice(0, 25)) console.log(`  total ${ms.toFixed(1).padStart(7)} ms  ${n}`);
  }
}
