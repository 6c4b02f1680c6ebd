// Usage and compaction reports per session, fed by the host's events. Usage that
// is a context size is also kept as the session's snapshot, so a chat opened later shows
// its last figure before the agent reports again.
import { listenEvent } from '../../ipc';
import { readPref, writePref } from '../../prefs/table';
import { createStore } from '../seam/store';
import { applyCompaction, applyUsage, emptyContext, isTurnTotal, readUsage, usageTotal, type ContextRecord, type Usage } from './model';

export interface StatusState {
  contexts: Record<string, ContextRecord>;
}

export const status = createStore<StatusState>({ contexts: {} });

export function contextOf(id: string | null): ContextRecord {
  return (id && status.get().contexts[id]) || emptyContext;
}

type Snapshot = Usage & { updatedAt: number };

function saveSnapshot(id: string, u: Usage): void {
  const table = { ...(readPref<Record<string, Snapshot> | null>('pelmor.sessionUsageSnapshots') ?? {}) };
  table[id] = { ...u, updatedAt: Date.now() };
  const ids = Object.keys(table);
  if (ids.length > 200)
    ids
      .sort((a, b) => (table[a].updatedAt ?? 0) - (table[b].updatedAt ?? 0))
      .slice(0, ids.length - 200)
      .forEach((k) => delete table[k]);
  writePref('pelmor.sessionUsageSnapshots', table);
}

// A chat opened with no compaction in its transcript starts from its stored snapshot.
export function applySnapshot(id: string): void {
  const snap = (readPref<Record<string, Snapshot> | null>('pelmor.sessionUsageSnapshots') ?? {})[id];
  if (!snap) return;
  status.set((s) => ({ ...s, contexts: { ...s.contexts, [id]: applyUsage(s.contexts[id] ?? emptyContext, readUsage(snap)) } }));
}

let started = false;
export function startStatusListeners(): () => void {
  if (started) return () => {};
  started = true;
  const offs: (() => void)[] = [];
  let disposed = false;
  const hold = (p: Promise<() => void>) => p.then((off) => (disposed ? off() : offs.push(off))).catch(() => {});
  hold(
    listenEvent('session://usage', (e) => {
      if (!e?.sessionId) return;
      const u = readUsage(e);
      status.set((s) => {
        const prev = s.contexts[e.sessionId] ?? emptyContext;
        const next = applyUsage(prev, u);
        return next === prev ? s : { ...s, contexts: { ...s.contexts, [e.sessionId]: next } };
      });
      if (usageTotal(u) !== null && !isTurnTotal(u)) saveSnapshot(e.sessionId, u);
    }),
  );
  hold(
    listenEvent('session://context_compact', (e) => {
      if (!e?.sessionId) return;
      const c = {
        trigger: e.trigger || 'auto',
        tokensBefore: e.tokensBefore ?? undefined,
        tokensAfter: e.tokensAfter ?? undefined,
        summaryPreview: e.summaryPreview ?? undefined,
        note: e.note ?? undefined,
        messageId: e.messageId,
      };
      status.set((s) => ({ ...s, contexts: { ...s.contexts, [e.sessionId]: applyCompaction(s.contexts[e.sessionId] ?? emptyContext, c) } }));
      if (e.tokensAfter != null) saveSnapshot(e.sessionId, { totalTokens: e.tokensAfter, source: 'compact' });
    }),
  );
  return () => {
    disposed = true;
    started = false;
    offs.forEach((o) => o());
  };
}
