// The set-up wizard without React: what a failure means to the user, how full the progress bar
// is, which mirror is speaking, and how far an installed tool can be trusted.

export type ErrorKind =
  | 'cli_missing'
  | 'cli_too_old'
  | 'checksum_missing'
  | 'checksum_mismatch'
  | 'network'
  | 'mirror'
  | 'download'
  | 'unsupported_platform'
  | 'binary_invalid'
  | 'permission'
  | 'probe_failed'
  | 'account'
  | 'cancelled'
  | 'other';

export type Tone = 'muted' | 'warn' | 'err';

export interface SetupError {
  kind: ErrorKind;
  tone: Tone;
  titleKey: string;
  hintKey: string | null;
  offerUnverifiedInstall: boolean;
  detail: string;
  silent: boolean;
}

export type TrustGrade = 'verified' | 'missing_sidecar' | 'mismatch' | 'unverified_allowed' | 'unknown';

const titles: Record<ErrorKind, [string, string | null]> = {
  cli_missing: ['setup.error.cliMissing', 'setup.manualHint'],
  cli_too_old: ['setup.error.cliTooOld', 'setup.error.cliTooOldHint'],
  checksum_missing: ['setup.error.checksumMissing', 'setup.checksumMissingHint'],
  checksum_mismatch: ['setup.error.checksumMismatch', 'setup.error.checksumMismatchHint'],
  network: ['setup.error.network', 'setup.networkHint'],
  mirror: ['setup.error.mirror', 'setup.networkHint'],
  download: ['setup.error.download', 'setup.networkHint'],
  unsupported_platform: ['setup.error.unsupportedPlatform', 'setup.error.unsupportedPlatformHint'],
  binary_invalid: ['setup.error.binaryInvalid', 'setup.error.binaryInvalidHint'],
  permission: ['setup.error.permission', 'setup.error.permissionHint'],
  probe_failed: ['setup.error.probeFailed', 'setup.error.probeFailedHint'],
  account: ['setup.error.account', 'setup.error.accountHint'],
  cancelled: ['setup.error.cancelled', null],
  other: ['setup.error', 'setup.networkHint'],
};

const codes: Record<string, ErrorKind> = {
  cli_missing: 'cli_missing',
  'cli-missing': 'cli_missing',
  cli_too_old: 'cli_too_old',
  'cli-too-old': 'cli_too_old',
  checksum_missing: 'checksum_missing',
  'checksum-missing': 'checksum_missing',
  checksum_mismatch: 'checksum_mismatch',
  'checksum-mismatch': 'checksum_mismatch',
  cancelled: 'cancelled',
  cancel: 'cancelled',
  network: 'network',
  timeout: 'network',
  permission: 'permission',
  eacces: 'permission',
};

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));
const networkWords = ['timeout', 'timed out', 'network', 'connection', 'dns', 'econn', 'enotfound', 'offline'];

// The kind a lower-cased failure text names; the first rule that matches wins.
function kindOfText(text: string): ErrorKind {
  if (/\bcancel(led)?\b/.test(text) || has(text, ['user cancelled', 'user canceled', 'login cancelled', 'login canceled'])) return 'cancelled';
  if (has(text, ['no published sha-256', 'no published sha256', 'checksum required', 'dovu_cli_require_checksum', '未发布 sha-256', '未發佈 sha-256', '未发布 sha256']))
    return 'checksum_missing';
  if (has(text, ['checksum mismatch', 'sha-256 mismatch', 'sha256 mismatch', 'digest mismatch']) || (text.includes('checksum') && text.includes('mismatch')))
    return 'checksum_mismatch';
  if (has(text, ['cli_too_old', 'cli too old']) || (text.includes('required') && text.includes('<') && text.includes('cli')) || /dovu cli.*< required/.test(text))
    return 'cli_too_old';
  if (has(text, ['unsupported os', 'unsupported cpu', 'unsupported architecture', 'unsupported platform'])) return 'unsupported_platform';
  if (
    has(text, [
      'downloaded binary --version failed',
      'not a file',
      'failed to run downloaded binary',
      'download produced empty',
      'download size mismatch',
      'binary invalid',
      'exec format',
    ])
  )
    return 'binary_invalid';
  if (has(text, ['permission denied', 'operation not permitted', 'eacces', 'eperm', 'access is denied'])) return 'permission';
  if (has(text, ['pelmor not found', 'cli not found', 'pelmor cli not found', 'no such file', 'command not found'])) return 'cli_missing';
  if (has(text, ['all mirrors failed', 'could not resolve pelmor version from any mirror']) || (text.includes('mirror') && (text.includes('fail') || text.includes('error'))))
    return 'mirror';
  const httpStatus = /http/.test(text) && /(^|\D)([1-5]\d\d)(\D|$)/.test(text);
  if (has(text, ['download url not on allowlist', 'version url not on allowlist', 'download ']) || httpStatus)
    return has(text, networkWords) ? 'network' : 'download';
  if (
    has(text, ['timeout', 'timed out', 'network', 'connection refused', 'connection reset', 'name or service not known', 'could not resolve host', 'econnreset', 'enotfound', 'offline'])
  )
    return 'network';
  if (has(text, ['oauth', 'login failed', 'auth failed', 'unauthorized', 'invalid api key', 'invalid key']) || (text.includes('relay') && text.includes('fail')))
    return 'account';
  if (has(text, ['probe', 'failed to run', 'spawn'])) return 'probe_failed';
  return 'other';
}

const nonEmpty = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);

// The text a failure is judged by: the text itself, an error's code, message and name, or a
// record's code, message, reason and error.
function textOf(input: unknown): { text: string; code: string | null } {
  if (typeof input === 'string') return { text: input, code: null };
  if (input instanceof Error) {
    const code = nonEmpty((input as Error & { code?: unknown }).code);
    return { text: [code, input.message, input.name].filter((s) => nonEmpty(s)).join(' '), code };
  }
  if (input && typeof input === 'object') {
    const r = input as Record<string, unknown>;
    const parts = [r.code, r.message, r.reason, r.error].map(nonEmpty).filter((s): s is string => s !== null);
    return { text: parts.length ? parts.join(' ') : JSON.stringify(input), code: nonEmpty(r.code) };
  }
  return { text: input === undefined || input === null ? '' : String(input), code: null };
}

export function classifySetupError(input: unknown): SetupError {
  const { text, code } = textOf(input);
  const fromCode = code ? codes[code.trim().toLowerCase()] : undefined;
  const kind = fromCode ?? (text.trim() ? kindOfText(text.toLowerCase()) : 'other');
  let detail = text.trim();
  if (detail.length >= 280) detail = '';
  detail = detail.replace(/^Error:\s*/, '');
  if (kind !== 'other' && detail.length < 8 && !/[/:\\]/.test(detail)) detail = '';
  const tone: Tone = kind === 'cancelled' ? 'muted' : kind === 'checksum_missing' || kind === 'cli_too_old' || kind === 'account' ? 'warn' : 'err';
  const [titleKey, hintKey] = titles[kind];
  return { kind, tone, titleKey, hintKey, offerUnverifiedInstall: kind === 'checksum_missing', detail, silent: kind === 'cancelled' };
}

// The trust grade a failure says something about (none when it says nothing).
export function gradeOfError(error: SetupError): TrustGrade | null {
  if (error.kind === 'checksum_missing') return 'missing_sidecar';
  if (error.kind === 'checksum_mismatch') return 'mismatch';
  return null;
}

export function gradeOfInstall(checksumVerified: unknown, unverifiedRequested: boolean): TrustGrade {
  if (checksumVerified === true) return 'verified';
  if (checksumVerified === false) return unverifiedRequested ? 'unverified_allowed' : 'missing_sidecar';
  return 'unknown';
}

export const trustGrades: Record<TrustGrade, { titleKey: string; hintKey: string | null; severity: 'ok' | 'warn' | 'error' }> = {
  verified: { titleKey: 'cliTrust.grade.verified', hintKey: null, severity: 'ok' },
  missing_sidecar: { titleKey: 'cliTrust.grade.missingSidecar', hintKey: 'cliTrust.hint.missingSidecar', severity: 'warn' },
  mismatch: { titleKey: 'cliTrust.grade.mismatch', hintKey: 'cliTrust.hint.mismatch', severity: 'error' },
  unverified_allowed: { titleKey: 'cliTrust.grade.unverifiedAllowed', hintKey: 'cliTrust.hint.unverifiedAllowed', severity: 'warn' },
  unknown: { titleKey: 'cliTrust.grade.unknown', hintKey: 'cliTrust.hint.unknown', severity: 'warn' },
};

// Only the grades that ask for the user's attention show a chip.
export const shownGrade = (grade: TrustGrade | null): grade is 'missing_sidecar' | 'mismatch' | 'unverified_allowed' =>
  grade === 'missing_sidecar' || grade === 'mismatch' || grade === 'unverified_allowed';

export function progressWidth(percent: unknown, installing: boolean): number {
  if (typeof percent !== 'number' || Number.isNaN(percent)) return installing ? 8 : 0;
  return Math.min(100, Math.max(0, Math.round(percent)));
}

export function mirrorHost(mirror: unknown): string {
  if (typeof mirror !== 'string' || !mirror) return '';
  try {
    return new URL(mirror).host;
  } catch {
    return mirror.replace(/^https?:\/\//, '').split('/')[0];
  }
}

export interface ProbeRecord {
  found: boolean;
  path: string | null;
  version: string | null;
  source: string;
  cliAuthPresent: boolean;
}

export function probeRecord(raw: unknown): ProbeRecord {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  return {
    found: r.found === true,
    path: typeof r.path === 'string' ? r.path : null,
    version: typeof r.version === 'string' ? r.version : null,
    source: typeof r.source === 'string' ? r.source : '',
    cliAuthPresent: r.cliAuthPresent === true,
  };
}

// What completion writes into the settings record: the account counts as deferred exactly
// when it was not connected, whether or not "skip" was pressed on the way.
export function completionSettings(settings: Record<string, unknown>, authOk: boolean): Record<string, unknown> {
  const deferred = !authOk;
  return { ...settings, setupWizardCompleted: true, authSetupDeferred: deferred, onboardingDone: true, setupSkipped: deferred };
}

export const tutorialSteps = ['welcome', 'project', 'permissions', 'worktree', 'send-queue', 'context-compact', 'shortcuts', 'extensions', 'done'] as const;
