import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPage } from '../../test_support';
import { getWorkspace, resetWorkspaceForTests } from '../live/state';
import { startWorkspace } from '../live/workspace';
import { applySnapshot, contextOf, startStatusListeners, status } from './store';

function fakeHost() {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  return {
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((l) => l(payload)),
    shell: {
      invoke: async (name: string) =>
        name === 'session_get_state'
          ? { sessionId: null, agentSessionId: null, state: 'idle', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '' }
          : null,
      listen: async (name: string, handler: (p: unknown) => void) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(handler);
        return () => listeners.get(name)!.delete(handler);
      },
    },
  };
}

let host: ReturnType<typeof fakeHost>;
let page: ReturnType<typeof installPage>;
let stops: (() => void)[];

beforeEach(async () => {
  vi.useFakeTimers();
  resetWorkspaceForTests();
  status.set({ contexts: {} });
  host = fakeHost();
  page = installPage({ __PELMOR_SHELL__: host.shell });
  stops = [await startWorkspace(), startStatusListeners()];
  await vi.advanceTimersByTimeAsync(0);
});

afterEach(() => {
  stops.forEach((s) => s());
  page.restore();
  vi.useRealTimers();
});

describe('usage has one keeper', () => {
  it('a usage report lands in the status store and its snapshot, and nowhere in the workspace', () => {
    host.emit('session://usage', { sessionId: 's1', totalTokens: 12_400, contextWindow: 200_000, percentage: 6, source: 'context_usage' });
    expect(contextOf('s1').knownTokens).toBe(12_400);
    expect(contextOf('s1').agentContextWindow).toBe(200_000);
    expect(Object.keys(getWorkspace())).not.toContain('usage');
    // A chat opened later starts from the stored figure.
    status.set({ contexts: {} });
    applySnapshot('s1');
    expect(contextOf('s1').knownTokens).toBe(12_400);
  });

  it('a compaction with its size after is the new figure', () => {
    host.emit('session://usage', { sessionId: 's1', totalTokens: 150_000, contextWindow: 200_000, source: 'context_usage' });
    host.emit('session://context_compact', { sessionId: 's1', trigger: 'manual', tokensBefore: 150_000, tokensAfter: 30_000, messageId: 'c1' });
    expect(contextOf('s1').knownTokens).toBe(30_000);
    expect(contextOf('s1').lastCompact).not.toBeNull();
  });
});
