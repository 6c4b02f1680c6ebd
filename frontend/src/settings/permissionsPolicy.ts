// The Permissions tab's rules: the product's permission policies and the agent tool's
// --permission-mode values they map onto, the sandbox profiles of the agent process, and the
// options of the two automatic time-outs.

export const policyIds = ['ask', 'accept_edits', 'allow_for_session', 'auto', 'dont_ask', 'always_approve'] as const;
export type PolicyId = (typeof policyIds)[number];

export const modeIds = ['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions', 'plan'] as const;
export type ModeId = (typeof modeIds)[number];

const policyToMode: Record<PolicyId, ModeId> = {
  ask: 'default',
  accept_edits: 'acceptEdits',
  allow_for_session: 'default',
  auto: 'auto',
  dont_ask: 'dontAsk',
  always_approve: 'bypassPermissions',
};

const modeToPolicy: Record<ModeId, PolicyId> = {
  default: 'ask',
  acceptEdits: 'accept_edits',
  auto: 'auto',
  dontAsk: 'dont_ask',
  bypassPermissions: 'always_approve',
  plan: 'ask',
};

export const isPolicy = (v: unknown): v is PolicyId => typeof v === 'string' && (policyIds as readonly string[]).includes(v);

export const modeOfPolicy = (p: PolicyId): ModeId => policyToMode[p];
export const policyOfMode = (m: ModeId): PolicyId => modeToPolicy[m];
// A policy whose mode is shared with another (the tool has no tier of its own for it).
export const policyIsOneToOne = (p: PolicyId) => p !== 'allow_for_session';

// A mode typed by hand: case does not matter, nor "_" and "-"; anything unknown is default.
export function readMode(text: unknown): ModeId {
  const k = typeof text === 'string' ? text.toLowerCase().replace(/[_-]/g, '').trim() : '';
  if (k === 'acceptedits') return 'acceptEdits';
  if (k === 'auto') return 'auto';
  if (k === 'dontask') return 'dontAsk';
  if (['bypasspermissions', 'alwaysapprove', 'always', 'yolo'].includes(k)) return 'bypassPermissions';
  if (k === 'plan') return 'plan';
  return 'default';
}

export const sandboxIds = ['off', 'workspace', 'read-only', 'strict', 'devbox'] as const;
export type SandboxId = (typeof sandboxIds)[number];
export const sandboxDangerous = (id: SandboxId) => id === 'off' || id === 'devbox';

// The stored profile when one is set explicitly; the words that mean "the application's
// default" and anything unknown give null.
export function explicitSandbox(stored: unknown): SandboxId | null {
  const k = typeof stored === 'string' ? stored.trim().toLowerCase() : '';
  return (sandboxIds as readonly string[]).includes(k) ? (k as SandboxId) : null;
}

export const effectiveSandbox = (stored: unknown): SandboxId => explicitSandbox(stored) ?? 'workspace';

export type Platform = 'mac' | 'win' | 'other';

export function platformOf(userAgent: string): Platform {
  if (/Macintosh|Mac OS X|iPhone|iPad/i.test(userAgent)) return 'mac';
  if (/Windows|Win64|Win32/i.test(userAgent)) return 'win';
  return 'other';
}

export type SandboxWarning = 'noCli' | 'oldCli' | 'platform' | 'linuxOnlyNetwork' | null;

export const sandboxMinVersion: [number, number, number] = [0, 2, 112];

// The one warning the sandbox row shows. cliAtLeast is null when the version is unknown.
export function sandboxWarning(profile: SandboxId, cliFound: boolean, cliAtLeast: boolean | null, platform: Platform): SandboxWarning {
  if (profile !== 'off') {
    if (!cliFound) return 'noCli';
    if (cliAtLeast === false) return 'oldCli';
    // Linux is "other" here: the web view on Linux names no other system.
    if (platform === 'win') return 'platform';
  }
  if ((profile === 'read-only' || profile === 'strict') && platform === 'mac') return 'linuxOnlyNetwork';
  return null;
}

export const timeoutChoices = [0, 30, 60, 120, 300] as const;

// The options of a time-out select: the fixed ones, plus the stored value when it is not one
// of them (labelled with its number of seconds).
export function timeoutOptions(current: number): number[] {
  return (timeoutChoices as readonly number[]).includes(current) ? [...timeoutChoices] : [...timeoutChoices, current].sort((a, b) => a - b);
}
