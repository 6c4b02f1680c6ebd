// The hooks tab's try run: checks of the sample stdin before it goes to the host, the time
// limit sent, which scripts can be tried, and the summary of a result.

export const stdinLimit = 32 * 1024;

export const sampleStdin = JSON.stringify(
  { hookEventName: 'PreToolUse', sessionId: 'try-run', cwd: '/tmp', toolName: 'run_terminal_command', toolInput: { command: 'echo hi' } },
  null,
  2,
);

export type StdinCheck =
  | { kind: 'ok'; preview: string }
  | { kind: 'stdin_empty' | 'stdin_too_large' | 'stdin_not_object' }
  | { kind: 'invalid_json'; detail: string };

function previewOf(value: Record<string, unknown>): string {
  const keys = Object.keys(value);
  const shown = keys.slice(0, 12).map((k) => {
    const v = value[k];
    let s: string;
    if (typeof v === 'string') s = v.length > 24 ? `${v.slice(0, 23)}…` : v;
    else if (typeof v === 'number' || typeof v === 'boolean') s = String(v);
    else if (Array.isArray(v)) s = `[${v.length}]`;
    else if (v === null) s = 'null';
    else s = '{…}';
    return `${k}:${s}`;
  });
  const more = keys.length > 12 ? `, +${keys.length - 12}` : '';
  return `{ ${shown.join(', ')}${more} }`.slice(0, 200);
}

// "Validate": the text must be a JSON object of at most 32 KB.
export function validateStdin(text: string): StdinCheck {
  if (!text.trim()) return { kind: 'stdin_empty' };
  if (text.length > stdinLimit) return { kind: 'stdin_too_large' };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { kind: 'invalid_json', detail: String(e instanceof Error ? e.message : e).slice(0, 160) };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { kind: 'stdin_not_object' };
  return { kind: 'ok', preview: previewOf(value as Record<string, unknown>) };
}

// "Run": an empty stdin goes as null; a given one must pass the checks, a non-object counting
// as invalid JSON.
export function stdinForRun(text: string): { ok: true; stdin: string | null } | { ok: false; kind: string; detail?: string } {
  if (!text.trim()) return { ok: true, stdin: null };
  const check = validateStdin(text);
  if (check.kind === 'ok') return { ok: true, stdin: text };
  if (check.kind === 'stdin_not_object') return { ok: false, kind: 'invalid_json' };
  return { ok: false, kind: check.kind, detail: check.kind === 'invalid_json' ? check.detail : undefined };
}

export function timeoutToSend(field: string): number {
  const n = Math.floor(Number(field));
  if (field.trim() === '' || !Number.isFinite(n)) return 5;
  return Math.min(60, Math.max(1, n));
}

const runnable = new Set(['sh', 'bash', 'zsh', 'fish', 'py', 'js', 'mjs', 'cjs', 'ts', 'pl', 'rb', 'ps1', 'bat', 'cmd', 'exe']);

export function canTry(entry: { kind: string; ext: string; name: string }): boolean {
  if (entry.kind === 'dir') return false;
  return runnable.has(entry.ext.toLowerCase()) || !entry.name.includes('.');
}

// The hooks the search keeps: name, scope, kind, extension, path and the type shown.
export function matchHook(h: { name: string; scope: string; kind: string; ext: string; path: string }, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const type = h.kind === 'dir' ? 'dir' : h.ext.toLowerCase() || 'file';
  return [h.name, h.scope, h.kind, h.ext, h.path, type].some((f) => (f ?? '').toLowerCase().includes(q));
}

export interface TryResult {
  ok: boolean;
  refused: boolean;
  timedOut: boolean;
  exitCode?: number;
  stdout: string;
  stderr: string;
  durationMs: number;
  path: string;
  scope: string;
  timeoutSecs: number;
  reason?: string;
  message?: string;
}

const knownReasons = new Set([
  'empty_path', 'path_outside_hooks', 'path_not_absolute', 'not_found', 'not_a_file', 'invalid_path',
  'stdin_too_large', 'invalid_json', 'spawn_failed', 'wait_failed', 'timeout',
]);

export function resultKind(r: TryResult): string {
  if (r.ok) return 'ok';
  if (r.timedOut) return 'timeout';
  if (r.reason && knownReasons.has(r.reason)) return r.reason;
  if (r.refused) return 'refused';
  if (typeof r.exitCode === 'number' && r.exitCode !== 0) return 'exit_nonzero';
  return 'other';
}

export function camelKind(kind: string): string {
  const special: Record<string, string> = { path_outside_hooks: 'pathOutside', not_a_file: 'notAFile' };
  return special[kind] ?? kind.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

export type Summary = { key: string; values?: Record<string, string | number>; tail: string };

// The summary line's parts: a text key with its values and the rest.
export function summaryOf(r: TryResult): Summary {
  if (r.refused) return { key: 'ext.hooks.try.summaryRefused', tail: `${r.reason ? ` (${r.reason})` : ''}${r.message ? ` — ${r.message.slice(0, 120)}` : ''}` };
  if (r.timedOut) return { key: 'ext.hooks.try.summaryTimedOut', tail: ` after ${r.timeoutSecs}s` };
  if (r.ok) return { key: 'ext.hooks.try.summaryOk', tail: ` · ${r.durationMs} ms` };
  return { key: 'ext.hooks.try.summaryFail', values: { code: typeof r.exitCode === 'number' ? r.exitCode : '?' }, tail: ` · ${r.durationMs} ms` };
}

export function outputOf(r: TryResult): string {
  const both = r.stdout && r.stderr ? `${r.stdout}\n--- stderr ---\n${r.stderr}` : r.stdout || r.stderr;
  return both.slice(0, 4000);
}
