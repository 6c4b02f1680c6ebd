// The reading behind the MCP status dialog: each listed server's class (ok, error, oauth,
// disabled, unknown) from its inspection entry and its doctor status, the filters, the copied
// summary, and the kind of a list or doctor failure.
import { authTone, compatibilityTone, lookupStatus, redactMcpText, type McpServerStatus } from './health';

export interface McpListEntry {
  name: string;
  transport: string | null;
  target: string | null;
  vendor: string | null;
  compatibilityStatus: string | null;
  enabled: boolean;
  fromPlugin?: boolean;
}

export type McpServerClass = 'ok' | 'error' | 'oauth' | 'disabled' | 'unknown';
export const serverClasses: McpServerClass[] = ['ok', 'error', 'oauth', 'disabled', 'unknown'];
export type McpStatusFilter = 'all' | McpServerClass;

const disabledStatuses = ['disabled', 'off', 'inactive', 'disabled_by_user', 'user_disabled', 'skipped'];
const oauthWords = /\b(401|403|unauthorized|unauthorised|token\s+expir|auth(?:entication|orization)?\s+required|invalid\s+token|missing\s+token)\b/i;
const oauthLike =
  /\b(oauth|authorization\s+required|auth(?:entication|orization)?\s+required|AuthorizationRequired|AuthRequired|www[-_]?authenticate|resource_metadata|protected[-_\s]?resource)\b/i;

const looksLikeSignIn = (value: string) => oauthLike.test(value) || oauthWords.test(value);

function classOfTone(tone: string): McpServerClass {
  if (tone === 'ok') return 'ok';
  if (tone === 'warn' || tone === 'error') return 'error';
  if (tone === 'auth_expired' || tone === 'auth_required') return 'oauth';
  return 'unknown';
}

export function serverClassOf(entry: McpListEntry | undefined, status: McpServerStatus | undefined): McpServerClass {
  if (!entry && !status) return 'unknown';
  const compat = (entry?.compatibilityStatus ?? '').trim().toLowerCase();
  if (entry && (entry.enabled === false || disabledStatuses.includes(compat) || (/\bdisabled\b/.test(compat) && !/\benabled\b/.test(compat))))
    return 'disabled';
  if (status) {
    if (status.needsAuthRefresh || status.tone === 'auth_expired' || status.tone === 'auth_required') return 'oauth';
    if (looksLikeSignIn([status.reason ?? '', ...status.issues].join('\n'))) return 'oauth';
    if (status.tone === 'ok') return 'ok';
    if (status.tone === 'warn' || status.tone === 'error') return 'error';
  }
  if (entry) {
    if (looksLikeSignIn(entry.compatibilityStatus ?? '')) return 'oauth';
    const tone = compatibilityTone(entry.compatibilityStatus, entry.transport);
    return tone === 'ok' ? 'ok' : tone === 'warn' || tone === 'error' ? 'error' : 'unknown';
  }
  return classOfTone(status?.tone ?? 'unknown');
}

export interface ClassifiedEntry {
  entry: McpListEntry;
  status: McpServerStatus | undefined;
  cls: McpServerClass;
}

export function classifyEntries(entries: McpListEntry[], statuses: Map<string, McpServerStatus>): ClassifiedEntry[] {
  return entries.map((entry) => {
    const status = lookupStatus(statuses, entry.name.trim());
    return { entry, status, cls: serverClassOf(entry, status) };
  });
}

export function classCounts(list: ClassifiedEntry[]): Record<McpServerClass, number> {
  const counts: Record<McpServerClass, number> = { ok: 0, error: 0, oauth: 0, disabled: 0, unknown: 0 };
  for (const item of list) counts[item.cls] += 1;
  return counts;
}

export function filterEntries(list: ClassifiedEntry[], filter: McpStatusFilter, search: string): ClassifiedEntry[] {
  const q = search.trim().toLowerCase();
  return list.filter(({ entry, status, cls }) => {
    if (filter !== 'all' && cls !== filter) return false;
    if (!q) return true;
    const haystack = [entry.name, entry.transport, entry.target, entry.vendor, entry.compatibilityStatus, cls, status?.reason, status?.tone]
      .filter(Boolean)
      .join(' ')
      .toLowerCase();
    return haystack.includes(q);
  });
}

const cut = (value: string, n: number) => (value.length > n ? value.slice(0, n) : value);

// The text "Copy summary" puts on the clipboard: a header, then one line per shown server.
export function summaryText(shown: ClassifiedEntry[], header: string, classLabel: (cls: McpServerClass) => string): string {
  const lines = [header];
  if (!shown.length) lines.push('(none)');
  for (const { entry, status, cls } of shown) {
    let line = `- ${redactMcpText(entry.name) || '?'} [${classLabel(cls)}]`;
    if (entry.transport) line += ` ${entry.transport}`;
    if (entry.target) line += ` → ${redactMcpText(entry.target)}`;
    const why = status?.reason || entry.compatibilityStatus;
    if (cls !== 'ok' && why) line += ` — ${cut(redactMcpText(why), 160)}`;
    lines.push(line);
  }
  return lines.join('\n');
}

export type McpErrorKind = 'host_only' | 'cli_missing' | 'cli_too_old' | 'timeout' | 'parse' | 'host_error' | 'other';
const softKinds: McpErrorKind[] = ['cli_missing', 'cli_too_old', 'host_only', 'timeout'];

function failureText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    for (const key of ['message', 'error', 'detail']) if (typeof record[key] === 'string') return record[key] as string;
    try {
      return JSON.stringify(value);
    } catch {
      return '';
    }
  }
  return value === null || value === undefined ? '' : String(value);
}

// What kind of failure a list or doctor error is, whether it is a soft one (the rest of the
// application keeps working), and the detail to show.
// `hostText` is the page's own desktop-host text in the shown language.
export function classifyMcpError(value: unknown, hostText?: string): { kind: McpErrorKind; soft: boolean; detail: string } {
  const raw = failureText(value);
  const lower = raw.toLowerCase();
  let kind: McpErrorKind = 'other';
  if ((hostText && raw.trim() === hostText.trim()) || /desktop\s+app|host[_\s-]?only|not\s+available\s+in\s+browser|ext\.mcp\.needdesktophost/.test(lower))
    kind = 'host_only';
  else if (
    /cli[_\s-]?missing|dovu\s+build\s+(cli\s+)?not\s+found|cli\s+not\s+found|command\s+not\s+found|enoent|no\s+such\s+file|not\s+found\s+on\s+path|failed\s+to\s+run\s+dovu/.test(lower) ||
    (lower.includes('not found') && (lower.includes('cli') || lower.includes('dovu')))
  )
    kind = 'cli_missing';
  else if (/cli[_\s-]?too[_\s-]?old|unsupported\s+cli|unknown\s+(flag|option|command).*mcp|unrecognized\s+subcommand.*mcp|requires?\s+cli/.test(lower)) kind = 'cli_too_old';
  else if (/timed?\s*out|timeout/.test(lower)) kind = 'timeout';
  else if (/parse|invalid\s+json|not\s+json|json\s+error/.test(lower)) kind = 'parse';
  else if (/invoke|host\s+error|ipc|pelmor[\s-]?gui/.test(lower) && /fail|error/.test(lower)) kind = 'host_error';
  return { kind, soft: softKinds.includes(kind), detail: cut(redactMcpText(raw), 400) };
}

// The text keys of each kind (mcpModal.doctor.err.<key> and <key>Hint).
export const errorKindKey: Record<McpErrorKind, string> = {
  host_only: 'hostOnly',
  cli_missing: 'cliMissing',
  cli_too_old: 'cliTooOld',
  timeout: 'timeout',
  parse: 'parse',
  host_error: 'hostError',
  other: 'other',
};

// Whether a status's texts carry a sign-in tone at all (for the hint under a row).
export const hasAuthTone = (status: McpServerStatus | undefined) =>
  !!status && (status.tone === 'auth_expired' || status.tone === 'auth_required' || authTone([status.reason ?? '', ...status.issues].join('\n')) !== null);
