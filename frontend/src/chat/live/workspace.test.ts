import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPage } from '../../test_support';
import { writePref } from '../../prefs/table';
import { getWorkspace, resetWorkspaceForTests, transcripts } from './state';
import { openSession, sendPrompt, setMuted, startWorkspace, stopTurn } from './workspace';
import type { SessionStateView } from './model';

// A desktop host whose events the test sends by hand and whose commands answer from a table.
function fakeHost(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: string[] = [];
  return {
    calls,
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((l) => l(payload)),
    shell: {
      invoke: async (name: string, args: unknown) => {
        calls.push(name);
        const a = answers[name];
        return a ? a((args ?? {}) as Record<string, unknown>) : null;
      },
      listen: async (name: string, handler: (p: unknown) => void) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(handler);
        return () => listeners.get(name)!.delete(handler);
      },
    },
  };
}

const view = (sessionId: string, state: SessionStateView['state']): SessionStateView => ({
  sessionId, agentSessionId: null, state, lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '',
});

const stored = [
  { id: 'u1', role: 'user', content: 'hello' },
  { id: 'a1', role: 'assistant', content: 'hi' },
];

let host: ReturnType<typeof fakeHost>;
let page: ReturnType<typeof installPage>;
let stop: () => void;
let stopAnswer: () => Promise<unknown>;

beforeEach(async () => {
  vi.useFakeTimers();
  resetWorkspaceForTests();
  stopAnswer = async () => null;
  host = fakeHost({
    session_get_state: () => view('s1', 'ready'),
    session_messages: () => stored,
    session_connect: (a) => view(String(a.sessionId), 'ready'),
    session_stop: () => stopAnswer(),
  });
  page = installPage({ __PELMOR_SHELL__: host.shell });
  stop = await startWorkspace();
  await openSession('s1', { warmConnect: false });
});

afterEach(() => {
  stop();
  page.restore();
  vi.useRealTimers();
});

describe('session events', () => {
  it('a chunk for a background session changes that session, not the viewed one', async () => {
    const viewed = transcripts.get('s1');
    host.emit('session://stream', { sessionId: 's2', messageId: 'm', text: 'elsewhere', done: false, kind: 'assistant' });
    await vi.advanceTimersByTimeAsync(200);
    expect(transcripts.get('s1')).toBe(viewed);
    expect(transcripts.get('s2').map((m) => m.content)).toEqual(['elsewhere']);
    expect(getWorkspace().liveMap.s2.state).toBe('streaming');
  });

  it('a permission request for a background session waits for that session and tells the user', () => {
    host.emit('session://permission', { rpcId: 7, sessionId: 's2', toolCallId: 't', toolName: 'bash', title: 'Run', preview: '', scopeKey: '', options: [] });
    expect(getWorkspace().pendingPermissions.s2.rpcId).toBe(7);
    expect(getWorkspace().pendingPermissions.s1).toBeUndefined();
    expect(getWorkspace().toast?.text).toMatch(/Another chat needs permission/);
  });

  it('an empty invalidation list drops every pending request', () => {
    host.emit('session://permission', { rpcId: 1, sessionId: 's1', toolCallId: 't', toolName: 'x', title: '', preview: '', scopeKey: '', options: [] });
    host.emit('session://ask_user', { rpcId: 2, sessionId: 's2', toolCallId: null, questions: [{ id: 'q', question: '?', options: [], multiSelect: false }] });
    host.emit('session://permissions_invalidated', { reason: 'x', sessions: [] });
    expect(getWorkspace().pendingPermissions).toEqual({});
    expect(getWorkspace().pendingQuestions).toEqual({});
  });

  it.each([
    ['session_data_mode', 0, /data mode change/],
    ['models_aux', 2, /reloaded with new settings/],
    ['models_aux', 0, null],
    ['provider_route', 3, null],
  ])('agents recycled for %s (%i ended) tell the user what happened', (reason, killed, toast) => {
    host.emit('session://agents_recycled', { reason, killed, background: 0, parked: 0, prewarm: 0 });
    if (toast) expect(getWorkspace().toast?.text).toMatch(toast);
    else expect(getWorkspace().toast).toBeFalsy();
  });

  it.each([
    ['a session', false],
    ['a muted session', true],
  ])('%s finishing in the background is marked unread', (_, muted) => {
    if (muted) setMuted('s2', true);
    host.emit('session://runtime', view('s2', 'streaming'));
    host.emit('session://runtime', view('s2', 'ready'));
    expect(getWorkspace().unread).toContain('s2');
    expect(JSON.parse(page.storage.getItem('pelmor.sessionUnread')!)).toContain('s2');
  });

  it("the tray's badge counts the unread chats while the preference is on, and is cleared when it is off", async () => {
    const counts: unknown[] = [];
    const invoke = host.shell.invoke;
    host.shell.invoke = (async (name: string, args: unknown) => {
      if (name === 'tray_set_busy_count') counts.push((args as { count: number }).count);
      return invoke(name, args);
    }) as typeof host.shell.invoke;
    host.emit('session://runtime', view('s3', 'streaming'));
    host.emit('session://runtime', view('s3', 'ready'));
    expect(counts.at(-1)).toBe(getWorkspace().unread.length);
    expect(counts.at(-1)).toBeGreaterThan(0);
    writePref('pelmor.trayBusyBadge', false);
    expect(counts.at(-1)).toBe(0);
    writePref('pelmor.trayBusyBadge', true);
    expect(counts.at(-1)).toBe(getWorkspace().unread.length);
  });

  it('a stop whose answer hangs ends the turn after about two seconds with one marker; the late success adds none', async () => {
    let release!: () => void;
    stopAnswer = () => new Promise((r) => (release = () => r(null)));
    host.emit('session://state', view('s1', 'streaming'));
    const stopping = stopTurn();
    expect(getWorkspace().stopLatch.phase).toBe('waiting');
    await vi.advanceTimersByTimeAsync(2100);
    expect(getWorkspace().stopLatch.phase).toBe('force_idle');
    expect(getWorkspace().view.state).toBe('ready');
    release();
    await stopping;
    const markers = transcripts.get('s1').filter((m) => m.marker === 'turn_end');
    expect(markers).toHaveLength(1);
    expect(markers[0].id).toMatch(/^end-stop-\d+$/);
    expect(getWorkspace().stopLatch.phase).toBe('idle');
  });

  it('a late answer for a chat the user has left is dropped', async () => {
    let answer!: (v: unknown) => void;
    host.shell.invoke = (async (name: string) => {
      if (name === 'session_messages') return new Promise((r) => (answer = r));
      return null;
    }) as typeof host.shell.invoke;
    const first = openSession('s3', { warmConnect: false });
    await vi.advanceTimersByTimeAsync(0);
    const late = answer;
    void openSession(null);
    late([{ id: 'x', role: 'user', content: 'from s3' }]);
    await first;
    expect(getWorkspace().viewedSessionId).toBeNull();
    expect(transcripts.get('s3')).toEqual([]);
  });
});

describe('a send the host refuses', () => {
  beforeEach(() => {
    const invoke = host.shell.invoke;
    host.shell.invoke = (async (name: string, args: unknown) => {
      if (name === 'session_send') throw new Error('SEND_FAILED: the pipe is closed');
      return invoke(name, args);
    }) as typeof host.shell.invoke;
  });

  it.each([
    ['typed in the composer: the prompt stays marked as not sent, the empty reply goes', false, ['again']],
    ['from the queue: both go, the queue keeps the message', true, []],
  ] as [string, boolean, string[]][])('%s', async (_, fromQueue, added) => {
    const shownAs = (m: { id: string; content: string }) => (m.id.startsWith('u-') ? m.content : m.id);
    const before = transcripts.get('s1').map(shownAs);
    expect(await sendPrompt({ text: 'again', fromQueue })).toBe(false);
    const rows = transcripts.get('s1');
    expect(rows.map(shownAs)).toEqual([...before, ...added]);
    expect(rows.some((m) => m.streaming)).toBe(false);
    // Only the prompt that stays is marked (as not sent).
    expect(rows.filter((m) => m.isError).map(shownAs)).toEqual(added);
    const s = getWorkspace();
    expect(s.view.state).toBe('ready');
    expect(s.localError).toBe('SEND_FAILED: the pipe is closed');
    expect(s.sendInFlight).toBe(false);
  });
});

describe('the warm connect after opening a chat', () => {
  it.each([
    ['a chat that is idle gets connected', 'idle', 1],
    ['a chat that is already working is left alone', 'streaming', 0],
  ] as [string, SessionStateView['state'], number][])('%s', async (_, state, connects) => {
    host.calls.length = 0;
    void openSession('s4');
    await vi.advanceTimersByTimeAsync(0);
    host.emit('session://state', view('s4', state));
    await vi.advanceTimersByTimeAsync(400);
    expect(host.calls.filter((c) => c === 'session_connect')).toHaveLength(connects);
  });
});

describe('the reads of the store after a turn ends', () => {
  it('leave the next turn alone once it streams', async () => {
    host.emit('session://runtime', view('s1', 'streaming'));
    host.emit('session://runtime', view('s1', 'ready'));
    await vi.advanceTimersByTimeAsync(0);
    // The next prompt streams before the second read, 400 ms after the end, comes due.
    host.emit('session://state', view('s1', 'streaming'));
    host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: 'the next answer', done: false, kind: 'assistant' });
    await vi.advanceTimersByTimeAsync(600);
    const reply = transcripts.get('s1').find((m) => m.id === 'a2');
    expect(reply?.content).toBe('the next answer');
    expect(reply?.streaming).toBe(true);
  });

  it('leave a prompt sent right after the end alone, before its turn starts on the host', async () => {
    host.emit('session://runtime', view('s1', 'streaming'));
    host.emit('session://runtime', view('s1', 'ready'));
    await vi.advanceTimersByTimeAsync(0);
    // Sent before the second read comes due; the host has not started the turn yet.
    let release = () => {};
    const sending = new Promise<void>((r) => (release = r));
    host.shell.invoke = (async (name: string) => (name === 'session_send' ? sending : name === 'session_messages' ? stored : null)) as typeof host.shell.invoke;
    const sent = sendPrompt({ text: 'and now?' });
    await vi.advanceTimersByTimeAsync(600);
    const list = transcripts.get('s1');
    expect(list.at(-2)?.content).toBe('and now?');
    expect(list.at(-1)?.content).toBe('');
    release();
    await sent;
  });
});

// Opens a chat and waits until it is drawn. The open draws in a task of its own after the
// answer (a message, not a timer): the clock goes on in steps, with the page's own tasks run
// between them.
async function openAndDraw(id: string): Promise<void> {
  const opened = openSession(id, { warmConnect: false });
  let done = false;
  void opened.then(() => (done = true));
  for (let step = 0; step < 200 && !done; step++) {
    await vi.advanceTimersByTimeAsync(20);
    await new Promise<void>((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  await opened;
}

describe('opening a long chat', () => {
  const long = Array.from({ length: 1300 }, (_, i) =>
    i % 2 ? { id: `a${i}`, role: 'assistant', content: `answer ${i}` } : { id: `u${i}`, role: 'user', content: `question ${i}` },
  );
  // The newest `limit` messages before `before`, as the host pages them.
  const paged = (a: Record<string, unknown>) => {
    const end = a.before ? long.findIndex((m) => m.id === a.before) : long.length;
    if (end < 0) throw new Error(`no message ${String(a.before)} in this chat`);
    return long.slice(a.limit ? Math.max(0, end - Number(a.limit)) : 0, end);
  };
  const answered: number[] = [];
  beforeEach(() => {
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => setTimeout(f, 16));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  const hosts: [string, (a: Record<string, unknown>) => unknown][] = [
    ['a host that pages: no answer holds the whole chat', paged],
    ['a host that answers whole chats', () => long],
    [
      'a chat rewound between two pages: the reconciling reload reads it whole',
      (a) => {
        if (a.before) throw new Error('no message in this chat');
        return paged(a);
      },
    ],
  ];
  it.each(hosts)('shows every message in order: %s', async (name, answer) => {
    answered.length = 0;
    host.shell.invoke = (async (command: string, args: unknown) => {
      if (command !== 'session_messages') return null;
      const list = answer((args ?? {}) as Record<string, unknown>) as unknown[];
      answered.push(list.length);
      return list;
    }) as typeof host.shell.invoke;
    const id = `long-${hosts.findIndex((h) => h[0] === name)}`;
    await openAndDraw(id);
    await vi.advanceTimersByTimeAsync(600);
    expect(transcripts.get(id).map((m) => m.id)).toEqual(long.map((m) => m.id));
    if (answer === paged) expect(Math.max(...answered)).toBeLessThan(long.length / 2);
  });

  it('a turn another window starts in it reads only the newest messages, for its prompt and after its end', async () => {
    const store = [...long];
    const limits: unknown[] = [];
    host.shell.invoke = (async (command: string, args: unknown) => {
      if (command !== 'session_messages') return null;
      const a = (args ?? {}) as Record<string, unknown>;
      limits.push(a.limit);
      const end = a.before ? store.findIndex((m) => m.id === a.before) : store.length;
      return store.slice(a.limit ? Math.max(0, end - Number(a.limit)) : 0, end);
    }) as typeof host.shell.invoke;
    await openAndDraw('long-turn');
    await vi.advanceTimersByTimeAsync(600);
    limits.length = 0;
    store.push({ id: 'u-new', role: 'user', content: 'from the phone' });
    host.emit('session://state', view('long-turn', 'streaming'));
    host.emit('session://stream', { sessionId: 'long-turn', messageId: 'a-new', text: 'the answer', done: false, kind: 'assistant' });
    await vi.advanceTimersByTimeAsync(200);
    store.push({ id: 'a-new', role: 'assistant', content: 'the answer' });
    host.emit('session://stream', { sessionId: 'long-turn', messageId: 'a-new', text: '', done: true, kind: 'assistant' });
    host.emit('session://state', view('long-turn', 'ready'));
    await vi.advanceTimersByTimeAsync(600);
    const shown = transcripts.get('long-turn');
    expect(shown.map((m) => m.id)).toEqual(store.map((m) => m.id));
    expect(limits.length).toBeGreaterThan(0);
    expect(limits.every((l) => typeof l === 'number' && l < long.length / 2)).toBe(true);
  });
});

describe('one chat open in two windows', () => {
  it('a turn started in the other window shows its prompt before its reply', async () => {
    host.shell.invoke = (async (name: string) =>
      name === 'session_messages' ? [...stored, { id: 'u2', role: 'user', content: 'from the desktop' }] : null) as typeof host.shell.invoke;
    host.emit('session://state', view('s1', 'streaming'));
    host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: 'the answer', done: false, kind: 'assistant' });
    await vi.advanceTimersByTimeAsync(200);
    host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: '', done: true, kind: 'assistant' });
    host.emit('session://state', view('s1', 'ready'));
    await vi.advanceTimersByTimeAsync(600);
    const rows = transcripts.get('s1').filter((m) => m.role !== 'tool');
    expect(rows.map((m) => [m.role, m.content])).toEqual([
      ['user', 'hello'],
      ['assistant', 'hi'],
      ['user', 'from the desktop'],
      ['assistant', 'the answer'],
    ]);
  });

  it("a send of this page is not read back from the store, and its reply streams once", async () => {
    const asked: string[] = [];
    host.shell.invoke = (async (name: string) => {
      asked.push(name);
      if (name === 'session_send') {
        // As over the mirror: the send's answer first, then the host's state events.
        setTimeout(() => {
          host.emit('session://state', view('s1', 'streaming'));
          host.emit('session://state', view('s1', 'streaming'));
          host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: 'Mock A', done: false, kind: 'assistant' });
        }, 0);
        return view('s1', 'streaming');
      }
      return name === 'session_messages' ? stored : null;
    }) as typeof host.shell.invoke;
    await sendPrompt({ text: 'mine' });
    await vi.advanceTimersByTimeAsync(50);
    host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: 'CP rep', done: false, kind: 'assistant' });
    await vi.advanceTimersByTimeAsync(200);
    host.emit('session://stream', { sessionId: 's1', messageId: 'a2', text: 'ly', done: true, kind: 'assistant' });
    host.emit('session://state', view('s1', 'ready'));
    await vi.advanceTimersByTimeAsync(600);
    expect(transcripts.get('s1').slice(-2).map((m) => [m.role, m.content])).toEqual([['user', 'mine'], ['assistant', 'Mock ACP reply']]);
    expect(asked.filter((n) => n === 'session_messages').length).toBeLessThanOrEqual(2);
  });
});
