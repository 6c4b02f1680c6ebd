// The rules behind the per-chat settings dialogs: the draft status of the three text
// dialogs, failure texts, the turn limit's normalisation, plugin-folder lists, and the two
// local stores (private notes and the trace-export history).
import { readPref, writePref } from '../../prefs/table';

export const noteLimit = 2000;
export const promptLimit = 32768;
export const maxTurnsLimit = 200;
export const nearLimit = (limit: number) => Math.floor(limit * 0.9);

export type StatusLine = { tone: 'warn' | 'info'; key: string } | null;

// The cleaned value of a draft: NULs removed, trimmed for the prompt texts, cut to the limit.
export function cleanDraft(draft: string, limit: number, trim: boolean): string {
  const noNul = draft.replace(/\0/g, '');
  return (trim ? noNul.trim() : noNul).slice(0, limit);
}

export function draftStatus(draft: string, limit: number, kind: 'note' | 'prompt', stored: boolean): StatusLine {
  const cleaned = cleanDraft(draft, limit, kind === 'prompt');
  const empty = (kind === 'note' ? cleaned.trim() : cleaned) === '';
  if (draft.includes('\0')) return { tone: 'warn', key: 'chat.settings.status.nul' };
  if (empty && stored) return { tone: 'info', key: kind === 'note' ? 'chat.settings.status.clearStoredNote' : 'chat.settings.status.clearStored' };
  if (empty) return { tone: 'info', key: kind === 'note' ? 'chat.settings.status.emptyNote' : 'chat.settings.status.emptyPrompt' };
  if (draft.length >= limit || draft.replace(/\0/g, '').length > limit) return { tone: 'warn', key: 'chat.settings.status.limit' };
  if (draft.length >= nearLimit(limit)) return { tone: 'warn', key: 'chat.settings.status.near' };
  return null;
}

// What the text box keeps while typing: NULs out, cut to the limit.
export const typed = (value: string, limit: number) => value.replace(/\0/g, '').slice(0, limit);

export function promptFailureKey(error: string | null | undefined): string {
  const t = (error ?? '').toLowerCase();
  if (t.includes('conflict:')) return 'chat.settings.fail.conflict';
  if (/requires the desktop|desktop app|(not a|need)\S*\s+\S*\s*(desktop|shell|pelmor)/.test(t)) return 'chat.settings.fail.desktop';
  if (/no project|need project|select a project|project path/.test(t)) return 'chat.settings.fail.generic';
  if (/permission denied|access denied|eacces|not trusted|untrusted/.test(t)) return 'chat.settings.fail.rejected';
  if (/not found|enoent|no such file/.test(t)) return 'chat.settings.fail.rejected';
  if (/truncated|empty path|no path|missing path/.test(t)) return 'chat.settings.fail.generic';
  if (/failed|error|reject|timeout|i\/o|io error/.test(t)) return 'chat.settings.fail.rejected';
  return 'chat.settings.fail.generic';
}

export function promptFailureText(error: string | null | undefined, t: (k: string) => string): string {
  const base = t(promptFailureKey(error));
  return error && error.trim() ? `${base}: ${error}` : base;
}

// Absent, blank, non-numbers and values of 0 or less inherit; anything else is 1..200.
export function normalizeTurns(v: unknown): number | null {
  if (v === null || v === undefined) return null;
  if (typeof v === 'string' && v.trim() === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n) || n <= 0) return null;
  return Math.min(maxTurnsLimit, Math.max(1, Math.round(n)));
}

// The turns box while typing: empty stays empty, garbage is ignored (null), else 0..200.
export function typedTurns(value: string): string | null {
  if (value === '') return '';
  const n = Number(value);
  if (!Number.isFinite(n)) return null;
  return String(Math.min(maxTurnsLimit, Math.max(0, Math.round(n))));
}

export function addPluginDir(stored: readonly string[], chosen: string): string[] {
  const out: string[] = [];
  for (const p of stored) {
    const x = p.trim();
    if (x && !out.includes(x)) out.push(x);
  }
  const c = chosen.trim();
  if (c && !out.includes(c)) out.push(c);
  return out;
}

// ---- Private notes (this device only; never sent anywhere) ----

export function readNotes(): Record<string, string> {
  const raw = readPref<unknown>('pelmor.sessionNotes');
  const out: Record<string, string> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    const id = k.trim();
    if (!id || typeof v !== 'string') continue;
    const note = v.slice(0, noteLimit);
    if (note.trim()) out[id] = note;
  }
  return out;
}

export function writeNote(id: string, note: string | null): void {
  const all = readNotes();
  const cut = (note ?? '').slice(0, noteLimit);
  if (cut.trim()) all[id.trim()] = cut;
  else delete all[id.trim()];
  const sorted = Object.fromEntries(Object.keys(all).sort().map((k) => [k, all[k]]));
  writePref('pelmor.sessionNotes', Object.keys(sorted).length ? sorted : null);
}

// ---- Trace-export history ----

export interface TraceRecord {
  sessionId: string;
  path: string;
  exportedAt: string;
  title?: string;
  sizeBytes?: number;
  uploaded?: true;
}

function traceOf(raw: unknown): TraceRecord | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const sessionId = typeof r.sessionId === 'string' ? r.sessionId.trim() : '';
  const path = typeof r.path === 'string' ? r.path.trim() : '';
  // eslint-disable-next-line no-control-regex
  if (!sessionId || !/[^\s\u0000-\u001f\u007f-\u009f]/.test(path)) return null;
  const out: TraceRecord = { sessionId, path, exportedAt: (typeof r.exportedAt === 'string' && r.exportedAt.trim()) || new Date(0).toISOString() };
  const title = typeof r.title === 'string' ? r.title.trim().slice(0, 200) : '';
  if (title) out.title = title;
  const size = r.sizeBytes ?? r.size_bytes;
  const n = typeof size === 'number' ? size : typeof size === 'string' && size.trim() !== '' ? Number(size) : NaN;
  if (Number.isFinite(n) && n >= 0) out.sizeBytes = Math.floor(n);
  const up = r.uploaded;
  if (up === true || up === 1 || (typeof up === 'string' && ['true', '1', 'yes'].includes(up.toLowerCase()))) out.uploaded = true;
  return out;
}

export function readTraces(): TraceRecord[] {
  const raw = readPref<unknown>('pelmor.traceHistory');
  if (!Array.isArray(raw)) return [];
  const out: TraceRecord[] = [];
  for (const r of raw) {
    const rec = traceOf(r);
    if (!rec || out.some((x) => x.path === rec.path)) continue;
    out.push(rec);
    if (out.length === 20) break;
  }
  return out;
}

export function addTrace(rec: TraceRecord): void {
  const clean = traceOf(rec);
  if (!clean) return;
  writePref('pelmor.traceHistory', [clean, ...readTraces().filter((x) => x.path !== clean.path)].slice(0, 20));
}

export function removeTraces(by: { path?: string; sessionId?: string }): void {
  writePref(
    'pelmor.traceHistory',
    readTraces().filter((x) => (by.path !== undefined ? x.path !== by.path : x.sessionId !== by.sessionId)),
  );
}

export function clearTraces(): void {
  writePref('pelmor.traceHistory', []);
}

export function traceSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const unit = (v: number, u: string) => `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${u}`;
  if (bytes < 1024 ** 2) return unit(bytes / 1024, 'KB');
  if (bytes < 1024 ** 3) return unit(bytes / 1024 ** 2, 'MB');
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function traceRowTitle(r: TraceRecord): string {
  if (r.title) return r.title;
  return r.sessionId.length > 12 ? `${r.sessionId.slice(0, 8)}…` : r.sessionId;
}

export const fileNameOf = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;
