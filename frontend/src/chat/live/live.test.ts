import { describe, expect, it } from 'vitest';
import type { StreamChunk, TranscriptMessage } from '../transcript';
import { StreamBuffer, ToolBuffer } from './buffers';
import { canSend, canStop, idleLatch, mergeChange, normalizeChangePath, releaseEntry, setLiveState, type LiveMap } from './model';
import { contentInterval, flushInterval, markdownDelay } from './timing';
import { summarize, TranscriptStore } from './transcripts';

// A hand-driven clock for the buffers and the store.
function manualTimers() {
  let now = 0;
  const queue: { at: number; fn: () => void; id: number }[] = [];
  let seq = 0;
  return {
    now: () => now,
    setTimer: (fn: () => void, ms: number) => {
      const id = ++seq;
      queue.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimer: (id: unknown) => {
      const i = queue.findIndex((q) => q.id === id);
      if (i >= 0) queue.splice(i, 1);
    },
    advance(ms: number) {
      now += ms;
      for (;;) {
        queue.sort((a, b) => a.at - b.at);
        const next = queue[0];
        if (!next || next.at > now) break;
        queue.shift();
        next.fn();
      }
    },
  };
}

describe('stream buffer', () => {
  it('ten thought chunks of one reply within the interval arrive as one', () => {
    const timers = manualTimers();
    const got: StreamChunk[] = [];
    const buffer = new StreamBuffer((c) => got.push(c), 104, timers);
    for (let i = 0; i < 10; i++) buffer.push({ sessionId: 's', messageId: 'm', text: `${i}`, kind: 'thought', thoughtPhase: 'continue' });
    timers.advance(50);
    expect(got).toHaveLength(0);
    timers.advance(60);
    expect(got).toEqual([{ sessionId: 's', messageId: 'm', text: '0123456789', kind: 'thought', thoughtPhase: 'continue', done: false }]);
  });

  it.each([
    ['a new phase', { thoughtPhase: 'new' }],
    ['an open phase', { thoughtPhase: 'open' }],
    ['a done chunk', { done: true }],
  ])('%s is delivered at once, with what waited before it', (_, extra) => {
    const timers = manualTimers();
    const got: StreamChunk[] = [];
    const buffer = new StreamBuffer((c) => got.push(c), 104, timers);
    buffer.push({ sessionId: 's', messageId: 'm', text: 'a', kind: 'thought' });
    buffer.push({ sessionId: 's', messageId: 'm', text: 'b', kind: 'thought', ...extra });
    expect(got).toHaveLength(1);
    expect(got[0].text).toBe('ab');
  });

  it('chunks of different replies wait side by side', () => {
    const timers = manualTimers();
    const got: StreamChunk[] = [];
    const buffer = new StreamBuffer((c) => got.push(c), 104, timers);
    buffer.push({ sessionId: 's1', messageId: 'm', text: 'a' });
    buffer.push({ sessionId: 's2', messageId: 'm', text: 'b' });
    buffer.push({ sessionId: 's1', messageId: 'm', text: 'c' });
    timers.advance(104);
    expect(got.map((c) => [c.sessionId, c.text])).toEqual([['s1', 'ac'], ['s2', 'b']]);
  });

  it('a tool event with a final status flushes the queue at once', () => {
    const timers = manualTimers();
    const got: string[][] = [];
    const buffer = new ToolBuffer((events) => got.push(events.map((e) => e.toolCallId!)), 104, timers);
    buffer.push({ toolCallId: 'a', status: 'in_progress' });
    expect(got).toEqual([]);
    buffer.push({ toolCallId: 'b', status: 'completed' });
    expect(got).toEqual([['a', 'b']]);
  });
});

describe('intervals follow the processor count', () => {
  it.each([
    [4, 104, 110],
    [8, 104, 110],
    [12, 88, 84],
    [16, 60, 64],
  ])('%i cores: flush %i ms, content %i ms', (cores, flush, content) => {
    expect([flushInterval(cores), contentInterval(cores)]).toEqual([flush, content]);
  });

  it.each([
    [100, true, 110],
    [2000, true, 220],
    [12000, true, 280],
    [50000, false, 0],
  ])('markdown of %i characters (streaming %s) waits %i ms', (length, streaming, ms) => {
    expect(markdownDelay(length, streaming)).toBe(ms);
  });
});

const msg = (id: string, content: string, streaming = false): TranscriptMessage => ({
  id, role: 'assistant', content, isError: false, attachments: [], createdAt: '', streaming,
});

describe('transcript store', () => {
  it('tells the outline at once and the text at most once per interval', () => {
    const timers = manualTimers();
    const store = new TranscriptStore({ interval: 110, ...timers });
    store.view('s');
    let summaries = 0;
    let contents = 0;
    store.subscribeSummary(() => summaries++);
    store.subscribeContent(() => contents++);
    store.set('s', [msg('a', '', true)]);
    expect([summaries, contents]).toEqual([1, 1]);
    for (let i = 1; i <= 5; i++) store.set('s', [msg('a', 'x'.repeat(i), true)]);
    expect(contents).toBe(1);
    timers.advance(110);
    expect(contents).toBe(2);
    expect(store.content()[0].content).toBe('xxxxx');
    store.set('s', [msg('a', 'done')]);
    expect([summaries, contents]).toEqual([2, 3]);
  });

  it('a session that is not viewed only updates its cache', () => {
    const store = new TranscriptStore({ interval: 110, ...manualTimers() });
    store.view('s');
    let told = 0;
    store.subscribeContent(() => told++);
    store.set('other', [msg('a', 'x')]);
    expect(told).toBe(0);
    expect(store.get('other')).toHaveLength(1);
  });

  it('the draft moves to the new session', () => {
    const store = new TranscriptStore({ interval: 110, ...manualTimers() });
    store.set(null, [msg('a', 'x')]);
    store.move(null, 's1');
    expect(store.get('s1')).toHaveLength(1);
    expect(store.get(null)).toHaveLength(0);
    expect(store.viewedKey()).toBe('s1');
  });
});

describe('live map', () => {
  it('keeps the start of a busy period and clears it when the session settles', () => {
    let map: LiveMap = {};
    map = setLiveState(map, 's', 'streaming', 'm', 100);
    map = setLiveState(map, 's', 'awaiting_permission', 'm', 200);
    expect(map.s.startedAt).toBe(100);
    expect(map.s.awaitingPermission).toBe(true);
    expect(setLiveState(map, 's', 'awaiting_permission', 'm', 300)).toBe(map);
    map = releaseEntry(map, 's', 400);
    expect([map.s.state, map.s.startedAt, map.s.awaitingPermission]).toEqual(['ready', null, false]);
    expect(releaseEntry(map, 's', 500)).toBe(map);
  });

  it.each([
    ['idle', 'streaming', false, true],
    ['waiting', 'streaming', false, true],
    ['force_idle', 'streaming', true, false],
    ['idle', 'ready', true, false],
  ] as const)('latch %s, state %s: can send %s, can stop %s', (phase, state, send, stop) => {
    const latch = { ...idleLatch, phase };
    expect([canSend(state, latch), canStop(state, latch)]).toEqual([send, stop]);
  });
});

describe('changed files', () => {
  it.each([
    ['C:\\a\\\\b\\', 'C:/a/b'],
    ['C:', 'C:/'],
    ['C:/', 'C:/'],
    [' /x//y/ ', '/x/y'],
  ])('%s normalises to %s', (input, want) => {
    expect(normalizeChangePath(input)).toBe(want);
  });

  it('keeps one entry per path, newest first, and earlier before/after texts', () => {
    let list = mergeChange([], { path: '/a.ts', toolKind: 'edit', before: 'x', after: 'y' }, 1);
    list = mergeChange(list, { path: '/b.ts', toolKind: 'write' }, 2);
    list = mergeChange(list, { path: '/a.ts', toolKind: 'str_replace', status: 'COMPLETED' }, 3);
    expect(list.map((e) => [e.path, e.status, e.before, e.after])).toEqual([
      ['/a.ts', 'completed', 'x', 'y'],
      ['/b.ts', 'in_progress', undefined, undefined],
    ]);
    expect(mergeChange(list, { path: '/c.ts', toolKind: 'read' })).toBe(list);
  });
});

describe('whether the transcript already tells the error', () => {
  const row = (id: string, role: TranscriptMessage['role'], extra: Partial<TranscriptMessage> = {}): TranscriptMessage => ({
    id, role, content: '', isError: false, attachments: [], createdAt: '', streaming: false, ...extra,
  });
  const exit = row('m', 'tool', { content: 'turn_cancelled|agent_exit', marker: 'turn_cancelled', isError: true });
  it.each([
    ['an error reply of this turn', [row('u', 'user'), row('a', 'assistant', { isError: true })], true],
    ['only the agent-exit marker', [row('u', 'user'), row('a', 'assistant'), exit], false],
    ['an error reply of an earlier turn', [row('u1', 'user'), row('a1', 'assistant', { isError: true }), row('u2', 'user'), exit], false],
  ] as [string, TranscriptMessage[], boolean][])('%s', (_, list, want) => {
    expect(summarize(list).hasError).toBe(want);
  });
});
