#!/usr/bin/env node
// Performance figures of the page (a benchmark, not a test: it prints, it does not judge).
//   - initial script and style sheet of the entry page, compressed (gzip and brotli)
//   - Chromium: first contentful paint and the "pelmor:interactive" mark (median of runs)
//   - the desktop window (when a program is given): time from launch to the boot gate's
//     first paint and to the interactive mark, and the memory of all the program's
//     processes beside a bare WebKitGTK window showing a static page, in the same run
// Usage: bench/page_bench.mjs [--runs N] [--program build/release/src/pelmor-gui]
// Build dist/ first (scripts/build). A release program gives the figures that count.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { startPageServer } from '../tests/e2e/page_server.mjs';
import { Harness, sleep, until } from '../tests/e2e/desktop_harness.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const runs = Number(arg('--runs', 5));
const program = arg('--program', null);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;

// ---- Initial script size ----
const dist = path.join(root, 'dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const initial = [...html.matchAll(/<(?:script[^>]*type="module"[^>]*src|link[^>]*rel="modulepreload"[^>]*href)="([^"]+)"/g)].map((m) => m[1]);
const styles = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
const sizes = (files) => {
  let raw = 0, gz = 0, br = 0;
  for (const f of files) {
    const bytes = fs.readFileSync(path.join(dist, f));
    raw += bytes.length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
    br += zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return { raw, gz, br };
};
const js = sizes(initial);
const css = sizes(styles);
const lazy = fs.readdirSync(path.join(dist, 'assets')).filter((f) => f.endsWith('.js') && !initial.some((i) => i.endsWith(f)));
console.log(`initial script: ${initial.length} file(s), ${kb(js.raw)} raw, ${kb(js.gz)} gzip, ${kb(js.br)} brotli`);
console.log(`initial style sheet: ${kb(css.raw)} raw, ${kb(css.gz)} gzip, ${kb(css.br)} brotli`);
console.log(`lazy chunks: ${lazy.length}`);

// ---- Chromium ----
{
  const { chromium } = require('playwright-core');
  const server = await startPageServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const fcp = [], interactive = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => performance.getEntriesByName('pelmor:interactive').length > 0);
    const t = await page.evaluate(() => ({
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      interactive: performance.getEntriesByName('pelmor:interactive')[0].startTime,
    }));
    fcp.push(t.fcp);
    interactive.push(t.interactive);
    await context.close();
  }
  console.log(`chromium (browser preview, loopback): first contentful paint ${median(fcp).toFixed(0)} ms, interactive ${median(interactive).toFixed(0)} ms (median of ${runs})`);
  await browser.close();
  await server.close();
}

// ---- The desktop window ----
// Proportional set size of a process and all its descendants, in KiB (shared pages split
// between the processes that map them, so the sum is not inflated).
function treePss(pid) {
  const children = (p) => {
    const out = spawnSync('pgrep', ['-P', String(p)], { encoding: 'utf8' }).stdout.trim();
    return out ? out.split('\n').map(Number) : [];
  };
  const all = [];
  const walk = (p) => {
    all.push(p);
    children(p).forEach(walk);
  };
  walk(pid);
  let total = 0;
  for (const p of all) {
    try {
      const m = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return { kib: total, processes: all.length };
}

const bareWindow = `
import time
started = time.perf_counter()
import gi, sys
gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, WebKit2, GLib
w = Gtk.Window(); w.set_default_size(1280, 800)
v = WebKit2.WebView(); w.add(v)
v.load_html('<!doctype html><html><body style="background:#0d0d0d;color:#eee;font-family:sans-serif"><h1>Static page</h1><p>Nothing else.</p></body></html>', 'about:blank')
def loaded(view, event):
    if event == WebKit2.LoadEvent.FINISHED: print('loaded %.0f' % ((time.perf_counter() - started) * 1000), flush=True)
v.connect('load-changed', loaded)
w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()
`;

if (program) {
  const harness = new Harness(path.resolve(program));
  try {
    const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
    await harness.startDisplay(env);
    const paint = [], interactive = [], paintFromLog = [], interactiveFromLog = [], paintFromMap = [];
    let appMemory = null;
    for (let i = 0; i < runs; i++) {
      const token = `b${process.pid}r${i}`;
      const launched = Date.now();
      const driver = await harness.launch(env, token, [], { setupWizardCompleted: true });
      const t = await until('the interactive mark', () =>
        driver.sync(`const m = performance.getEntriesByName('pelmor:interactive')[0];
          if (!m) return null;
          const p = performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByName('first-paint')[0];
          return { origin: performance.timeOrigin, interactive: m.startTime, paint: p ? p.startTime : null };`),
      );
      interactive.push(t.origin + t.interactive - launched);
      if (t.paint !== null) paint.push(t.origin + t.paint - launched);
      // The program's own log: its first line is written right after logging starts; the
      // shell logs when the main window is first on screen.
      const log = harness.children.filter((c) => c.logName === 'driver').pop().output;
      const mapped = log.match(/^(\d{4}-\d\d-\d\dT[\d:.]+Z).*main window mapped/m);
      if (mapped && t.paint !== null) paintFromMap.push(t.origin + t.paint - Date.parse(mapped[1]));
      const logged = log.match(/^(\d{4}-\d\d-\d\dT[\d:.]+Z)/m);
      if (logged) {
        const started = Date.parse(logged[1]);
        interactiveFromLog.push(t.origin + t.interactive - started);
        if (t.paint !== null) paintFromLog.push(t.origin + t.paint - started);
      }
      if (i === runs - 1) {
        await sleep(1500);
        const pid = Number(spawnSync('pgrep', ['-f', `e2e-token=${token}`], { encoding: 'utf8' }).stdout.trim().split('\n')[0]);
        appMemory = treePss(pid);
      }
      await Promise.race([driver.call('DELETE', `/session/${driver.session}`).catch(() => {}), sleep(5000)]);
      await sleep(300);
    }
    // The floor of any WebKitGTK window on this machine: a bare window loading a static page,
    // timed from its script's start (GTK, WebKit and the web process) to the page loaded.
    const bareLoaded = [];
    let bareMemory = null;
    for (let i = 0; i < runs; i++) {
      const bare = harness.start('/usr/bin/python3', ['-c', bareWindow], env, 'bare-webkit');
      const line = await until('the bare window', async () => bare.output.match(/loaded (\d+)/), 20000);
      bareLoaded.push(Number(line[1]));
      if (i === runs - 1) {
        await sleep(1500);
        bareMemory = treePss(bare.pid);
      }
      try {
        process.kill(-bare.pid, 'SIGKILL');
      } catch {}
      await sleep(300);
    }
    const p = paint.length ? `${median(paint).toFixed(0)} ms` : 'not reported by the web view';
    console.log(`desktop window (${program}): from the launch request, boot gate first paint ${p}, interactive ${median(interactive).toFixed(0)} ms (median of ${runs}; includes the program's own start-up and WebDriver's session set-up)`);
    if (interactiveFromLog.length)
      console.log(`desktop window, from the program's first log line: boot gate first paint ${paintFromLog.length ? median(paintFromLog).toFixed(0) + ' ms' : 'not reported'}, interactive ${median(interactiveFromLog).toFixed(0)} ms`);
    if (paintFromMap.length)
      console.log(`desktop window, boot gate first paint after the main window mapped: ${median(paintFromMap).toFixed(0)} ms (median of ${paintFromMap.length})`);
    console.log(`bare WebKitGTK window, from its script's start to a static page loaded: ${median(bareLoaded).toFixed(0)} ms (median of ${runs})`);
    console.log(`load average: ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    console.log(`memory after start-up: application ${kb(appMemory.kib * 1024)} over ${appMemory.processes} processes; bare WebKitGTK window ${kb(bareMemory.kib * 1024)} over ${bareMemory.processes} processes; ratio ${(appMemory.kib / bareMemory.kib).toFixed(2)}`);
  } finally {
    harness.cleanup();
  }
}
