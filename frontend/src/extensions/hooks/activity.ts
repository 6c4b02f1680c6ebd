// Recent hook outcomes kept on this device (local storage), newest first, at most 30 rows,
// with their masked export.

export const activityKey = 'pelmor.hookActivity';
export const activityEvent = 'dovu-hook-activity-change';
export const activityLimit = 30;

export type Outcome = 'ok' | 'fail' | 'skip' | 'info';
const outcomes = new Set<Outcome>(['ok', 'fail', 'skip', 'info']);
const sources = new Set(['host', 'stderr', 'tool', 'stream', 'debug', 'try']);

export interface ActivityRow {
  id: string;
  type: string;
  outcome: Outcome;
  atMs: number;
  source: string;
  detail: string;
  toolName?: string;
  hookName?: string;
}

// Colour codes out, white space collapsed, secret-looking values masked, at most 160 characters.
export function redactDetail(text: string): string {
  let t = text.replace(/\u001b\[[0-9;]*[A-Za-z]/g, '').replace(/\s+/g, ' ').trim();
  t = t.replace(/\b(sk-|pelmor-)[A-Za-z0-9._-]{14,}/g, '[REDACTED]');
  t = t.replace(/\bBearer\s+[A-Za-z0-9._~+/=-]{8,}/gi, 'Bearer [REDACTED]');
  t = t.replace(/\b(api[ _-]?key|token|secret|password|authorization)\s*[:=]\s*("[^"]*"|\S{6,})/gi, (_, name: string) => `${name}=[REDACTED]`);
  return t.length > 160 ? `${t.slice(0, 159)}…` : t;
}

function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c?.randomUUID) return `ha-${c.randomUUID()}`;
  return `ha-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e9).toString(36)}`;
}

export function normaliseRow(raw: unknown, now = Date.now()): ActivityRow | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const outcome = r.outcome as Outcome;
  if (!outcomes.has(outcome)) return null;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const at = typeof r.atMs === 'number' ? r.atMs : typeof r.at === 'string' ? Date.parse(r.at) : typeof r.ts === 'number' ? r.ts : NaN;
  const row: ActivityRow = {
    id: (str(r.id) || newId()).slice(0, 80),
    type: (str(r.type) || str(r.eventType) || str(r.event_name) || 'Hook').slice(0, 80),
    outcome,
    atMs: Number.isFinite(at) ? at : now,
    source: sources.has(str(r.source)) ? str(r.source) : 'host',
    detail: redactDetail(str(r.detail) || str(r.message)),
  };
  const tool = str(r.toolName) || str(r.tool_name);
  if (tool) row.toolName = tool.slice(0, 120);
  if (str(r.hookName)) row.hookName = str(r.hookName).slice(0, 160);
  return row;
}

export function readActivity(storage: Storage = localStorage): ActivityRow[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(activityKey) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.map((r) => normaliseRow(r)).filter((r): r is ActivityRow => r !== null).slice(0, activityLimit);
  } catch {
    return [];
  }
}

function store(rows: ActivityRow[], storage: Storage) {
  try {
    storage.setItem(activityKey, JSON.stringify(rows));
  } catch {
    /* a full or refused storage keeps the old list */
  }
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(activityEvent, { detail: rows }));
}

// Adds a row: one of the same id goes; one equal to the newest row within a second is dropped.
export function addActivity(raw: unknown, storage: Storage = localStorage, now = Date.now()): ActivityRow[] {
  const row = normaliseRow(raw, now);
  const rows = readActivity(storage);
  if (!row) return rows;
  const newest = rows[0];
  if (newest && newest.type === row.type && newest.detail === row.detail && newest.outcome === row.outcome && Math.abs(row.atMs - newest.atMs) < 1000)
    return rows;
  const next = [row, ...rows.filter((r) => r.id !== row.id)].slice(0, activityLimit);
  store(next, storage);
  return next;
}

export function clearActivity(storage: Storage = localStorage) {
  store([], storage);
}

export interface ActivityExport {
  kind: 'hooks_activity';
  generatedAt: string;
  source: 'hooks_activity';
  count: number;
  truncated: boolean;
  summary: { ok: number; fail: number; skip: number; info: number; total: number };
  filter: { outcome: string };
  rows: ActivityRow[];
}

export function exportActivity(rows: ActivityRow[], filter: string, now = new Date()): ActivityExport {
  const seen = new Set<string>();
  const unique = rows.filter((r) => (filter === 'all' || r.outcome === filter) && !seen.has(r.id) && seen.add(r.id));
  const kept = unique.slice(0, 100).map((r) => ({ ...r, detail: redactDetail(r.detail) }));
  const count = (o: Outcome) => kept.filter((r) => r.outcome === o).length;
  return {
    kind: 'hooks_activity',
    generatedAt: now.toISOString(),
    source: 'hooks_activity',
    count: kept.length,
    truncated: unique.length > kept.length,
    summary: { ok: count('ok'), fail: count('fail'), skip: count('skip'), info: count('info'), total: kept.length },
    filter: { outcome: filter },
    rows: kept,
  };
}

export function exportFileName(generatedAt: string): string {
  return `pelmor-gui-hooks-activity-${generatedAt.slice(0, 19).replace(/[:T]/g, '-')}.json`;
}

export function exportSummaryText(e: ActivityExport): string {
  const lines = [
    '# Hooks activity export (redacted)',
    `generatedAt: ${e.generatedAt}`,
    `filter: outcome=${e.filter.outcome}`,
    `summary: total=${e.summary.total} ok=${e.summary.ok} fail=${e.summary.fail} skip=${e.summary.skip} info=${e.summary.info}${e.truncated ? ' truncated=true' : ''}`,
    '',
  ];
  e.rows.forEach((r, i) => {
    if (i > 0) lines.push('');
    lines.push(`### ${i + 1}/${e.rows.length}`, `[${r.outcome.toUpperCase()}] ${r.type}`, `id: ${r.id}`, `source: ${r.source}`, `at: ${new Date(r.atMs).toISOString()}`);
    if (r.hookName) lines.push(`hook: ${r.hookName}`);
    if (r.toolName) lines.push(`tool: ${r.toolName}`);
    lines.push('', r.detail);
  });
  return lines.map((l) => redactDetail(l) || l).join('\n');
}
