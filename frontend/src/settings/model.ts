// The settings record as the settings page holds it: one model per page, filled from
// settings_get, and one save road for every key of the record. A change shows at once; its
// save reads the whole record again, puts the one key in and writes the whole record back.
// Saves run one after another in the order the changes were made, so two quick changes of
// different keys never overwrite each other with a stale record. A save that fails drops
// the shown value back to the stored one and reports its error text.

export type SettingsRecord = Record<string, unknown>;

export interface SettingsHost {
  get(): Promise<SettingsRecord>;
  // Answers the record as stored (the host may normalise it), or nothing.
  set(record: SettingsRecord): Promise<unknown>;
}

export interface SaveFailure {
  key: string;
  error: string;
}

type Listener = () => void;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function isRecord(value: unknown): value is SettingsRecord {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export class SettingsModel {
  // The record as the host last answered it; null until the first read succeeds.
  private stored: SettingsRecord | null = null;
  // Values changed on the page whose save has not finished, each with its change number.
  private pending = new Map<string, { value: unknown; change: number }>();
  private changes = 0;
  private queue: Promise<void> = Promise.resolve();
  private listeners = new Set<Listener>();
  private version = 0;
  loadError: string | null = null;

  constructor(
    private host: SettingsHost,
    private onFailure: (failure: SaveFailure) => void = () => {},
  ) {}

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Changes whenever anything shown may have changed (for useSyncExternalStore).
  snapshot = (): number => this.version;

  private notify() {
    this.version++;
    this.listeners.forEach((l) => l());
  }

  get loaded(): boolean {
    return this.stored !== null;
  }

  async load(): Promise<void> {
    try {
      const record = await this.host.get();
      this.stored = isRecord(record) ? { ...record } : {};
      this.loadError = null;
    } catch (error) {
      this.loadError = errorText(error);
    }
    this.notify();
  }

  // The value shown: a change still being saved, else the stored value, else the default.
  value<T>(key: string, fallback: T): T {
    const p = this.pending.get(key);
    if (p) return p.value as T;
    const s = this.stored?.[key];
    return (s === undefined ? fallback : s) as T;
  }

  storedValue(key: string): unknown {
    return this.stored?.[key];
  }

  // Whether any change is still being saved.
  get busy(): boolean {
    return this.pending.size > 0;
  }

  saving(key: string): boolean {
    return this.pending.has(key);
  }

  // Shows the value at once and queues its save. Resolves once this change is saved
  // (true) or has failed and been rolled back (false).
  change(key: string, value: unknown): Promise<boolean> {
    const change = ++this.changes;
    this.pending.set(key, { value, change });
    this.notify();
    let ok = false;
    this.queue = this.queue.then(async () => {
      try {
        const fresh = await this.host.get();
        const record = isRecord(fresh) ? { ...fresh } : {};
        // Keys changed later than this one are still queued and write themselves.
        record[key] = value;
        const answer = await this.host.set(record);
        this.stored = isRecord(answer) ? { ...answer } : record;
        ok = true;
      } catch (error) {
        // Back to what the host holds: read it again when it can be read.
        try {
          const fresh = await this.host.get();
          if (isRecord(fresh)) this.stored = { ...fresh };
        } catch {
          /* keep the last record read */
        }
        this.onFailure({ key, error: errorText(error) });
      } finally {
        if (this.pending.get(key)?.change === change) this.pending.delete(key);
        this.notify();
      }
    });
    return this.queue.then(() => ok);
  }

  // Resolves when every queued save has finished.
  settled(): Promise<void> {
    return this.queue;
  }
}

// ---- Values of the record, each with the page's own rule ----

export function clampInt(value: unknown, min: number, max: number, fallback: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}

// Max agent turns: empty or 0 means no limit, which the record keeps as an absent value.
export function maxAgentTurns(value: unknown): number | null {
  const n = clampInt(value, 0, 200, 0);
  return n === 0 ? null : n;
}

export function todoGateMaxFires(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n) || n <= 0) return 3;
  return Math.min(20, Math.max(1, Math.round(n)));
}

export function oneOf<T extends string>(value: unknown, values: readonly T[], fallback: T): T {
  const v = typeof value === 'string' ? value.trim() : '';
  return (values as readonly string[]).includes(v) ? (v as T) : fallback;
}

export function compactionMode(value: unknown): 'summary' | 'transcript' | 'segments' {
  return oneOf(typeof value === 'string' ? value.toLowerCase() : value, ['summary', 'transcript', 'segments'] as const, 'summary');
}

export function compactionDetail(value: unknown): 'none' | 'minimal' | 'balanced' | 'verbose' {
  return oneOf(typeof value === 'string' ? value.toLowerCase() : value, ['none', 'minimal', 'balanced', 'verbose'] as const, 'verbose');
}

export function proxyMode(value: unknown): 'system' | 'manual' | 'none' {
  const v = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if (['system', 'os', 'auto', 'default'].includes(v)) return 'system';
  if (['manual', 'custom', 'url'].includes(v)) return 'manual';
  if (['none', 'direct', 'off', 'disabled', 'no-proxy', 'noproxy', 'no_proxy'].includes(v)) return 'none';
  return 'system';
}

// Text fields: trimmed, and an empty one is kept as no value.
export function textOrNull(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const t = value.trim();
  return t === '' ? null : t;
}

// A tool list from a comma-separated text or a list whose items may hold commas: trimmed,
// empty pieces dropped, duplicates removed case-insensitively keeping the first spelling.
export function toolList(value: unknown): string[] {
  const items = Array.isArray(value) ? value : typeof value === 'string' ? [value] : [];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of items)
    for (const piece of String(item ?? '').split(',')) {
      const t = piece.trim();
      if (!t || seen.has(t.toLowerCase())) continue;
      seen.add(t.toLowerCase());
      out.push(t);
    }
  return out;
}

// ---- Agent-tool switches: set on, set off, or not set (the tool's own default) ----

export type TriState = 'on' | 'off' | 'unset';

export function triState(value: unknown): TriState {
  return value === true ? 'on' : value === false ? 'off' : 'unset';
}

// What the agent tool does with the switch: its own default when the key is not set.
export function triEffective(state: TriState, toolDefault: boolean): boolean {
  return state === 'unset' ? toolDefault : state === 'on';
}

// The value written for a chosen state: null leaves the key to the tool's default.
export function triValue(state: TriState): boolean | null {
  return state === 'unset' ? null : state === 'on';
}

// ---- Addresses ----

export type Parsed = { ok: true; value: string } | { ok: false; error: string };

// An agent server address: host:port, with an optional scheme and user part stripped.
export function parseAcpAddress(input: string): Parsed {
  let s = input.trim();
  s = s.replace(/^(wss?|tcp|https?):\/\//i, '');
  const at = s.lastIndexOf('@');
  if (at >= 0) s = s.slice(at + 1);
  if (/[/?#]/.test(s)) return { ok: false, error: 'not a host:port address' };
  let host: string;
  let port: string;
  const bracket = /^\[([^\]]*)\]:(.*)$/.exec(s);
  if (bracket) {
    host = bracket[1];
    port = bracket[2];
    if (!host) return { ok: false, error: 'host is empty' };
    if (!/^[0-9A-Fa-f:.]+$/.test(host)) return { ok: false, error: 'invalid host' };
  } else {
    const parts = s.split(':');
    if (parts.length > 2) return { ok: false, error: 'use host:port' };
    host = parts[0];
    if (!host) return { ok: false, error: 'host is empty' };
    if (parts.length < 2) return { ok: false, error: 'use host:port' };
    port = parts[1];
    if (!/^[A-Za-z0-9._~%-]+$/.test(host)) return { ok: false, error: 'invalid host' };
  }
  if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return { ok: false, error: 'port must be 1–65535' };
  return { ok: true, value: bracket ? `[${host}]:${Number(port)}` : `${host}:${Number(port)}` };
}

// Why a manual proxy URL cannot be used, or null when it can.
export type ProxyUrlProblem = 'empty' | 'scheme' | 'unsupported' | 'host' | 'parse';

export function proxyUrlProblem(input: string): ProxyUrlProblem | null {
  const s = input.trim();
  if (!s) return 'empty';
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(s)) return 'scheme';
  let url: URL;
  try {
    url = new URL(s);
  } catch {
    return 'parse';
  }
  if (!['http:', 'https:', 'socks5:', 'socks5h:'].includes(url.protocol.toLowerCase())) return 'unsupported';
  if (!url.hostname) return 'host';
  return null;
}

// A time of day typed as H:MM or HH:MM (seconds allowed), as "HH:MM"; null when invalid.
export function timeOfDay(input: string): string | null {
  const m = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(input.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59 || (m[3] !== undefined && Number(m[3]) > 59)) return null;
  return `${String(h).padStart(2, '0')}:${m[2]}`;
}

const minutesOf = (hhmm: string) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3, 5));

// Quiet hours are active from start up to (not including) end, wrapping midnight when
// start is after end; equal times are never active.
export function quietHoursActive(q: { enabled: boolean; start: string; end: string }, now: Date): boolean {
  if (!q.enabled) return false;
  const s = minutesOf(q.start);
  const e = minutesOf(q.end);
  const n = now.getHours() * 60 + now.getMinutes();
  if (s === e) return false;
  return s < e ? s <= n && n < e : n >= s || n < e;
}

// The agent tool's version as [major, minor, patch], or null when it cannot be read.
export function versionOf(text: unknown): [number, number, number] | null {
  const m = typeof text === 'string' ? /(\d+)\.(\d+)(?:\.(\d+))?/.exec(text) : null;
  return m ? [Number(m[1]), Number(m[2]), Number(m[3] ?? 0)] : null;
}

export function versionAtLeast(text: unknown, min: [number, number, number]): boolean | null {
  const v = versionOf(text);
  if (!v) return null;
  for (let i = 0; i < 3; i++) if (v[i] !== min[i]) return v[i] > min[i];
  return true;
}

// A secret shown on the page: never more than its last four characters.
export function maskSecret(secret: string | null | undefined): string {
  if (!secret) return '';
  return secret.length <= 4 ? '••••' : `••••${secret.slice(-4)}`;
}

// A missing command answers "Command <name> not found" until it is built.
export function isMissingCommand(error: unknown): boolean {
  return /^Command \S+ not found/.test(errorText(error));
}

// Chats an "archive older than" button would archive: not archived, not pinned, and last
// updated more than `days` before now (a chat updated exactly at the threshold is kept).
export function olderThan<C extends { archived: boolean; pinned: boolean; updatedAt: string }>(chats: readonly C[], days: number, now: number): C[] {
  const limit = now - days * 86_400_000;
  return chats.filter((c) => !c.archived && !c.pinned && Date.parse(c.updatedAt) < limit);
}
