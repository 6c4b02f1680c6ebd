import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadAutomationsLocal } from '../../client/fallbacks';
import { installPage } from '../../test_support';
import { sendOutgoing } from '../composer/send';
import { getWorkspace, openSession, resetWorkspaceForTests, startWorkspace, transcripts, updateWorkspace } from '../live';
import type { SessionStateView } from '../live/model';
import { examineLastReply, resetProposalWatchForTests, startProposalWatch } from './proposalWatch';

const view = (sessionId: string, state: SessionStateView['state']): SessionStateView => ({
  sessionId, agentSessionId: null, state, lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '',
});

const proposal = 'All set: every weekday at 8:30.\n\n```dovu-automation\n{"title":"Standup","prompt":"Summarise the commits","frequency":"weekdays","time":"8:30"}\n```';
const reply = (id: string, content: string, extra: object = {}) => ({ id, role: 'assistant', content, ...extra });

// A desktop host whose events the test sends by hand; its commands answer from a table.
let stored: Record<string, unknown[]>;
let createAnswer: () => unknown;
let calls: [string, Record<string, unknown>][];
const listeners = new Map<string, Set<(p: unknown) => void>>();
const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((l) => l(payload));
const shell = {
  invoke: async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args ?? {}]);
    if (name === 'session_get_state') return view('s1', 'ready');
    if (name === 'session_messages') return stored[String(args?.id)] ?? [];
    if (name === 'automation_create') return createAnswer();
    return null;
  },
  listen: async (name: string, handler: (p: unknown) => void) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)!.add(handler);
    return () => listeners.get(name)!.delete(handler);
  },
};

const created = () => calls.filter(([name]) => name === 'automation_create').map(([, args]) => args);
const done = (sessionId: string, messageId: string, text = '') => emit('session://stream', { sessionId, messageId, text, done: true, kind: 'assistant' });
const settle = () => vi.advanceTimersByTimeAsync(0);

let page: ReturnType<typeof installPage>;
let stops: (() => void)[];

beforeEach(async () => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 2, 8, 0));
  resetWorkspaceForTests();
  resetProposalWatchForTests();
  for (const id of ['s1', 's2', 's3', 's9']) transcripts.drop(id);
  listeners.clear();
  calls = [];
  stored = { s1: [{ id: 'u1', role: 'user', content: 'hello' }, reply('a1', 'hi')] };
  createAnswer = () => ({ id: 'auto-1' });
  page = installPage({ __PELMOR_SHELL__: shell });
  stops = [await startWorkspace(), startProposalWatch()];
  await openSession('s1', { warmConnect: false });
});

afterEach(() => {
  stops.forEach((s) => s());
  page.restore();
  vi.useRealTimers();
});

describe('automation proposals of replies', () => {
  it('are created once per chat and block, across the turn end, a reopen and a restart', async () => {
    emit('session://state', view('s1', 'streaming'));
    done('s1', 'r1', proposal);
    emit('session://state', view('s1', 'ready'));
    await settle();
    expect(created()).toEqual([
      {
        input: {
          title: 'Standup', prompt: 'Summarise the commits', enabled: true, projectId: null, modelId: null, effort: null,
          frequency: 'weekdays', time: '08:30', weekdays: [], notify: 'all', nextRunAt: new Date(2026, 2, 2, 8, 30).toISOString(),
        },
      },
    ]);
    expect(transcripts.get('s1').find((m) => m.id === 'r1')?.content).toBe('All set: every weekday at 8:30.');

    stored.s1 = [...stored.s1, { id: 'u2', role: 'user', content: 'daily standup please' }, reply('r1', proposal)];
    await openSession('s2', { warmConnect: false });
    await openSession('s1', { warmConnect: false });
    // A new page: nothing in memory, the created proposals in local storage.
    resetProposalWatchForTests();
    transcripts.drop('s1');
    await openSession('s1', { warmConnect: false });
    await settle();
    expect(created()).toHaveLength(1);
  });

  it('a chat in automation set-up leaves it once its proposal is created', async () => {
    const sent = () => calls.filter(([name]) => name === 'session_send').map(([, args]) => String(args.text));
    await sendOutgoing({ draft: 'remind me every day', attachments: [], goalMode: false }, { newChatTitle: 'New chat' });
    await sendOutgoing({ draft: 'at 8:30 on weekdays', attachments: [], goalMode: false }, { newChatTitle: 'New chat' });
    done('s1', 'r1', proposal);
    await settle();
    await sendOutgoing({ draft: 'thanks', attachments: [], goalMode: false }, { newChatTitle: 'New chat' });
    expect(sent().map((text) => text.startsWith('[INTERNAL — automation setup mode.'))).toEqual([true, true, false]);
  });

  it('a failed creation says so and is tried again at a later turn end of that chat, not before', async () => {
    createAnswer = () => {
      throw new Error('UNSUPPORTED: automation_create');
    };
    emit('session://runtime', view('s2', 'streaming'));
    done('s2', 'r1', proposal);
    await vi.advanceTimersByTimeAsync(5000);
    expect(created()).toHaveLength(1);
    expect(getWorkspace().toast).toMatchObject({ text: 'Could not create the scheduled task. Try again in chat.', ms: 4200 });

    createAnswer = () => ({ id: 'auto-1' });
    for (const state of ['streaming', 'ready', 'streaming', 'ready'] as const) emit('session://runtime', view('s2', state));
    await settle();
    expect(created()).toHaveLength(2);
  });

  it('an unfinished reply is read only once it finishes', async () => {
    emit('session://state', view('s1', 'streaming'));
    emit('session://stream', { sessionId: 's1', messageId: 'r1', text: proposal, done: false, kind: 'assistant' });
    await openSession('s1', { warmConnect: false });
    await settle();
    expect(transcripts.get('s1').find((m) => m.id === 'r1')?.streaming).toBe(true);
    expect(created()).toHaveLength(0);
    done('s1', 'r1');
    await settle();
    expect(created()).toHaveLength(1);
  });

  it.each([
    ['an error reply', { s3: [{ id: 'u1', role: 'user', content: 'set it up' }, reply('e1', proposal, { isError: true })] }, []],
    ['a chat asked for structured output', { s3: [{ id: 'u1', role: 'user', content: 'as JSON' }, reply('j1', proposal)] }, [{ id: 's3', jsonSchema: '{"type":"object"}' }]],
  ])('%s is never read for a proposal', async (_, messages, sessions) => {
    stored = { ...stored, ...messages };
    updateWorkspace({ sessions });
    await openSession('s3', { warmConnect: false });
    await settle();
    expect(created()).toHaveLength(0);
  });

  it('another chat with the same block creates its own', async () => {
    emit('session://state', view('s1', 'streaming'));
    done('s1', 'r1', proposal);
    done('s2', 'r1', proposal);
    await settle();
    expect(created()).toHaveLength(2);
  });
});

describe('in the browser preview', () => {
  it('the proposal goes to the page\'s own automation store', async () => {
    page.restore();
    page = installPage({ location: { pathname: '/' } });
    transcripts.set('s9', [{ id: 'r1', role: 'assistant', content: proposal, isError: false, attachments: [], createdAt: '', streaming: false }]);
    examineLastReply('s9');
    await settle();
    expect(loadAutomationsLocal()).toMatchObject([{ title: 'Standup', frequency: 'weekdays', time: '08:30', enabled: true }]);
  });
});
