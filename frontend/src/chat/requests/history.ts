// The plan history as its dialog shows it: the filter and search, a row's title, its time
// and its one-line preview. Pure functions; the dialog holds the state.
import type { PlanHistoryEntry } from './model';

export type HistoryFilter = 'all' | 'approved' | 'abandoned' | 'completed';

// The entry's title, else its chat id (cut to 8 characters when longer than 12).
export function historyTitle(e: PlanHistoryEntry): string {
  if (e.title.trim()) return e.title;
  return e.sessionId.length > 12 ? `${e.sessionId.slice(0, 8)}…` : e.sessionId;
}

export function historyLine(text: string): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > 100 ? `${flat.slice(0, 100)}…` : flat;
}

// Entries that are not records of the list's shape are skipped.
export function readHistory(raw: unknown): PlanHistoryEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (e): e is PlanHistoryEntry =>
      !!e && typeof e.sessionId === 'string' && ['approved', 'abandoned', 'completed'].includes(e.decision) && typeof e.bodyPreview === 'string' && typeof e.at === 'string' && typeof e.title === 'string',
  );
}

export function filterHistory(list: readonly PlanHistoryEntry[], query: string, filter: HistoryFilter): PlanHistoryEntry[] {
  const q = query.trim().toLowerCase();
  return list.filter(
    (e) =>
      (filter === 'all' || e.decision === filter) &&
      (!q || [e.title, e.bodyPreview, historyTitle(e), e.sessionId].some((f) => f.toLowerCase().includes(q))),
  );
}

// Local date and time; a time that does not parse is shown as stored.
export function historyTime(at: string, locale?: string): string {
  const d = new Date(at);
  if (!at || Number.isNaN(d.getTime())) return at;
  return d.toLocaleString(locale, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
