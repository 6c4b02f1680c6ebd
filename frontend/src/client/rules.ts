// The small value rules the generated wrappers apply to their argument records.
import { isMirrorClient } from './host';

export function isBlank(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === 'string' && value.trim() === '');
}

export function isEmptyList(value: unknown): boolean {
  return !Array.isArray(value) || value.length === 0;
}

export function trim(value: unknown): unknown {
  return typeof value === 'string' ? value.trim() : (value ?? null);
}

export function trimNull(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const t = value.trim();
  return t === '' ? null : t;
}

// Sent as given, or null when nothing but blanks.
export function blankNull(value: unknown): unknown {
  return isBlank(value) ? null : value;
}

export function emptyListNull(value: unknown): unknown {
  return Array.isArray(value) && value.length > 0 ? value : null;
}

export function emptyTextNull(value: unknown): unknown {
  return value === '' || value === undefined ? null : value;
}

export function turns(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null;
  return Math.min(200, Math.max(1, Math.round(value)));
}

export function countFloor(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.floor(value));
}

export function boolOrNull(value: unknown): boolean | null {
  return typeof value === 'boolean' ? value : null;
}

export function jsonText(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value ?? {});
}

export function worktreeLayout(value: unknown): string {
  return value === 'sibling' ? 'sibling' : 'cli';
}

// A billing refresh costs a network round trip on the host: the phone asks only when told.
export function refreshBillingDefault(value: unknown): boolean {
  return typeof value === 'boolean' ? value : !isMirrorClient();
}

export function ccSwitchBody(value: unknown): Record<string, unknown> {
  const body = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    sourceIds: body.sourceIds ?? null,
    onConflict: body.onConflict ?? 'overwrite',
    activateId: body.activateId ?? null,
  };
}
