// The pure parts of the live state: the map of live sessions, the stop latch's flags, the
// per-session list of changed files and the unread and mute lists.
import { defaultStateView } from '../../client/fallbacks';
import type { SessionStateView } from '../../generated/events';

export type SessionState = SessionStateView['state'];
export type { SessionStateView };

// The state of a chat with no session: the same record the command client answers with when
// the host cannot be asked.
export const emptyView: SessionStateView = defaultStateView();

export function isBusy(state: string | null | undefined): boolean {
  return state === 'streaming' || state === 'awaiting_permission';
}

export function isActive(state: string | null | undefined): boolean {
  return state === 'connecting' || isBusy(state);
}

export interface LiveEntry {
  sessionId: string;
  state: SessionState;
  streamingMessageId: string | null;
  liveToolTitle: string | null;
  liveToolId: string | null;
  terminalReason: string | null;
  sawModelOutput: boolean;
  sawToolActivity: boolean;
  startedAt: number | null;
  updatedAt: number;
  awaitingPermission: boolean;
}

export type LiveMap = Readonly<Record<string, LiveEntry>>;

export function newEntry(sessionId: string, now: number): LiveEntry {
  return {
    sessionId,
    state: 'idle',
    streamingMessageId: null,
    liveToolTitle: null,
    liveToolId: null,
    terminalReason: null,
    sawModelOutput: false,
    sawToolActivity: false,
    startedAt: null,
    updatedAt: now,
    awaitingPermission: false,
  };
}

export function entryBusy(e: LiveEntry | undefined): boolean {
  return !!e && (e.awaitingPermission || isBusy(e.state));
}

// Puts a session into a state. Returns the same map when nothing changes.
export function setLiveState(map: LiveMap, sessionId: string, state: SessionState, streamingMessageId: string | null = null, now: number = Date.now()): LiveMap {
  const old = map[sessionId];
  const busy = isBusy(state);
  const base = old ?? newEntry(sessionId, now);
  const next: LiveEntry = {
    ...base,
    state,
    streamingMessageId,
    awaitingPermission: state === 'awaiting_permission',
    startedAt: busy ? (isBusy(base.state) && base.startedAt !== null ? base.startedAt : now) : null,
  };
  if (!busy) {
    next.liveToolTitle = null;
    next.liveToolId = null;
    next.sawModelOutput = false;
    next.sawToolActivity = false;
  }
  if (
    old &&
    old.state === next.state &&
    old.streamingMessageId === next.streamingMessageId &&
    old.awaitingPermission === next.awaitingPermission &&
    old.startedAt === next.startedAt &&
    old.liveToolTitle === next.liveToolTitle &&
    old.sawModelOutput === next.sawModelOutput &&
    old.sawToolActivity === next.sawToolActivity
  )
    return map;
  return { ...map, [sessionId]: { ...next, updatedAt: now } };
}

export function patchEntry(map: LiveMap, sessionId: string, patch: Partial<LiveEntry>, now: number = Date.now()): LiveMap {
  const old = map[sessionId] ?? newEntry(sessionId, now);
  const keys = Object.keys(patch) as (keyof LiveEntry)[];
  if (map[sessionId] && keys.every((k) => old[k] === patch[k])) return map;
  return { ...map, [sessionId]: { ...old, ...patch, updatedAt: now } };
}

// A busy session settles into "ready" with no streaming message.
export function releaseEntry(map: LiveMap, sessionId: string, now: number = Date.now()): LiveMap {
  const e = map[sessionId];
  if (!entryBusy(e)) return map;
  return setLiveState(map, sessionId, 'ready', null, now);
}

export function busySessionIds(map: LiveMap): string[] {
  return Object.values(map)
    .filter(entryBusy)
    .map((e) => e.sessionId);
}

export type StopPhase = 'idle' | 'waiting' | 'force_idle';

export interface StopLatch {
  phase: StopPhase;
  sessionId: string | null;
  startedAt: number | null;
}

export const idleLatch: StopLatch = { phase: 'idle', sessionId: null, startedAt: null };

export function canSend(state: string, latch: StopLatch): boolean {
  return latch.phase === 'force_idle' || !isBusy(state);
}

export function canStop(state: string, latch: StopLatch): boolean {
  return latch.phase !== 'force_idle' && isBusy(state);
}

// ---- Changed files ----

export interface SessionFileChange {
  path: string;
  name: string;
  toolKind: string;
  status: string;
  updatedAt: number;
  toolCallId: string;
  before?: string;
  after?: string;
  title: string;
}

const editKinds = new Set(['search_replace', 'write', 'edit', 'apply_patch', 'str_replace', 'strreplace', 'create_file', 'delete_file', 'notebook_edit', 'editnotebook', 'multi_edit', 'multiedit']);

export function isEditKind(kind: string | null | undefined): boolean {
  const k = (kind ?? '').trim().toLowerCase();
  if (!k) return false;
  return editKinds.has(k) || ['edit', 'write', 'replace', 'patch'].some((w) => k.includes(w));
}

export function normalizeChangePath(path: string): string {
  let p = path.trim().replace(/\\/g, '/').replace(/\/{2,}/g, '/');
  p = p.replace(/^([A-Za-z]):(?!\/)/, '$1:/');
  if (p.length > 1 && p.endsWith('/') && !/^[A-Za-z]:\/$/.test(p)) p = p.replace(/\/+$/, '');
  return p;
}

export interface ChangeInput {
  path?: string | null;
  toolKind?: string | null;
  status?: string | null;
  updatedAt?: number;
  toolCallId?: string | null;
  before?: string | null;
  after?: string | null;
  title?: string | null;
}

export function mergeChange(list: readonly SessionFileChange[], c: ChangeInput, now: number = Date.now()): SessionFileChange[] {
  if (!isEditKind(c.toolKind) || !c.path || !c.path.trim()) return list as SessionFileChange[];
  const path = normalizeChangePath(c.path);
  const name = path.split('/').filter(Boolean).pop() ?? path;
  const old = list.find((e) => e.path === path);
  const entry: SessionFileChange = {
    path,
    name,
    toolKind: c.toolKind || old?.toolKind || '',
    status: (c.status ?? '').toLowerCase() || 'in_progress',
    updatedAt: c.updatedAt ?? now,
    toolCallId: (c.toolCallId ?? '').trim() || old?.toolCallId || '',
    title: (c.title ?? '').trim() || old?.title || '',
  };
  const before = c.before || old?.before;
  const after = c.after || old?.after;
  if (before) entry.before = before;
  if (after) entry.after = after;
  return [entry, ...list.filter((e) => e.path !== path)];
}

// ---- Unread and mute lists ----

export function readIdList(raw: string | null): string[] {
  try {
    const v = raw === null ? [] : JSON.parse(raw);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function withId(list: readonly string[], id: string, on: boolean): string[] {
  const has = list.includes(id);
  if (has === on) return list as string[];
  return on ? [...list, id].sort() : list.filter((x) => x !== id);
}
