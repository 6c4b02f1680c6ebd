#!/usr/bin/env node
// Performance figures of the chat view (a benchmark: it prints and compares with the goals,
// it does not fail a build). The page runs as a phone client of a scripted mirror stand-in
// in Chromium (playwright-core), with a chat made by script:
//   - opening a chat of 5,000 stored messages (~4 MB) from the sidebar, beside the same open of a
//     50-message chat: first screen, longest task, whole open
//   - scrolling that chat: frame times (p95)
//   - typing in a text box with that chat open: input to paint, and whether the transcript rendered
//   - a 1 MB reply streamed in small chunks (--chunk-bytes, 512 by default; 64 makes the 16,384
//     pieces of an agent's own stream): long tasks, and how far the shown text trails the received text
// Usage: bench/chat_bench.mjs [--runs N] [--messages N] [--reply-kb N] [--chunk-bytes N]
//        [--open-only] [--stream-only] [--typing-only] [--typing-rounds N] [--profile FILE]
//        [--open-profile FILE] [--open-trace FILE] [--typing-profile FILE] [--typing-trace FILE]
//        [--dist DIR]
//   (build dist/ first). The open is measured beside its peer, the same open of a 50-message
//   chat: first screen (the last message drawn), the longest task, and the whole open (every
//   older message converted), median of --runs (3). --open-only stops after the open;
//   --stream-only measures only the stream; --typing-only only the typing, beside a bare text
//   box (--typing-rounds N, 3: the line is typed in turn into each, N times). --profile writes
//   Chromium's CPU profile of the stream, --open-profile that of one open and --typing-profile
//   that of the composer's first line (.cpuprofile files, readable by bench/profile_summary.mjs
//   or DevTools); --open-trace writes Chromium's trace of one open and --typing-trace that of the
//   composer's first line, with the bare box's beside it as FILE.bare.json (for DevTools'
//   performance panel); --dist serves another build of the page (an unminified one reads
//   better in a profile: vite build --minify false --outDir DIR).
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
const runs = arg('--runs', 3);
const openOnly = process.argv.includes('--open-only');
const openProfileFile = option('--open-profile');
const openTraceFile = option('--open-trace');
const streamOnly = process.argv.includes('--stream-only');
const typingOnly = process.argv.includes('--typing-only');
const typingProfileFile = option('--typing-profile');
const typingTraceFile = option('--typing-trace');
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
// The peer: a short chat of the same kind of messages, whose open is the floor a long one is
// measured against.
const peerCount = 50;
const peerChat = storedChat(peerCount, peerCount * 1000);
const chats = { big: chat, small: peerChat, home: [] };
const titles = { big: 'Bench', small: 'Peer' };
const view = (sessionId, state = 'ready') => ({ sessionId, agentSessionId: null, state, lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: 'Bench' });
const server = await startPageServer({
  ...(option('--dist') ? { dist: path.resolve(option('--dist')) } : {}),
  answers: {
    'projects.list': [],
    'sessions.list': [{ id: 'home', title: 'Home' }, { id: 'big', title: titles.big }, { id: 'small', title: titles.small }],
    'settings.get': { locale: 'en', reopenLastSession: true, lastSessionId: 'home' },
    'models.list': [],
    'composer.prefsResolve': {},
    'account.status': { profile: { signedIn: true } },
    'session.getState': view(null, 'idle'),
    // As the host answers it: the newest `limit` messages before the message `before`.
    'session.messages': (p) => {
      const list = chats[p.id] ?? [];
      const end = p.before ? list.findIndex((m) => m.id === p.before) : list.length;
      if (end < 0) throw new Error(`no message ${p.before} in this chat`);
      return list.slice(p.limit ? Math.max(0, end - p.limit) : 0, end);
    },
    'session.connect': (p) => view(p.sessionId),
  },
});
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// Installed before the page's scripts: a record of long tasks, of the open's marks, and of
// the text of streamed chunks as they arrive on the socket.
function instrument(lastId) {
  window.__bench = { longTasks: [], received: [], receivedLength: 0, interactiveAt: null, firstScreenAt: null, doneAt: null };
  // After a frame's paint: a task queued from the frame's callback runs once it is drawn.
  const painted = (set) => requestAnimationFrame(() => setTimeout(() => set(performance.now())));
  // The first screen: the frame that draws the chat's last message.
  const watch = () => {
    if (document.querySelector(`.transcript [data-message-id="${lastId}"]`)) {
      window.__bench.firstRows = document.querySelectorAll('.transcript__row').length;
      painted((at) => (window.__bench.firstScreenAt = at));
    }
    else requestAnimationFrame(watch);
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
    {
      if (e.name === 'pelmor:chat-open-start') requestAnimationFrame(watch);
      if (e.name === 'pelmor:chat-open-loaded') painted((at) => (window.__bench.interactiveAt = at));
      if (e.name === 'pelmor:chat-open-done') painted((at) => (window.__bench.doneAt = at));
    }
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

// The id of the row that shows a stored chat's last message (its last prompt or reply).
const lastRowId = (list) => [...list].reverse().find((m) => m.role !== 'tool').id;

// The page starts on an empty chat and settles; then the chat is opened from the sidebar, as
// a user opens it.
async function openChat(id = 'big', { profile = null, trace = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  await context.addInitScript(instrument, lastRowId(chats[id]));
  const page = await context.newPage();
  await page.goto(`${server.origin}/t/${server.token}/`);
  await page.waitForFunction(() => performance.getEntriesByName('pelmor:chat-open-done').length > 0, null, { timeout: 60_000 });
  const row = page.locator('.chat-row__main', { hasText: titles[id] });
  await row.waitFor();
  await page.waitForTimeout(1000);
  await page.evaluate(() => {
    window.__bench.longTasks.length = 0;
    window.__bench.doneAt = window.__bench.firstScreenAt = window.__bench.interactiveAt = null;
  });
  const cdp = profile ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  if (trace) await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'toplevel'] });
  await row.click();
  await page.waitForFunction(() => window.__bench.doneAt !== null && window.__bench.firstScreenAt !== null, null, { timeout: 60_000 });
  if (trace) {
    await page.waitForTimeout(1000);
    await browser.stopTracing();
    console.log(`trace of one open written to ${trace}`);
  }
  if (cdp) {
    const { profile: data } = await cdp.send('Profiler.stop');
    fs.writeFileSync(profile, JSON.stringify(data));
    console.log(`profile of one open written to ${profile}`);
  }
  return { context, page };
}

console.log(`machine: ${os.cpus().length} cores (nproc), load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`fixture: ${count} stored messages, ${(chatBytes / 1024 / 1024).toFixed(2)} MB of JSON; peer: ${peerCount} messages, ${(JSON.stringify(peerChat).length / 1024).toFixed(0)} KB`);

// One open: first screen and whole open from the request, and the longest task from the
// request until a second after the open (the reconciling reload and the warm connect that
// follow an open fall in it).
async function measureOpen(id, profile, trace) {
  const { context, page } = await openChat(id, { profile, trace });
  await page.waitForTimeout(1000);
  const r = await page.evaluate(() => {
    const start = performance.getEntriesByName('pelmor:chat-open-start').pop().startTime;
    const received = performance.getEntriesByName('pelmor:chat-messages-received')[0]?.startTime ?? start;
    const b = window.__bench;
    const long = b.longTasks.map((t) => t.duration);
    const at = (name) => Math.round((performance.getEntriesByName(name).pop()?.startTime ?? NaN) - start);
    const debug = { tasks: b.longTasks.map((t) => `${Math.round(t.start - start)}+${Math.round(t.duration)}`).join(' '), received: at('pelmor:chat-messages-received'), loaded: at('pelmor:chat-open-loaded'), done: at('pelmor:chat-open-done') };
    return { debug, first: b.firstScreenAt - start, total: b.doneAt - start, arrival: received - start, longest: Math.max(0, ...long), longCount: long.length, firstRows: b.firstRows, nodes: document.querySelectorAll('*').length, rows: document.querySelectorAll('.transcript__row').length };
  });
  await context.close();
  if (process.env.BENCH_DEBUG) console.log(id, JSON.stringify(r.debug), 'first', Math.round(r.first));
  return r;
}

// ---- Open ----
if (!streamOnly && !typingOnly) {
  if (openProfileFile || openTraceFile) await measureOpen('big', openProfileFile, openTraceFile);
  const results = { big: [], small: [] };
  // Interleaved, so a change of the machine's load falls on both.
  for (let i = 0; i < runs; i++) for (const id of ['big', 'small']) results[id].push(await measureOpen(id));
  const line = (id, n) => {
    const rs = results[id];
    const m = (k) => median(rs.map((r) => r[k]));
    return `open ${n} messages: first screen ${f1(m('first'))} ms, longest task ${f1(m('longest'))} ms (${m('longCount')} over 50 ms), whole open ${f1(m('total'))} ms; answer arrived at ${f1(m('arrival'))} ms; ${m('firstRows')} rows drawn for the first screen, ${m('rows')} at the end, ${m('nodes')} DOM elements (median of ${runs}: first screen ${rs.map((r) => f1(r.first)).join(' / ')}, longest ${rs.map((r) => f1(r.longest)).join(' / ')}, whole ${rs.map((r) => f1(r.total)).join(' / ')})`;
  };
  console.log(line('big', count));
  console.log(line('small', peerCount) + ' (peer)');
  const first = median(results.big.map((r) => r.first));
  const longest = median(results.big.map((r) => r.longest));
  console.log(`goal: first screen of ${count} ≤ 150 ms: ${verdict(first <= 150)}; no task over 50 ms: ${verdict(longest <= 50)}; first screen ${f1(first / median(results.small.map((r) => r.first)))}× the ${peerCount}-message peer`);
}
if (openOnly) {
  await browser.close();
  await server.close();
  process.exit(0);
}

// Input to paint of each key typed into `box`: from the key event's time stamp to a task queued
// right after the next frame; and how often the transcript rendered meanwhile (after the click
// that focuses the box), where there is one.
async function typingTimes(page, box, { profile = null, trace = null } = {}) {
  // The page typed into is the shown one: a page behind another gets no frames.
  await page.bringToFront();
  await box.click();
  const cdp = profile ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
  }
  if (trace) await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'toplevel', 'disabled-by-default-v8.cpu_profiler', 'disabled-by-default-devtools.timeline.stack', 'disabled-by-default-devtools.timeline.invalidationTracking'] });
  await page.evaluate(() => {
    window.__typing = [];
    window.__rendersBefore = window.__PELMOR_CHAT_STATS__?.transcriptRenders ?? 0;
    if (window.__typingTimed) return;
    window.__typingTimed = true;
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
  if (trace) {
    await browser.stopTracing();
    console.log(`trace of the typing written to ${trace}`);
  }
  if (cdp) {
    const { profile: data } = await cdp.send('Profiler.stop');
    fs.writeFileSync(profile, JSON.stringify(data));
    console.log(`profile of the typing written to ${profile}`);
  }
  return page.evaluate(() => ({
    times: window.__typing,
    renders: (window.__PELMOR_CHAT_STATS__?.transcriptRenders ?? 0) - window.__rendersBefore,
  }));
}

// ---- Scroll, typing and streaming on one open chat ----
const { context, page } = await openChat();

if (!streamOnly && !typingOnly) {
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
}

if (!streamOnly) {
  // Alone, the typing waits until the older history of the open has been converted.
  if (typingOnly) await page.waitForTimeout(3000);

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
  // The floor: the same keys in a bare text box on an empty page of the same browser. A key
  // lands anywhere within a frame and shows with the next one, so even a page doing nothing
  // measures up to a frame (16.7 ms at 60 Hz) from input to paint. The line is typed in turn
  // into the composer and the bare box, --typing-rounds times (3), so a change of the machine's
  // load falls on both; the profile and trace are of the first round (the bare box's trace
  // beside the composer's, as FILE.bare.json).
  const barePage = await context.newPage();
  await barePage.setContent('<textarea aria-label="Bare text box"></textarea>');
  const typing = [];
  const floor = [];
  let rendersDuring = 0;
  for (let round = 0; round < arg('--typing-rounds', 3); round++) {
    const first = round === 0;
    const ours = await typingTimes(page, box, first ? { profile: typingProfileFile, trace: typingTraceFile } : {});
    typing.push(...ours.times);
    rendersDuring += ours.renders;
    const bare = await typingTimes(barePage, barePage.locator('textarea'), { trace: first && typingTraceFile ? typingTraceFile.replace(/(\.json)?$/, '.bare.json') : null });
    floor.push(...bare.times);
  }
  await barePage.close();
  console.log(
    `typing${standIn ? ' (stand-in text box: the composer is not in this branch)' : ''}: ${typing.length} keys, input to paint p50 ${f1(pct(typing, 50))} ms, p95 ${f1(pct(typing, 95))} ms (goal ≤ 16 ms: ${verdict(pct(typing, 95) <= 16)}); a bare text box on an empty page: p50 ${f1(pct(floor, 50))} ms, p95 ${f1(pct(floor, 95))} ms; p95 ${(pct(typing, 95) / pct(floor, 95)).toFixed(2)}× the bare box (goal ≤ 1.1×: ${verdict(pct(typing, 95) <= 1.1 * pct(floor, 95))}); transcript renders during typing: ${rendersDuring}`,
  );
}

if (typingOnly) {
  await context.close();
  await browser.close();
  await server.close();
  process.exit(0);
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
const chunk = arg('--chunk-bytes', 512);
const started = Date.now();
for (let at = 0; at < text.length; at += chunk) {
  server.emit('session://stream', { sessionId: 'big', messageId: 'live', text: text.slice(at, at + chunk), done: false, kind: 'assistant', thoughtPhase: 'none' });
  // About 50 KB a second whatever the chunk size (a pause after every 2 KB): far above a
  // model's pace, steady enough to read as a stream.
  if (Math.floor((at + chunk) / 2048) > Math.floor(at / 2048)) await new Promise((r) => setTimeout(r, 40));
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
