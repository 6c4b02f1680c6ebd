// The agent tool's update row, without React: what the status record says, which pins are
// acceptable, and the text of the outcome of an install.

export type CliChannel = 'stable' | 'alpha' | 'unknown';

export interface CliUpdateStatus {
  currentVersion?: string;
  current?: string;
  latestVersion?: string;
  latest?: string;
  channel?: string;
  updateAvailable?: boolean;
  error?: string;
}

export interface CliUpdateView {
  current: string;
  latest: string;
  channel: CliChannel;
  updateAvailable: boolean;
}

export function normaliseChannel(channel: unknown): CliChannel {
  const text = typeof channel === 'string' ? channel.trim().toLowerCase() : '';
  return text === 'stable' || text === 'alpha' ? text : 'unknown';
}

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function statusView(status: CliUpdateStatus): CliUpdateView {
  const current = trimmed(status.currentVersion) || trimmed(status.current) || '—';
  const latest = trimmed(status.latestVersion) || trimmed(status.latest) || current;
  return { current, latest, channel: normaliseChannel(status.channel), updateAvailable: status.updateAvailable === true };
}

// A version the agent tool may be asked for: never a flag, a path or blanks.
export function validPin(text: string): boolean {
  const pin = text.trim();
  if (!pin || pin.length > 64 || pin.startsWith('-')) return false;
  if (!/^[A-Za-z0-9.+_-]+$/.test(pin)) return false;
  return /[0-9]/.test(pin);
}

export type InstallRequest = { channel: 'stable' | 'alpha' } | { version: string } | null;

export interface InstallAnswer {
  ok?: boolean;
  message?: string;
  error?: string;
  version?: string | null;
}

// The error of an answer that is not ok, or null.
export function installError(answer: InstallAnswer): string | null {
  if (answer.ok !== false) return null;
  return answer.message || answer.error || 'update failed';
}

// The version to show after an install.
export function shownVersion(answer: InstallAnswer, request: InstallRequest, status: CliUpdateStatus | null): string {
  if (typeof answer.version === 'string' && answer.version.trim()) return answer.version.trim();
  if (request && 'version' in request) return request.version;
  if (status) return statusView(status).latest;
  return '—';
}
