// The one text an error reply shows for a failed turn.
import type { Translator } from '../../texts';
import { authKinds, classifyError, decks, cleanErrorText, isDisconnectText, isKnownCode, isTimeoutText, textKeyOf, type ErrorKind, type ProviderRoute } from './classify';

export interface TurnErrorInput {
  code?: string | null;
  message?: string | null;
  content?: string | null;
}

export function deckText(t: Translator, kind: ErrorKind): string {
  return `${t(`turnError.${textKeyOf(kind)}.problem`)} ${t(`turnError.${textKeyOf(kind)}.cause`, { seconds: '' })}`.trim();
}

const leadingCode = /^\s*(?:\*\*([A-Z_]+)\*\*\s*\n|([A-Z_]+)(?::\s+|\s+))([\s\S]*)$/;

// A code at the start of a text ("**AUTH_FAILED**\n…", "AUTH_FAILED: …"), when it is one
// the page knows.
export function leadingKnownCode(text: string): { code: string; rest: string } | null {
  const m = leadingCode.exec(text);
  const code = m ? (m[1] ?? m[2]) : null;
  if (!m || !isKnownCode(code)) return null;
  return { code: code!, rest: m[3] };
}

const dropped = /stream disconnected|stream closed before|before response\.completed|connection reset|broken pipe/i;
const summaryKinds: readonly ErrorKind[] = [...authKinds, 'PERMISSION_DENIED', 'MCP_AUTH_FAILED', 'OAUTH_EXPIRED', 'WORKSPACE_UNTRUSTED', 'PROJECT_MISSING', 'SANDBOX_BLOCKED'];
const codeKinds: readonly ErrorKind[] = ['CONNECT_FAILED', 'QUOTA_EXCEEDED', 'CLI_NOT_FOUND', 'NETWORK_PROVIDER', 'AGENT_CRASHED', 'PROCESS_LIMIT', 'CLI_TOO_OLD'];
const internals = /connection refused|worker quit|hyper::|reqwest|h2::|tokio|error sending request|client error \(/i;

function wordsKind(l: string): ErrorKind | 'AUTH' | null {
  if (/could not connect the agent|edit aborted|no active session|acp client missing|connect failed/.test(l)) return 'CONNECT_FAILED';
  if (/quota|rate limit|429|insufficient credit|usage limit|out of credits/.test(l)) return 'QUOTA_EXCEEDED';
  if (/not logged|unauthor|401|auth failed|access denied|failed to generate authentication/.test(l)) return 'AUTH';
  if (/cli not found|command not found|dovu.*not found/.test(l)) return 'CLI_NOT_FOUND';
  if (/stream disconnected|stream closed|\b5\d\d\b|503|timeout|dns|provider retries|network/.test(l)) return 'NETWORK_PROVIDER';
  return null;
}

export function firstPlainLine(text: string): string | null {
  const line = text
    .split('\n')
    .map((l) => l.trim())
    .find((l) => l !== '' && !internals.test(l));
  if (!line) return null;
  return line.length > 200 ? `${line.slice(0, 200)}…` : line;
}

const allKinds = Object.keys(decks) as ErrorKind[];

// A text that already is a summary (an error reply made live, shown again) stays as it is.
function isSummaryText(text: string, t: Translator): boolean {
  const trimmed = text.trim();
  if (trimmed === t('turnError.connectionDropped') || trimmed === t('turnError.requestFailed')) return true;
  return allKinds.some((k) => trimmed === deckText(t, k));
}

export function errorSummary(e: TurnErrorInput, t: Translator, route: ProviderRoute = {}): string {
  if (!e.code && !e.message && e.content && isSummaryText(e.content, t)) return e.content.trim();
  let code: string | null = isKnownCode(e.code) ? e.code : null;
  let body = e.content ?? '';
  const lead = leadingKnownCode(body);
  if (!code && lead) {
    code = lead.code;
    body = lead.rest;
  }
  const message = e.message ?? '';
  const text = cleanErrorText([body, message, e.code && !isKnownCode(e.code) ? e.code : ''].filter(Boolean).join('\n'));
  const l = text.toLowerCase();
  if (isTimeoutText(message, text)) return deckText(t, 'TURN_TIMEOUT');
  if (isDisconnectText(message, text)) return deckText(t, 'AGENT_DISCONNECTED');
  if (dropped.test(text)) return t('turnError.connectionDropped');
  const kind = classifyError(code, text, route);
  if (summaryKinds.includes(kind)) return deckText(t, kind);
  if (!code) {
    if (codeKinds.includes(kind)) return deckText(t, kind);
    const w = wordsKind(l);
    if (w === 'AUTH') return deckText(t, classifyError('AUTH_FAILED', text, route));
    if (w) return deckText(t, w);
  } else return deckText(t, code === 'AUTH_FAILED' ? classifyError('AUTH_FAILED', text, route) : (code as ErrorKind));
  return firstPlainLine(text) ?? t('turnError.requestFailed');
}
