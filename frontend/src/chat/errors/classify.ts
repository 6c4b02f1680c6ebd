// Turn errors: the one-line summary shown in an error reply, the classification of a failure
// into a kind, and the deck (problem, cause, two actions) each kind offers.

export const knownCodes = [
  'CLI_NOT_FOUND', 'AUTH_FAILED', 'NETWORK_PROVIDER', 'AGENT_CRASHED', 'QUOTA_EXCEEDED', 'CONNECT_FAILED', 'PROCESS_LIMIT', 'CLI_TOO_OLD', 'SANDBOX_BLOCKED',
] as const;

export type ErrorKind =
  | (typeof knownCodes)[number]
  | 'AUTH_NO_CONTEXT'
  | 'AUTH_API_KEY'
  | 'AUTH_CUSTOM_PROVIDER'
  | 'TURN_TIMEOUT'
  | 'AGENT_DISCONNECTED'
  | 'STREAM_STALL'
  | 'WORKSPACE_UNTRUSTED'
  | 'PROJECT_MISSING'
  | 'PERMISSION_DENIED'
  | 'MCP_AUTH_FAILED'
  | 'OAUTH_EXPIRED'
  | 'GENERIC';

export type ErrorAction =
  | 'open_doctor' | 'open_runtime' | 'open_account' | 'open_providers' | 'reconnect' | 'open_network' | 'dismiss' | 'upgrade_cli'
  | 'keep_waiting' | 'cancel_turn' | 'trust_project' | 'relocate_project' | 'add_project' | 'open_permissions' | 'open_mcp' | 'open_extensions';

export interface ErrorDeck {
  kind: ErrorKind;
  primary: ErrorAction;
  secondary: ErrorAction;
}

// The two actions of each kind; the texts are looked up as "turnError.<kind>.problem" and
// ".cause", the action labels as "turnError.action.<action>".
export const decks: Readonly<Record<ErrorKind, readonly [ErrorAction, ErrorAction]>> = {
  CLI_NOT_FOUND: ['open_doctor', 'open_runtime'],
  AUTH_FAILED: ['open_account', 'open_providers'],
  AUTH_NO_CONTEXT: ['open_account', 'reconnect'],
  AUTH_API_KEY: ['open_providers', 'open_account'],
  AUTH_CUSTOM_PROVIDER: ['open_providers', 'open_account'],
  NETWORK_PROVIDER: ['reconnect', 'open_network'],
  AGENT_CRASHED: ['reconnect', 'open_doctor'],
  QUOTA_EXCEEDED: ['open_account', 'dismiss'],
  CONNECT_FAILED: ['reconnect', 'open_doctor'],
  PROCESS_LIMIT: ['open_runtime', 'dismiss'],
  CLI_TOO_OLD: ['upgrade_cli', 'open_doctor'],
  SANDBOX_BLOCKED: ['open_runtime', 'open_doctor'],
  TURN_TIMEOUT: ['reconnect', 'dismiss'],
  AGENT_DISCONNECTED: ['reconnect', 'open_doctor'],
  STREAM_STALL: ['keep_waiting', 'cancel_turn'],
  WORKSPACE_UNTRUSTED: ['trust_project', 'dismiss'],
  PROJECT_MISSING: ['relocate_project', 'add_project'],
  PERMISSION_DENIED: ['open_permissions', 'dismiss'],
  MCP_AUTH_FAILED: ['open_mcp', 'open_extensions'],
  OAUTH_EXPIRED: ['open_mcp', 'open_account'],
  GENERIC: ['dismiss', 'open_doctor'],
};

export function deckOf(kind: ErrorKind): ErrorDeck {
  const [primary, secondary] = decks[kind];
  return { kind, primary, secondary };
}

export function isKnownCode(code: string | null | undefined): code is (typeof knownCodes)[number] {
  return !!code && (knownCodes as readonly string[]).includes(code);
}

export const authKinds: readonly ErrorKind[] = ['AUTH_FAILED', 'AUTH_NO_CONTEXT', 'AUTH_API_KEY', 'AUTH_CUSTOM_PROVIDER'];

// The provider route the session runs on, as far as classification cares.
export interface ProviderRoute {
  custom?: boolean;
  authKind?: string | null;
}

const ansi = /\u001b\[[0-9;]*[A-Za-z]/g;

export function cleanErrorText(text: string): string {
  let t = text.replace(ansi, '');
  const at = t.toLowerCase().indexOf('stderr:');
  if (at >= 0) t = t.slice(0, at);
  return t.trim();
}

export function isTimeoutText(message: string, text: string): boolean {
  const l = text.toLowerCase();
  return message === 'turn_timeout' || /rpc timeout[\s\S]*session\/prompt/.test(l) || /\bafter\s+\d+(?:\.\d+)?\s*s\b/.test(l);
}

export function isDisconnectText(message: string, text: string): boolean {
  const l = text.toLowerCase();
  return message === 'agent_disconnected' || l.includes('rpc channel closed') || l.includes('transport channel closed');
}

const has = (l: string, words: readonly string[]) => words.some((w) => l.includes(w));

function sandbox(l: string): boolean {
  return (
    has(l, ['bwrap', 'setting up uid map', 'apparmor_restrict_unprivileged_userns', 'unprivileged user namespace']) ||
    (l.includes('uid map') && has(l, ['permission denied', 'operation not permitted'])) ||
    (l.includes('user namespace') && has(l, ['denied', 'not permitted', 'restricted']))
  );
}

const apiKeyWords = /(wrong|invalid|incorrect|missing|bad)\s+(api[\s_-]?key|key)|api[\s_-]?key\s+(is\s+)?(wrong|invalid|incorrect|missing)|no\s+api[\s_-]?key/;

function refineAuth(l: string, route: ProviderRoute): ErrorKind {
  if (l.includes('no auth context') || route.authKind === 'none') return 'AUTH_NO_CONTEXT';
  if (apiKeyWords.test(l)) return route.custom ? 'AUTH_CUSTOM_PROVIDER' : 'AUTH_API_KEY';
  return route.custom ? 'AUTH_CUSTOM_PROVIDER' : 'AUTH_FAILED';
}

function classifyText(l: string): ErrorKind {
  if (sandbox(l)) return 'SANDBOX_BLOCKED';
  if (has(l, ['workspace_untrusted', 'trust project', 'project not trusted', 'untrusted project', 'workspace untrusted', '请先信任', '請先信任']))
    return 'WORKSPACE_UNTRUSTED';
  if (
    has(l, ['project_missing', 'path missing', 'folder missing', 'is missing or not a directory', 'select a project', 'add and select a project', 'no project', 'project missing',
      '请先选择', '請先選擇', '文件夹已丢失', '資料夾已遺失', '資料夾遺失', '不是目录', '不是目錄', '重新定位']) ||
    /folder for .* missing/.test(l)
  )
    return 'PROJECT_MISSING';
  const mcpish = has(l, ['mcp', 'oauth']);
  if (l.includes('oauth_expired') || (mcpish && has(l, ['expired', 'expiry', 'no longer valid', 'invalid_grant', 'token expired']))) return 'OAUTH_EXPIRED';
  if (
    has(l, ['mcp_auth_failed', 'mcp auth', 'oauth failed', 'oauth error', 'authorization failed', 'authorization required', 'auth required', 'resource_metadata']) ||
    (l.includes('mcp') && has(l, ['auth', 'unauthorized', '401', 'login']))
  )
    return 'MCP_AUTH_FAILED';
  if (
    has(l, ['permission_denied', 'permission denied', 'eacces', 'operation not permitted', 'user rejected', 'user denied', 'tool denied', 'tool call denied', 'rejected by user',
      'unknown permission option', 'permission_rejected', 'failed to request permission', '权限被拒绝', '權限被拒絕', '无权访问', '無權存取'])
  )
    return 'PERMISSION_DENIED';
  if (has(l, ['cli_not_found', 'command not found', 'no such file', 'not found in path', 'pelmor not found', 'cli not found']) || (l.includes('executable') && l.includes('not')))
    return 'CLI_NOT_FOUND';
  if (
    has(l, ['auth_failed', 'unauthorized', '401', 'invalid or expired credentials', 'bad-credentials', 'bad credentials', 'no auth context', 'not logged in', 'authentication',
      'login required']) ||
    /api[\s_-]?key/.test(l)
  )
    return 'AUTH_FAILED';
  if (has(l, ['quota', 'rate limit', '429', 'insufficient'])) return 'QUOTA_EXCEEDED';
  if (has(l, ['network_provider', 'timed out', 'timeout', 'econnrefused', 'enotfound', 'dns', 'proxy', '502', '503', 'provider', 'fetch failed'])) return 'NETWORK_PROVIDER';
  if (has(l, ['process_limit', 'too many agent', 'concurrent agent'])) return 'PROCESS_LIMIT';
  if (has(l, ['connect_failed', 'failed to connect', 'attach failed'])) return 'CONNECT_FAILED';
  if (has(l, ['agent_crashed', 'exited', 'panic', 'segfault', 'broken pipe', 'protocol error'])) return 'AGENT_CRASHED';
  return 'GENERIC';
}

// Classifies a failure from its code, its message and the active provider route.
export function classifyError(code: string | null | undefined, message: string | null | undefined, route: ProviderRoute = {}): ErrorKind {
  const msg = message ?? '';
  const text = cleanErrorText(`${code ?? ''} ${msg}`);
  const l = text.toLowerCase();
  if (code === 'SANDBOX_BLOCKED' || sandbox(l)) return 'SANDBOX_BLOCKED';
  if (isTimeoutText(msg, text)) return 'TURN_TIMEOUT';
  if (isDisconnectText(msg, text)) return 'AGENT_DISCONNECTED';
  if (isKnownCode(code)) return code === 'AUTH_FAILED' ? refineAuth(l, route) : code;
  const kind = classifyText(l);
  return kind === 'AUTH_FAILED' ? refineAuth(l, route) : kind;
}

// "AUTH_NO_CONTEXT" → "authNoContext": the form text keys take.
export function textKeyOf(code: string): string {
  const [first, ...rest] = code.toLowerCase().split('_');
  return first + rest.map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('');
}
