// When the chat view offers a newer agent tool: the check's answer read into the two versions,
// and the user's "later" remembered for a day per offered version.

export interface CliUpdateNotice {
  current: string;
  latest: string;
}

export interface NoticeDismissal {
  dismissedLatest?: unknown;
  dismissedAt?: unknown;
}

const dayMs = 24 * 60 * 60 * 1000;
const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : null);

// The notice a check answer asks for, or null: only an offered update without an error, and
// only when the newer version is known.
export function noticeOf(answer: unknown): CliUpdateNotice | null {
  if (!answer || typeof answer !== 'object') return null;
  const r = answer as Record<string, unknown>;
  if (r.updateAvailable !== true || text(r.error)) return null;
  const latest = text(r.latestVersion) ?? text(r.latest);
  if (!latest) return null;
  return { current: text(r.currentVersion) ?? text(r.current) ?? text(r.version) ?? '—', latest };
}

export function dismissedRecently(stored: NoticeDismissal | null, latest: string, now: number): boolean {
  if (!stored || stored.dismissedLatest !== latest || typeof stored.dismissedAt !== 'number') return false;
  return now - stored.dismissedAt < dayMs && now >= stored.dismissedAt;
}

export const dismissal = (latest: string, now: number) => ({ dismissedLatest: latest, dismissedAt: now });
