#!/usr/bin/env node
// Performance figures of the chat view (a benchmark: it prints and compares with the goals,
// it does not fail a build). The page runs as a phone client of a scripted mirror stand-in
// in Chromium (playwright-core), with a chat made by script:
//   - opening a chat of 5,000 stored messages (~5 MB): open to interactive, DOM size, long tasks
//   - scrolling that chat: frame times (p95)
//   - typing in a text box with that chat open: input to paint, and whether the transcript rendered
//   - a 1 MB reply streamed in small chunks: long tasks, and how far the shown text trails the received text
// Usage: bench/chat_bench.mjs [--runs N] [--messages N] [--reply-kb N] [--stream-only] [--profile FILE]
//   (build dist/ first). --stream-only measures only the stream; --profile writes Chromium's CPU
//   profile of the stream (a .cpuprofile file, readable by bench/profile_summary.mjs or DevTools).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startPageServer } from '../tests/e2e/page_server.mjs';
import { storedChat } from '../tests/e2e/chat_fixture.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');
const option = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : null;
};
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const runs = arg('--runs', 5);
const streamOnly = process.argv.includes('--stream-only');
const profileFile = option('--profile');
const count = arg('--messages', 5000);
const replyBytes = arg('--reply-kb', 1024) * 1024;
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const median = (xs) => pct(xs, 50);
const f1 = (n) => (Number.isFinite(n) ? n.toFixed(1) : 'n/a');
const verdict = (ok) => (ok ? 'meets goal' : 'MISSES goal');

const chat = storedChat(count, 5 * 1024 * 1024);
const chatBytes = JSON.stringify(chat).length;
const view = (sessionId, state = 'ready') => ({ sessionId, agentSessionId: null, state, lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: 'Bench' });
const server = await startPageServer({
  answers: {
    'projects.list': [],
    'sessions.list': [{ id: 'big', title: 'Bench' }],
    'settings.get': { locale: 'en', reopenLastSession: true, lastSessionId: 'big' },
    'models.list': [],
    'composer.prefsResolve': {},
    'account.status': { profile: { signedIn: true } },
    'session.getState': view(null, 'idle'),
    'session.messages': (p) => (p.id === 'big' ? chat : []),
    'session.connect': (p) => view(p.sessionId),
  },
});
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// Installed before the page's scripts: a record of long tasks, of the open's marks, and of
// the text of streamed chunks as they arrive on the socket.
function instrument() {
  window.__bench = { longTasks: [], received: [], receivedLength: 0, interactiveAt: null };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name === 'pelmor:chat-open-loaded') requestAnimationFrame(() => setTimeout(() => (window.__bench.interactiveAt = performance.now())));
  }).observe({ type: 'mark', buffered: true });
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (typeof e.data !== 'string' || !e.data.includes('session://stream')) return;
        const frame = JSON.parse(e.data);
        if (frame.name !== 'session://stream' || !frame.payload.text) return;
        window.__bench.receivedLength += frame.payload.text.length;
        window.__bench.received.push({ at: performance.now(), length: window.__bench.receivedLength });
      });
    }
  };
}

async function openChat() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  await context.addInitScript(instrument);
  const page = await context.newPage();
  await page.goto(`${server.origin}/t/${server.token}/`);
  await page.waitForFunction(() => window.__bench.interactiveAt !== null, null, { timeout: 60_000 });
  return { context, page };
}

console.log(`machine: ${os.cpus().length} cores (nproc), load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`fixture: ${count} stored messages, ${(chatBytes / 1024 / 1024).toFixed(2)} MB of JSON`);

// ---- Open ----
if (!streamOnly) {
  const opens = [], pageSide = [], nodes = [], openLong = [];
  for (let i = 0; i < runs; i++) {
    const { context, page } = await openChat();
    const r = await page.evaluate(() => {
      const start = performance.getEntriesByName('pelmor:chat-open-start').pop().startTime;
      const received = performance.getEntriesByName('pelmor:chat-messages-received')[0]?.startTime ?? start;
      const long = window.__bench.longTasks.filter((t) => t.start >= start).map((t) => t.duration);
      return { open: window.__bench.interactiveAt - start, page: window.__bench.interactiveAt - received, nodes: document.querySelectorAll('*').length, rows: document.querySelectorAll('.transcript__row').length, long };
    });
    opens.push(r.open);
    pageSide.push(r.page);
    nodes.push(r.nodes);
    openLong.push(Math.max(0, ...r.long));
    if (i === 0) console.log(`open: ${r.rows} transcript rows in the DOM of ${count} messages`);
    await context.close();
  }
  console.log(`open to interactive: median ${f1(median(opens))} ms with the 4 MB answer crossing the socket, ${f1(median(pageSide))} ms from the answer's arrival (goal ≤ 300 ms: ${verdict(median(opens) <= 300)} / ${verdict(median(pageSide) <= 300)}); DOM elements ${median(nodes)}; longest task during the open ${f1(median(openLong))} ms (median of ${runs})`);
}

// Input to paint of each key typed into `box`: from the key event's time stamp to a task queued
// right after the next frame; and how often the transcript rendered meanwhile (after the click
// that focuses the box), where there is one.
async function typingTimes(page, box) {
  await box.click();
  await page.evaluate(() => {
    window.__typing = [];
    window.__rendersBefore = window.__PELMOR_CHAT_STATS__?.transcriptRenders ?? 0;
    document.addEventListener(
      'keydown',
      (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__typing.push(performance.now() - t0)));
      },
      true,
    );
  });
  for (const ch of 'the transcript must not render again while I type this line') await page.keyboard.type(ch, { delay: 25 });
  await page.waitForTimeout(200);
  return page.evaluate(() => ({
    times: window.__typing,
    renders: (window.__PELMOR_CHAT_STATS__?.transcriptRenders ?? 0) - window.__rendersBefore,
  }));
}

// ---- Scroll, typing and streaming on one open chat ----
const { context, page } = await openChat();

if (!streamOnly) {
  // Scroll from the end towards the start with the wheel, timing every frame.
  const frames = await page.evaluate(async () => {
    const el = document.querySelector('.transcript');
    const times = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => {
      times.push(t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame((t) => {
      last = t;
      requestAnimationFrame(tick);
    });
    const end = performance.now() + 3000;
    while (performance.now() < end) {
      el.dispatchEvent(new WheelEvent('wheel', { deltaY: -120, bubbles: true }));
      el.scrollTop -= 120;
      await new Promise((r) => requestAnimationFrame(r));
    }
    running = false;
    return { times, nodes: document.querySelectorAll('*').length };
  });
  console.log(`scroll: ${frames.times.length} frames in 3 s, frame time p50 ${f1(pct(frames.times, 50))} ms, p95 ${f1(pct(frames.times, 95))} ms (goal ≤ 16.7 ms: ${verdict(pct(frames.times, 95) <= 16.7)}); DOM elements while scrolling ${frames.nodes}`);

  // Typing: the composer (under the chat view, in the dock) when it is there, else a stand-in
  // text box in the chat view.
  const composer = page.locator('[data-testid=composer] textarea, [data-testid=chat-view] textarea, [data-testid=chat-view] [role=textbox]').first();
  let standIn = false;
  if (!(await composer.count())) {
    standIn = true;
    await page.evaluate(() => {
      const input = document.createElement('textarea');
      input.setAttribute('aria-label', 'Stand-in composer');
      input.id = 'bench-input';
      document.querySelector('[data-testid=chat-view]').appendChild(input);
    });
  }
  const box = standIn ? page.locator('#bench-input') : composer;
  const { times: typing, renders: rendersDuring } = await typingTimes(page, box);
  // The floor: the same keys in a bare text box on an empty page of the same browser. A key
  // lands anywhere within a frame and shows with the next one, so even a page doing nothing
  // measures up to a frame (16.7 ms at 60 Hz) from input to paint.
  const barePage = await context.newPage();
  await barePage.setContent('<textarea aria-label="Bare text box"></textarea>');
  const { times: floor } = await typingTimes(barePage, barePage.locator('textarea'));
  await barePage.close();
  console.log(
    `typing${standIn ? ' (stand-in text box: the composer is not in this branch)' : ''}: input to paint p50 ${f1(pct(typing, 50))} ms, p95 ${f1(pct(typing, 95))} ms (goal ≤ 16 ms: ${verdict(pct(typing, 95) <= 16)}); a bare text box on an empty page: p50 ${f1(pct(floor, 50))} ms, p95 ${f1(pct(floor, 95))} ms; transcript renders during typing: ${rendersDuring}`,
  );
}

// Streaming: a 1 MB reply in small chunks, as the host sends them, read at the end of the chat.
// Alone, the stream waits until the older history of the open has been converted.
if (streamOnly) await page.waitForTimeout(5000);
const latest = page.getByRole('button', { name: 'Scroll to latest' });
if (await latest.count()) await latest.click();
await page.waitForTimeout(500);
await page.evaluate(() => {
  window.__bench.longTasks.length = 0;
  window.__bench.shown = [];
  const sample = () => {
    const md = [...document.querySelectorAll('.markdown[data-rendered-length]')].pop();
    window.__bench.shown.push({ at: performance.now(), length: Number(md?.getAttribute('data-rendered-length') ?? 0) });
    if (!window.__bench.stopSampling) requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
});
const cdp = profileFile ? await page.context().newCDPSession(page) : null;
if (cdp) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
}
server.emit('session://state', { ...view('big', 'streaming'), streamingMessageId: 'live' });
const paragraph = (i) => `Paragraph ${i}: ${'streaming text with **bold** words and `code` '.repeat(6)}\n\n`;
let text = '';
for (let i = 0; text.length < replyBytes; i++) text += paragraph(i);
text = text.slice(0, replyBytes);
const chunk = 512;
const started = Date.now();
for (let at = 0; at < text.length; at += chunk) {
  server.emit('session://stream', { sessionId: 'big', messageId: 'live', text: text.slice(at, at + chunk), done: false, kind: 'assistant', thoughtPhase: 'none' });
  // About 50 KB a second: far above a model's pace, steady enough to read as a stream.
  if ((at / chunk) % 4 === 3) await new Promise((r) => setTimeout(r, 40));
}
const sendMs = Date.now() - started;
await page.waitForFunction((n) => window.__bench.receivedLength >= n, text.length, { timeout: 120_000 });
await page.waitForFunction((n) => window.__bench.shown.at(-1)?.length >= n, text.length, { timeout: 120_000 });
if (cdp) {
  const { profile } = await cdp.send('Profiler.stop');
  fs.writeFileSync(profileFile, JSON.stringify(profile));
  console.log(`profile of the stream written to ${profileFile}`);
}
const stream = await page.evaluate(() => {
  window.__bench.stopSampling = true;
  const { received, shown, longTasks } = window.__bench;
  // For every arrival, how long until the screen showed at least that much text.
  const lags = [];
  let j = 0;
  for (const r of received) {
    while (j < shown.length && shown[j].length < r.length) j++;
    if (j < shown.length) lags.push(shown[j].at - r.at);
  }
  const t0 = received[0]?.at ?? 0;
  return { lags, long: longTasks.map((t) => t.duration), chunks: received.length, worst: [...longTasks].sort((a, b) => b.duration - a.duration).slice(0, 5).map((t) => ({ at: Math.round(t.start - t0), ms: Math.round(t.duration) })), last: Math.round((received.at(-1)?.at ?? 0) - t0) };
});
server.emit('session://stream', { sessionId: 'big', messageId: 'live', text: '', done: true, kind: 'assistant', thoughtPhase: 'none' });
server.emit('session://state', view('big', 'ready'));
const maxLong = Math.max(0, ...stream.long);
if (process.env.BENCH_DEBUG) console.log('longest tasks (ms after the first chunk):', JSON.stringify(stream.worst), 'last chunk at', stream.last);
const throttle = 104 + 110 + 280;
console.log(
  `stream of ${(text.length / 1024).toFixed(0)} KB in ${stream.chunks} chunks over ${sendMs} ms: long tasks ${stream.long.length}, longest ${f1(maxLong)} ms (goal none over 50 ms: ${verdict(maxLong <= 50)}); shown text trails received text p50 ${f1(pct(stream.lags, 50))} ms, p95 ${f1(pct(stream.lags, 95))} ms, max ${f1(Math.max(...stream.lags))} ms (throttle: buffer 104 + store 110 + Markdown 280 = ${throttle} ms: ${verdict(pct(stream.lags, 95) <= throttle)})`,
);
await context.close();
await browser.close();
await server.close();
