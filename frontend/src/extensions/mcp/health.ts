// Reading an MCP doctor report into per-server health, and the sign-in action a server needs:
// the tone of its texts (auth expired, auth required, error, warning, ok), the reason, and the
// authorization URLs found in its texts, cleaned of anything secret.

export type McpTone = 'ok' | 'warn' | 'error' | 'auth_expired' | 'auth_required' | 'unknown';

export interface McpServerStatus {
  name: string;
  tone: McpTone;
  reason: string | null;
  needsAuthRefresh: boolean;
  issues: string[];
  healthy: boolean | null;
}

export interface McpAuthAction {
  kind: 'authorize' | 'retry';
  authUrls: string[];
  preferredUrl: string | null;
  server: string;
  isRetry: boolean;
}

type Loose = Record<string, unknown>;

const expiredPattern = /\b(expired|token\s+expir|credential[s]?\s+expir|session\s+expir|auth(?:entication)?\s+expir)/i;
const requiredPattern =
  /\b(unauthorized|unauthorised|401|403|auth(?:entication|orization)?\s+required|oauth\s+authorization\s+required|AuthorizationRequired|AuthRequired|not\s+authenticated|login\s+required|re[- ]?auth|invalid\s+token|missing\s+token|access\s+denied|forbidden)\b/i;
const authWord = /\b(token|auth(?:entication|orization)?|credential[s]?|bearer|oauth|api[_-]?key)\b/i;
const errorWord = /\b(error|fail(?:ed|ure)?|crash|unreachable|refused|econnrefused|enotfound|fatal)\b/i;
const denialWord = /\b(invalid|missing|denied|reject)/i;
const warnWord = /\b(warn|warning|degraded|slow|timeout|timed out|retry)\b/i;
const oauthFailure =
  /\b(oauth\s+(failed|error|denied)|authorization\s+(failed|denied)|invalid_token|invalid_grant|access_token\s+(missing|invalid|expired)|refresh_token\s+(missing|invalid|expired))\b/i;
const looksOauthPattern =
  /\b(oauth|authorization\s+required|auth(?:entication|orization)?\s+required|AuthorizationRequired|AuthRequired|www[-_]?authenticate|resource_metadata|protected[-_\s]?resource)\b/i;

// Masks what looks like a secret in a text that is shown, logged or copied.
export function redactMcpText(text: string): string {
  return text
    .replace(/\b([A-Z0-9_]*(?:TOKEN|SECRET|KEY|PASSWORD|PASS|AUTH|CREDENTIAL)[A-Z0-9_]*)=(\S+)/g, '$1=[REDACTED]')
    .replace(/\b(?:sk-|sk_|pk-|ghp_|gho_|ghs_|github_pat_|xox[bap]-|AIza)[A-Za-z0-9._-]{8,}/g, '[REDACTED]')
    .replace(/\bBearer\s+[A-Za-z0-9._~+/=-]+/gi, '[REDACTED]');
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

export function authTone(value: string): 'auth_expired' | 'auth_required' | null {
  if (expiredPattern.test(value)) return 'auth_expired';
  if (requiredPattern.test(value)) return 'auth_required';
  if (authWord.test(value) && (errorWord.test(value) || denialWord.test(value))) return 'auth_required';
  return null;
}

export function toneOf(texts: string[], healthy: boolean | null): McpTone {
  const joined = texts.join('\n');
  const auth = authTone(joined);
  if (auth) return auth;
  if (healthy === true) return warnWord.test(joined) ? 'warn' : 'ok';
  if (healthy === false) return 'error';
  if (errorWord.test(joined)) return 'error';
  if (warnWord.test(joined)) return 'warn';
  return 'unknown';
}

function healthOf(server: Loose): boolean | null {
  if (typeof server.healthy === 'boolean') return server.healthy;
  const status = text(server.status).toLowerCase();
  if (['ok', 'healthy', 'pass', 'passed', 'up'].includes(status)) return true;
  if (['error', 'fail', 'failed', 'unhealthy', 'down', 'bad'].includes(status)) return false;
  return null;
}

function issueText(issue: unknown): string {
  if (typeof issue === 'string') return issue;
  if (issue && typeof issue === 'object') {
    const record = issue as Loose;
    return [record.message, record.detail, record.summary].map(text).filter(Boolean).join(' — ');
  }
  return text(issue);
}

function reasonFor(tone: McpTone): string | null {
  if (tone === 'auth_expired') return 'Auth expired';
  if (tone === 'auth_required') return 'Auth required';
  if (tone === 'error') return 'Unhealthy';
  if (tone === 'warn') return 'Warning';
  return null;
}

const unique = (items: string[]) => [...new Set(items.filter(Boolean))];

// One status per server of a doctor report, by name.
export function serverStatusMap(report: unknown): Map<string, McpServerStatus> {
  const out = new Map<string, McpServerStatus>();
  if (!report || typeof report !== 'object') return out;
  const r = report as Loose;
  const servers = Array.isArray(r.servers) ? (r.servers as Loose[]) : [];
  const names = servers.map((s) => text(s?.name)).filter(Boolean);
  const grouped = new Map<string, string[]>();
  for (const issue of Array.isArray(r.issues) ? r.issues : []) {
    const record = issue && typeof issue === 'object' ? (issue as Loose) : {};
    const body = redactMcpText(issueText(issue));
    const own = text(record.serverName) || text(record.server) || text(record.name);
    const server = own || names.find((n) => body.toLowerCase().includes(n.toLowerCase())) || '';
    grouped.set(server, [...(grouped.get(server) ?? []), body]);
  }
  const groupedFor = (name: string) =>
    [...grouped.entries()].filter(([key]) => key.toLowerCase() === name.toLowerCase()).flatMap(([, list]) => list);
  for (const server of servers) {
    const name = text(server?.name).trim();
    if (!name) continue;
    const checks = Array.isArray(server.checks) ? (server.checks as Loose[]) : [];
    const ownIssues = (Array.isArray(server.issues) ? server.issues : []).map((i) => redactMcpText(issueText(i)));
    const texts = [
      text(server.status),
      text(server.error),
      text(server.message),
      ...checks.flatMap((c) => [text(c?.label), text(c?.detail), text(c?.hint), text(c?.message)]),
      ...ownIssues,
      ...groupedFor(name),
    ].filter(Boolean);
    const healthy = healthOf(server);
    const tone = toneOf(texts, healthy);
    const failed = checks
      .filter((c) => c?.passed === false)
      .map((c) => [text(c.label), text(c.detail), text(c.hint), text(c.message)].filter(Boolean).join(' — '));
    const issues = unique([...failed, ...ownIssues, text(server.error), ...groupedFor(name)].map(redactMcpText)).slice(0, 12);
    out.set(name, {
      name,
      tone,
      reason: (issues[0] ?? reasonFor(tone))?.slice(0, 240) ?? null,
      needsAuthRefresh: tone === 'auth_expired' || tone === 'auth_required',
      issues,
      healthy,
    });
  }
  for (const [name, list] of grouped) {
    if (!name || [...out.keys()].some((k) => k.toLowerCase() === name.toLowerCase())) continue;
    const tone = toneOf(list, false);
    out.set(name, { name, tone, reason: list[0]?.slice(0, 240) ?? reasonFor(tone), needsAuthRefresh: tone.startsWith('auth'), issues: unique(list).slice(0, 12), healthy: false });
  }
  if (out.size === 1) {
    const only = [...out.values()][0];
    const summary = [typeof r.summary === 'string' ? r.summary : '', text(r.message), text(r.error), text(r.rawText)].join('\n');
    const tone = authTone(summary);
    if (tone && only.tone !== tone) {
      only.tone = tone;
      only.needsAuthRefresh = true;
      only.reason = only.reason && only.healthy !== true ? only.reason : reasonFor(tone);
    }
  }
  return out;
}

export function lookupStatus(map: Map<string, McpServerStatus>, name: string): McpServerStatus | undefined {
  return map.get(name) ?? [...map.values()].find((s) => s.name.toLowerCase() === name.toLowerCase());
}

const secretParams = new Set(['access_token', 'refresh_token', 'id_token', 'token', 'client_secret', 'code', 'password', 'secret', 'api_key', 'apikey', 'authorization', 'bearer']);

// A URL fit to show and open: http(s), short, no control characters, no user part, no secret
// query parameters or fragment, no token in the path. Null when it cannot be made safe.
export function sanitizeAuthUrl(raw: string): string | null {
  const trimmed = raw.trim().replace(/[.,;:!?)]+$/, '');
  if (!/^https?:\/\//i.test(trimmed) || trimmed.length > 2048 || /[\u0000-\u001f\u007f]/.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.username || url.password) return null;
  if (/eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/.test(url.pathname) || /\/(sk-|ghp_|github_pat_|pel_)[A-Za-z0-9_-]{8,}/.test(url.pathname)) return null;
  for (const key of [...url.searchParams.keys()]) if (secretParams.has(key.toLowerCase())) url.searchParams.delete(key);
  if (/(access_token|refresh_token|id_token|client_secret)=/i.test(url.hash)) url.hash = '';
  return url.toString();
}

function urlScore(url: string): number {
  const lower = url.toLowerCase();
  let score = 0;
  if (/\/authorize\b|\/oauth\/authorize|response_type=/.test(lower)) score += 100;
  if (/\/login\b|\/signin\b|\/sign-in\b/.test(lower)) score += 80;
  if (/oauth|openid|auth\./.test(lower)) score += 50;
  if (/well-known\/oauth|resource_metadata|protected-resource/.test(lower)) score += 40;
  if (/well-known/.test(lower)) score += 10;
  if (lower.startsWith('https://')) score += 5;
  return score;
}

export function authUrlsOf(value: string): string[] {
  const found = value.match(/https?:\/\/[^\s"'<>]+/gi) ?? [];
  const kept = unique(found.map((u) => sanitizeAuthUrl(u) ?? '')).filter(
    (u) => urlScore(u) >= 10 || /oauth|authorize|login|signin|auth|token|well-known/i.test(u),
  );
  return kept.sort((a, b) => urlScore(b) - urlScore(a)).slice(0, 8);
}

function looksOauth(value: string): boolean {
  return looksOauthPattern.test(value) || oauthFailure.test(value) || (/oauth/i.test(value) && authTone(value) !== null);
}

// The sign-in a text asks for, given the tone it was read with: retry for expired credentials
// or a failed OAuth, authorize for one that requires it; null when it asks for none.
function actionFromText(tone: McpTone, body: string, server: string): McpAuthAction | null {
  let kind: 'authorize' | 'retry' | null = null;
  const expiry = expiredPattern.test(body);
  if ((tone === 'auth_expired' || expiry || oauthFailure.test(body)) && (looksOauth(body) || tone === 'auth_expired' || authTone(body) === 'auth_expired' || oauthFailure.test(body)))
    kind = 'retry';
  else if (tone === 'auth_required' || looksOauth(body)) kind = expiry ? 'retry' : 'authorize';
  else {
    const own = authTone(body);
    kind = own === 'auth_expired' ? 'retry' : own === 'auth_required' ? 'authorize' : null;
  }
  if (!kind) return null;
  const authUrls = authUrlsOf(body);
  return { kind, authUrls, preferredUrl: authUrls[0] ?? null, server, isRetry: kind === 'retry' };
}

// The sign-in a status asks for; null when the server needs none.
export function authActionOf(status: McpServerStatus | undefined, server: string): McpAuthAction | null {
  if (!status || (!status.needsAuthRefresh && !authTone([status.reason ?? '', ...status.issues].join('\n')))) return null;
  return actionFromText(status.tone, [status.reason ?? '', ...status.issues].join('\n'), server);
}

// ---- Findings: every check, issue, error and message of a doctor report, one row each ----

export type McpFindingLevel = 'ok' | 'warn' | 'fail';

export interface McpFinding {
  id: string;
  level: McpFindingLevel;
  title: string;
  detail: string;
  server: string | null;
}

// Lower case; every run of other characters than a-z, 0-9, ".", "_", "-" becomes one "-".
export function findingSlug(value: string): string {
  return value
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48);
}

const okLevels = ['ok', 'pass', 'passed', 'healthy', 'info', 'note'];
const warnLevels = ['warn', 'warning', 'degraded', 'recommend', 'recommendation'];
const failLevels = ['fail', 'failed', 'error', 'critical', 'issue', 'unhealthy', 'bad'];

function levelOf(named: string, body: string): McpFindingLevel {
  const value = named.trim().toLowerCase();
  if (okLevels.includes(value)) return 'ok';
  if (warnLevels.includes(value)) return 'warn';
  if (failLevels.includes(value)) return 'fail';
  return authTone(body) || errorWord.test(body) ? 'fail' : 'warn';
}

const clip = (value: string, n: number) => (value.length > n ? value.slice(0, n) : value);

// The findings of a report; for one server only its own (unscoped ones are kept only when no
// server is chosen).
export function doctorFindings(report: unknown, server?: string | null): McpFinding[] {
  const found: McpFinding[] = [];
  if (!report || typeof report !== 'object') return found;
  const r = report as Loose;
  const seen = new Set<string>();
  const add = (id: string, level: McpFindingLevel, title: string, detail: string, owner: string | null) => {
    const finding = { id, level, title: clip(redactMcpText(title), 200), detail: clip(redactMcpText(detail), 600), server: owner };
    const key = `${finding.id}\u0000${finding.title}\u0000${finding.server ?? ''}`;
    if (seen.has(key)) return;
    seen.add(key);
    found.push(finding);
  };
  const issueParts = (issue: unknown) => {
    const record = issue && typeof issue === 'object' ? (issue as Loose) : null;
    const body = issueText(issue);
    const title = record ? text(record.summary) || text(record.message) || body : body;
    return { record, body, title: clip(title, 120), detail: record ? text(record.detail) || body : body };
  };
  const servers = Array.isArray(r.servers) ? (r.servers as Loose[]) : [];
  servers.forEach((entry, at) => {
    if (!entry || typeof entry !== 'object') return;
    const name = text(entry.name).trim() || null;
    const slug = findingSlug(name ?? '') || `server-${at}`;
    const checks = Array.isArray(entry.checks) ? (entry.checks as Loose[]) : [];
    const issues = Array.isArray(entry.issues) ? entry.issues : [];
    checks.forEach((check, i) => {
      const label = text(check?.label);
      const level: McpFindingLevel = check?.passed === true ? 'ok' : check?.passed === false ? 'fail' : 'warn';
      const detail = [text(check?.detail), text(check?.hint), text(check?.message)].filter(Boolean).join(' — ');
      add(`${slug}.check.${i}.${findingSlug(label) || i}`, level, label || `check-${i + 1}`, detail, name);
    });
    issues.forEach((issue, i) => {
      const { record, body, title, detail } = issueParts(issue);
      add(`${slug}.issue.${i}`, levelOf(text(record?.level) || text(record?.status), body), title, detail, name);
    });
    const error = text(entry.error);
    const message = text(entry.message);
    const healthy = healthOf(entry);
    if (error) add(`${slug}.error`, 'fail', 'Server error', error, name);
    else if (message && !checks.length && !issues.length) {
      const level: McpFindingLevel = healthy === true ? 'ok' : healthy === false ? 'fail' : levelOf('', message);
      add(`${slug}.message`, level, clip(message, 120), message, name);
    } else if (healthy === true && !checks.length && !issues.length) add(`${slug}.healthy`, 'ok', 'Healthy', '', name);
  });
  (Array.isArray(r.issues) ? r.issues : []).forEach((issue, i) => {
    const { record, body, title, detail } = issueParts(issue);
    const owner = (record ? text(record.serverName) || text(record.server) || text(record.name) : '').trim() || null;
    add(`issue.${i}.${findingSlug(owner ?? body)}`, levelOf(text(record?.level) || text(record?.status), body), title, detail, owner);
  });
  if (!found.length && text(r.rawText).trim()) add('raw', 'fail', 'Doctor output', text(r.rawText), null);
  if (!server) return found;
  const wanted = server.trim().toLowerCase();
  return found.filter((f) => f.server !== null && f.server.toLowerCase() === wanted);
}

export function findingCounts(findings: McpFinding[]): { ok: number; warn: number; fail: number; total: number } {
  const ok = findings.filter((f) => f.level === 'ok').length;
  const warn = findings.filter((f) => f.level === 'warn').length;
  return { ok, warn, fail: findings.length - ok - warn, total: findings.length };
}

export function searchFindings(findings: McpFinding[], query: string): McpFinding[] {
  const q = query.trim().toLowerCase();
  if (!q) return findings;
  return findings.filter((f) => [f.title, f.detail, f.server ?? '', f.id].some((v) => v.toLowerCase().includes(q)));
}

// The sign-in a finding asks for: only a finding that is not ok asks for one.
export function findingAuthAction(finding: McpFinding, server = finding.server ?? ''): McpAuthAction | null {
  if (finding.level === 'ok') return null;
  const body = [finding.title, finding.detail].filter(Boolean).join('\n');
  return actionFromText(authTone(body) ?? 'unknown', body, server);
}

// A server listed by inspection, read for its compatibility.
export function compatibilityTone(status: string | null | undefined, transport: string | null | undefined): McpTone {
  const value = (status ?? '').trim().toLowerCase();
  if (value) {
    if (['ok', 'healthy', 'compatible', 'pass', 'passed', 'up', 'supported', 'ready', 'good', 'success', 'available'].includes(value)) return 'ok';
    if (['warn', 'warning', 'degraded', 'partial', 'slow', 'limited'].includes(value)) return 'warn';
    if (['error', 'fail', 'failed', 'unhealthy', 'down', 'bad', 'incompatible', 'broken', 'unsupported', 'disabled', 'offline', 'unreachable'].includes(value)) return 'error';
    const tone = toneOf([value], null);
    return tone.startsWith('auth') ? 'error' : tone;
  }
  if (transport) {
    const tone = toneOf([transport], null);
    return tone.startsWith('auth') ? 'error' : tone;
  }
  return 'unknown';
}

export const toneBadge: Record<McpTone, string> = { ok: 'ok', warn: 'warn', error: 'fail', auth_expired: 'auth', auth_required: 'auth', unknown: 'muted' };
export const toneTextKey: Record<McpTone, string> = {
  ok: 'ext.mcp.status.ok',
  warn: 'ext.mcp.status.warn',
  error: 'ext.mcp.status.error',
  auth_expired: 'ext.mcp.status.authExpired',
  auth_required: 'ext.mcp.status.authRequired',
  unknown: 'ext.mcp.status.unknown',
};

// Environment lines of the add form: KEY=value per line, "#" comments, quotes stripped.
export function parseEnvLines(value: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const line of value.split(/\r?\n/)) {
    if (!line.trim() || line.trim().startsWith('#')) continue;
    const at = line.indexOf('=');
    if (at < 1) continue;
    const key = line.slice(0, at).trim();
    let v = line.slice(at + 1).trim();
    if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v.endsWith(v[0])) v = v.slice(1, -1);
    if (key) env[key] = v;
  }
  return env;
}
