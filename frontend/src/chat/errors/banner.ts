// The error banner above the timeline: built from the viewed session's last error, else from
// the local error line.
import type { Translator } from '../../texts';
import { authKinds, classifyError, cleanErrorText, deckOf, isKnownCode, textKeyOf, type ErrorAction, type ErrorKind, type ProviderRoute } from './classify';
import { leadingKnownCode } from './summary';

export interface Banner {
  code: string;
  kind: ErrorKind | null;
  problem: string;
  cause: string;
  actions: ErrorAction[];
}

const labelOverrides: Partial<Record<ErrorKind, Partial<Record<ErrorAction, string>>>> = {
  CLI_NOT_FOUND: { open_runtime: 'setCliPath' },
  TURN_TIMEOUT: { reconnect: 'retry' },
};

export function actionLabel(t: Translator, kind: ErrorKind | null, action: ErrorAction): string {
  const key = (kind && labelOverrides[kind]?.[action]) || textKeyOf(action);
  return t(`turnError.action.${key}`);
}

function fromKind(t: Translator, kind: ErrorKind, code: string, summary?: string): Banner {
  const deck = deckOf(kind);
  return {
    code,
    kind,
    problem: t(`turnError.${textKeyOf(kind)}.problem`),
    cause: summary ?? t(`turnError.${textKeyOf(kind)}.cause`),
    actions: [deck.primary, deck.secondary],
  };
}

const timeoutWords = /turn_timeout|timeout|timed out|超时/i;
const disconnectWords = /agent_disconnected|disconnect|中断|rpc channel closed/i;

export function bannerOf(
  lastError: { code?: string | null; message?: string | null } | null | undefined,
  localError: string | null | undefined,
  t: Translator,
  route: ProviderRoute = {},
): Banner | null {
  if (lastError && (lastError.code || lastError.message)) {
    const message = lastError.message ?? '';
    let kind: ErrorKind;
    if (message === 'turn_timeout' || timeoutWords.test(message)) kind = 'TURN_TIMEOUT';
    else if (message === 'agent_disconnected' || disconnectWords.test(message)) kind = 'AGENT_DISCONNECTED';
    else kind = classifyError(lastError.code, message, route);
    return fromKind(t, kind, kind === 'GENERIC' ? (lastError.code ?? 'GENERIC') : kind);
  }
  if (!localError || !localError.trim()) return null;
  const line = cleanErrorText(localError);
  const lead = leadingKnownCode(line) ?? (isKnownCode(line.trim()) ? { code: line.trim(), rest: '' } : null);
  if (lead) {
    const kind = classifyError(lead.code, lead.rest, route);
    return fromKind(t, kind, kind);
  }
  if (timeoutWords.test(line)) return fromKind(t, 'TURN_TIMEOUT', 'TURN_TIMEOUT');
  if (disconnectWords.test(line)) return fromKind(t, 'AGENT_DISCONNECTED', 'AGENT_DISCONNECTED');
  const kind = classifyError(null, line, route);
  const cut = line.length > 200 ? `${line.slice(0, 200)}…` : line;
  if (kind !== 'GENERIC') return fromKind(t, kind, kind, authKinds.includes(kind) ? undefined : cut);
  return { code: '', kind: null, problem: cut, cause: '', actions: ['dismiss'] };
}
