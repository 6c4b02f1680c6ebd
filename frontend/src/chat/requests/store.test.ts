import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPage } from '../../test_support';
import { getWorkspace, resetWorkspaceForTests } from '../live/state';
import { openSession, startWorkspace } from '../live/workspace';
import { answerPermission, answerQuestion, configureRequests, dismissPlan, planOf, requests, restorePlanFor, startRequestListeners } from './store';

let held: { promise: Promise<null>; release: () => void };
function holdAnswers() {
  let release = () => {};
  const promise = new Promise<null>((resolve) => (release = () => resolve(null)));
  held = { promise, release };
}

// A desktop host that keeps the plan chrome it is given, as the real one does per session.
function fakeHost() {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const chrome = new Map<string, Record<string, unknown>>();
  const writes: { sessionId: string; chrome: Record<string, unknown> }[] = [];
  const answers: Record<string, (a: Record<string, unknown>) => unknown> = {
    session_get_state: () => ({ sessionId: 's1', agentSessionId: null, state: 'ready', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '' }),
    session_messages: () => [],
    session_plan_chrome_set: (a) => {
      writes.push(a as (typeof writes)[number]);
      chrome.set(String(a.sessionId), a.chrome as Record<string, unknown>);
      return null;
    },
    session_plan_chrome_get: (a) => chrome.get(String(a.sessionId)) ?? null,
    session_agent_plan_snapshot: () => ({ found: false }),
    // The answer is held until the test lets it through, as a slow host would.
    session_resolve_permission: () => held.promise,
    session_resolve_ask_user: () => held.promise,
  };
  return {
    writes,
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((l) => l(payload)),
    shell: {
      invoke: async (name: string, args: unknown) => answers[name]?.((args ?? {}) as Record<string, unknown>) ?? null,
      listen: async (name: string, handler: (p: unknown) => void) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(handler);
        return () => listeners.get(name)!.delete(handler);
      },
    },
  };
}

const planEvent = {
  sessionId: 's2',
  rpcId: 9,
  toolCallId: 'plan-1',
  body: null,
  waiting: true,
  entries: [
    { content: 'Read the form', status: 'completed' },
    { content: 'Fix validation', status: 'in_progress' },
  ],
};

let host: ReturnType<typeof fakeHost>;
let page: ReturnType<typeof installPage>;
let stops: (() => void)[];

beforeEach(async () => {
  vi.useFakeTimers();
  resetWorkspaceForTests();
  requests.set({ plans: {} });
  holdAnswers();
  host = fakeHost();
  page = installPage({ __PELMOR_SHELL__: host.shell });
  configureRequests({ viewedId: () => 's1', planTitle: 'Plan ready for review', sessionTitle: () => 'Login' });
  // The workspace's own listeners run too: the plan must have one writer with both started.
  stops = [await startWorkspace(), startRequestListeners()];
  await openSession('s1', { warmConnect: false });
  await vi.advanceTimersByTimeAsync(0);
  host.writes.length = 0;
});

afterEach(() => {
  stops.forEach((s) => s());
  page.restore();
  vi.useRealTimers();
});

const restoreFresh = async (id: string) => {
  requests.set({ plans: {} });
  await restorePlanFor(id);
  return planOf(id);
};

describe('the plan chrome has one keeper', () => {
  it('a plan event is stored once, as the state the bar shows, and a reopened chat shows it again', async () => {
    host.emit('session://plan', planEvent);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.writes).toHaveLength(1);
    const shown = planOf('s2');
    expect(shown.visible).toBe(true);
    expect(host.writes[0].chrome).toMatchObject({ title: 'Plan ready for review', visible: true, entries: shown.entries });
    const back = await restoreFresh('s2');
    expect(back.entries.map((e) => [e.content, e.status])).toEqual([
      ['Read the form', 'completed'],
      ['Fix validation', 'in_progress'],
    ]);
    expect(back.visible).toBe(true);
  });

  it('a dismissed plan stays closed when the chat is opened again', async () => {
    host.emit('session://plan', planEvent);
    dismissPlan('s2');
    await vi.advanceTimersByTimeAsync(0);
    expect(host.writes.at(-1)!.chrome).toMatchObject({ userClosed: true, visible: false });
    expect((await restoreFresh('s2')).visible).toBe(false);
  });
});

describe('an answered request goes, the next one stays', () => {
  const permission = { sessionId: 's1', rpcId: 4, toolName: 'edit', options: [], scopeKey: null };
  const question = { sessionId: 's1', rpcId: 5, questions: [{ question: 'Which file?', options: [] }] };

  it('a question the agent sends while the permission answer travels is kept', async () => {
    host.emit('session://permission', permission);
    const answered = answerPermission(getWorkspace().pendingPermissions.s1, { decision: 'allow', optionId: 'once' } as never);
    host.emit('session://ask_user', question);
    held.release();
    await answered;
    expect(getWorkspace().pendingPermissions.s1).toBeUndefined();
    expect(getWorkspace().pendingQuestions.s1?.rpcId).toBe(5);
  });

  it('a permission the agent sends while the question answer travels is kept', async () => {
    host.emit('session://ask_user', question);
    const answered = answerQuestion(getWorkspace().pendingQuestions.s1, { 'Which file?': 'a.txt' });
    host.emit('session://permission', { ...permission, rpcId: 6 });
    held.release();
    await answered;
    expect(getWorkspace().pendingQuestions.s1).toBeUndefined();
    expect(getWorkspace().pendingPermissions.s1?.rpcId).toBe(6);
  });
});
