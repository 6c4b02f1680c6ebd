// The chat workspace's behaviour: the session-event listeners, opening a session, making sure
// it is connected, stopping a turn, and the reload after a turn. Every asynchronous step
// checks the open generation and the viewed session before it applies its answer, so a late
// answer for a chat the user has left is dropped.
import * as cmd from '../../generated/commands';
import type { EventPayloads } from '../../generated/events';
import { hasHost, isMirrorClient } from '../../client/host';
import { MirrorError, mirrorErrorLine, onMirrorReconnect } from '../../client/mirror';
import { listen, type Unlisten } from '../../ipc';
import { translate, type Language, type TextValues } from '../../texts';
import { readPref } from '../../prefs/table';
import { errorSummary } from '../errors/summary';
import { showNotification } from '../../app/notify';
import {
  appendCompactRow,
  appendOptimisticSend,
  appendTurnMarker,
  dropFailedSend,
  applyTurnError,
  attachGeneratedImage,
  finishAll,
  healCandidate,
  insertInterjection,
  isToolRow,
  lastPromptIndex,
  mergeCachedWithStored,
  mergeReloadIntoLive,
  insertStartedPrompt,
  mergeStreamChunk,
  mergeToolStep,
  normalizeTranscript,
  relativeMediaPathsIn,
  storedMessageToTranscript,
  storedToTranscript,
  toolRowCallId,
  type Attachment,
  type ChatMessageStored,
  type StreamChunk,
  type ToolEvent,
  type TranscriptMessage,
} from '../transcript';
import {
  busySessionIds,
  emptyView,
  entryBusy,
  idleLatch,
  isActive,
  isBusy,
  mergeChange,
  patchEntry,
  readIdList,
  releaseEntry,
  setLiveState,
  withId,
  type SessionFileChange,
  type SessionStateView,
} from './model';
import { getWorkspace, subscribeWorkspace, transcripts, updateWorkspace, type ProjectLite, type SessionMetaLite, type StallSignal } from './state';
import { StreamBuffer, ToolBuffer } from './buffers';
import { flushInterval } from './timing';
import { DRAFT } from './transcripts';

const unreadKey = 'pelmor.sessionUnread';
const muteKey = 'pelmor.sessionMute';

// ---- Small helpers ----

function t(key: string, values?: TextValues): string {
  return translate(getWorkspace().language, key, values);
}

let toastSeq = 0;
export function showChatToast(text: string, ms = 3200): void {
  updateWorkspace({ toast: { id: ++toastSeq, text, ms } });
}

export function setLocalError(text: string | null): void {
  updateWorkspace({ localError: text });
}

export function setWorkspaceLanguage(language: Language): void {
  updateWorkspace({ language });
}

function errorText(error: unknown): string {
  // A phone shows the mirror's refusals by kind, in the page's language.
  if (error instanceof MirrorError) return mirrorErrorLine(error, t);
  return error instanceof Error ? error.message : String(error);
}

function viewedKey(): string {
  return getWorkspace().viewedSessionId ?? DRAFT;
}

function isViewed(sessionId: string | null | undefined): boolean {
  return !sessionId || sessionId === getWorkspace().viewedSessionId;
}

function sessionKey(sessionId: string | null | undefined): string {
  return sessionId || viewedKey();
}

function log(kind: string, sessionId: string | null, text: string): void {
  updateWorkspace((s) => ({ activity: [{ at: Date.now(), kind, sessionId, text }, ...s.activity].slice(0, 200) }));
}

function readList(key: string): string[] {
  try {
    return readIdList(localStorage.getItem(key));
  } catch {
    return [];
  }
}

function writeList(key: string, event: string, list: string[]): void {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // A full or refused storage keeps the list for this run only.
  }
  window.dispatchEvent(new CustomEvent(event, { detail: list }));
}

export function markUnread(sessionId: string, on: boolean): void {
  const list = withId(getWorkspace().unread, sessionId, on);
  if (list === getWorkspace().unread) return;
  updateWorkspace({ unread: list });
  writeList(unreadKey, 'pelmor-session-unread-change', list);
}

export function setMuted(sessionId: string, on: boolean): void {
  const list = withId(getWorkspace().muted, sessionId, on);
  if (list === getWorkspace().muted) return;
  updateWorkspace({ muted: list });
  writeList(muteKey, 'dovu-session-mute-change', list);
}

function notify(sessionId: string | null, title: string, body: string, tag: string, forced: boolean): void {
  showNotification({
    sessionId,
    title,
    body,
    tag,
    forced,
    muted: !!sessionId && getWorkspace().muted.includes(sessionId),
    open: (id) => void openSession(id),
  });
}

// ---- Transcript changes ----

export function patchTranscript(sessionId: string | null, change: (list: TranscriptMessage[]) => TranscriptMessage[]): void {
  transcripts.patch(sessionId ?? DRAFT, change);
}

function finishStreaming(sessionId: string | null): void {
  patchTranscript(sessionId, (l) => finishAll(l));
}

function setViewState(state: SessionStateView['state'], extra: Partial<SessionStateView> = {}): void {
  updateWorkspace((s) => ({ view: { ...s.view, state, ...extra } }));
}

function clearTurn(): void {
  updateWorkspace({ stall: null, turnStartedAt: null });
}

function settle(sessionId: string | null): void {
  updateWorkspace((s) => ({
    liveMap: sessionId ? releaseEntry(s.liveMap, sessionId) : s.liveMap,
    view: isViewed(sessionId) ? { ...s.view, state: 'ready', streamingMessageId: null } : s.view,
    liveHost: sessionId && s.liveHost.sessionId === sessionId && isBusy(s.liveHost.state) ? { ...s.liveHost, state: 'ready', streamingMessageId: null } : s.liveHost,
  }));
}

export function clearPendingRequests(sessionId: string): void {
  updateWorkspace((s) => {
    const { [sessionId]: _p, ...permissions } = s.pendingPermissions;
    const { [sessionId]: _q, ...questions } = s.pendingQuestions;
    if (!_p && !_q) return {};
    return { pendingPermissions: permissions, pendingQuestions: questions };
  });
}

// With `rpcId`, only while the request held is still that one: a request the agent sent
// after the answered one (a question right after a permission) stays.
export function clearPendingPermission(sessionId: string, rpcId?: number | string): void {
  updateWorkspace((s) => {
    const held = s.pendingPermissions[sessionId];
    if (!held || (rpcId !== undefined && held.rpcId !== rpcId)) return {};
    const { [sessionId]: _, ...rest } = s.pendingPermissions;
    return { pendingPermissions: rest };
  });
}

export function clearPendingQuestion(sessionId: string, rpcId?: number | string): void {
  updateWorkspace((s) => {
    const held = s.pendingQuestions[sessionId];
    if (!held || (rpcId !== undefined && held.rpcId !== rpcId)) return {};
    const { [sessionId]: _, ...rest } = s.pendingQuestions;
    return { pendingQuestions: rest };
  });
}

// The plan state belongs to the agent-requests store; a new approval request of a chat that
// is not on screen is announced from here, with the other notifications.
export function announceBackgroundPlan(sessionId: string, rpcId: number | string): void {
  if (isViewed(sessionId)) return;
  showChatToast(t('chat.toast.otherPlan'), 4200);
  notify(sessionId, t('chat.notify.plan.title'), t('chat.notify.plan.body'), `plan-bg-${sessionId}-${rpcId}`, true);
}

// ---- Stream and tool delivery ----

const lastReplyFinished = (list: readonly TranscriptMessage[]) => {
  const lp = lastPromptIndex(list);
  for (let i = list.length - 1; i > lp; i--) {
    const m = list[i];
    if (m.role !== 'assistant') continue;
    if (m.streaming) return false;
    return !(m.thought && m.content === '');
  }
  return false;
};

// A turn that ends moves its chat up the sidebar and renews its time: at once here, then as
// the host's list has it.
function turnSettled(id: string): void {
  const at = new Date().toISOString();
  updateWorkspace((w) => ({ sessions: w.sessions.map((m) => (m.id === id ? { ...m, updatedAt: at } : m)) }));
  void reloadSessions();
}

function deliverChunk(chunk: StreamChunk): void {
  const text = chunk.text ?? '';
  if (!text && !chunk.done) return;
  const s = getWorkspace();
  const sessionId = chunk.sessionId || s.viewedSessionId;
  const key = sessionKey(chunk.sessionId);
  if (text && chunk.kind !== 'thought' && s.liveHost.sessionId === sessionId && !isBusy(s.liveHost.state) && lastReplyFinished(transcripts.get(key))) return;
  if (sessionId) {
    const viewed = isViewed(chunk.sessionId);
    updateWorkspace((w) => {
      let map = w.liveMap;
      const e = map[sessionId];
      if (!chunk.done) {
        if (!e || !['ready', 'idle', 'disconnected'].includes(e.state)) map = setLiveState(map, sessionId, 'streaming', chunk.messageId ?? null);
      } else map = setLiveState(map, sessionId, 'ready');
      if (text) map = patchEntry(map, sessionId, { sawModelOutput: true });
      return { liveMap: map, ...(viewed && text ? { stall: null } : {}) };
    });
    if (chunk.done && !viewed) markUnread(sessionId, true);
    if (chunk.done && entryBusy(s.liveMap[sessionId])) turnSettled(sessionId);
  }
  if (chunk.done && sessionId) turnEnds.set(sessionId, (turnEnds.get(sessionId) ?? 0) + 1);
  transcripts.patch(key, (l) => mergeStreamChunk(l, chunk));
  // A reply this page may have caught with a gap or a piece twice is taken from the store
  // at its end.
  if (chunk.done && sessionId && patchyStreams.has(sessionId)) reloadAfterTurn(sessionId, true);
  if (chunk.done && sessionId) replySettled(sessionId);
}

function lastRunningTool(list: readonly TranscriptMessage[]): { id: string; title: string } | null {
  const lp = lastPromptIndex(list);
  for (let i = list.length - 1; i > lp; i--) {
    const m = list[i];
    if (isToolRow(m) && m.streaming && m.content) return { id: toolRowCallId(m), title: m.content };
  }
  return null;
}

function deliverTools(events: ToolEvent[]): void {
  const bySession = new Map<string, ToolEvent[]>();
  for (const e of events) {
    const key = sessionKey(e.sessionId);
    bySession.set(key, [...(bySession.get(key) ?? []), e]);
  }
  for (const [key, list] of bySession) {
    transcripts.patch(key, (l) => list.reduce(mergeToolStep, l));
    const running = lastRunningTool(transcripts.get(key));
    updateWorkspace((s) => {
      let changes = s.changes[key] ?? [];
      for (const e of list) changes = mergeChange(changes, { path: e.path, toolKind: e.kind, status: e.status, toolCallId: e.toolCallId, before: e.before, after: e.after, title: e.title });
      const viewed = key === viewedKey();
      let localError = s.localError;
      if (viewed)
        for (const e of list) {
          const st = (e.status ?? '').toLowerCase();
          const says = `${e.detail ?? ''} ${e.title ?? ''}`.toLowerCase();
          if ((st === 'failed' || st === 'error') && (says.includes('unknown permission option') || says.includes('failed to request permission')))
            localError = (e.detail || e.title) ?? localError;
        }
      return {
        liveMap: key === DRAFT ? s.liveMap : patchEntry(s.liveMap, key, { liveToolId: running?.id ?? null, liveToolTitle: running?.title ?? null, sawToolActivity: true }),
        changes: changes === (s.changes[key] ?? []) ? s.changes : { ...s.changes, [key]: changes },
        ...(viewed ? { stall: null, turnStartedAt: s.turnStartedAt ?? Date.now(), localError } : {}),
      };
    });
  }
}

let streamBuffer: StreamBuffer | null = null;
let toolBuffer: ToolBuffer | null = null;

function flushBuffers(): void {
  toolBuffer?.flush();
  streamBuffer?.flush();
}

// ---- Reload after a turn ----

async function loadStored(sessionId: string, reconcile: boolean): Promise<TranscriptMessage[] | null> {
  try {
    const raw = await cmd.sessionMessages({ id: sessionId, reconcile });
    mark('pelmor:chat-messages-received');
    return normalizeTranscript(storedToTranscript(raw as ChatMessageStored[]));
  } catch {
    return null;
  }
}

// The newest stored messages, from the last prompt that a page of them holds on (so no turn
// is cut): what a reload after a turn, or the prompt of a turn another window started, needs
// of a long chat. The whole chat when it is shorter than a page, or one turn is longer.
async function loadNewest(sessionId: string, reconcile: boolean): Promise<TranscriptMessage[] | null> {
  let page: StoredPage | null;
  try {
    page = await storedPage(sessionId, reconcile, null, newestPageSize);
  } catch {
    return null;
  }
  if (!page) return null;
  if (page.whole) return normalizeTranscript(storedToTranscript(page.list));
  const prompt = page.list.findIndex((m) => m.role === 'user');
  if (prompt < 0) return loadStored(sessionId, reconcile);
  return normalizeTranscript(storedToTranscript(page.list.slice(prompt)));
}

async function resolveMedia(sessionId: string, list: TranscriptMessage[]): Promise<TranscriptMessage[]> {
  const relatives = [...new Set(list.filter((m) => m.role === 'assistant').flatMap((m) => relativeMediaPathsIn(m.content)))];
  if (!relatives.length || !hasHost()) return list;
  try {
    const found = (await cmd.sessionResolveRelativeMedia({ id: sessionId, relatives })) as Attachment[];
    if (!Array.isArray(found) || !found.length) return list;
    return list.map((m) => {
      if (m.role !== 'assistant') return m;
      const add = found.filter((a) => relatives.some((r) => m.content.includes(r) && a.path.endsWith(r.replace(/^\.\//, ''))) && !m.attachments.some((x) => x.path === a.path));
      return add.length ? { ...m, attachments: [...m.attachments, ...add] } : m;
    });
  } catch {
    return list;
  }
}

// Chats whose stream a phone may have caught with a gap or a piece twice (its socket
// dropped, or the host dropped events for it). Merging keeps the longer text, which cannot
// tell a doubled piece from a real one: their turns are taken from the store as it ends.
const patchyStreams = new Set<string>();

// How many turn ends each chat's stream has brought, so that a read of the host's state can
// tell whether a turn ended while it was under way.
const turnEnds = new Map<string, number>();

// How many times each chat's transcript was started over in this page: by a prompt sent, a
// turn starting, or a rewind that drops its last turns. A read of the store made before must
// not land after: the second read for a turn's end comes 400 ms after it, when the next prompt
// may already show (the store then holds the turn before it), or when a rewind has just
// dropped turns that the store still held.
const epochs = new Map<string, number>();
const epochOf = (sessionId: string) => epochs.get(sessionId) ?? 0;

export function dropPendingStoreReads(sessionId: string): void {
  epochs.set(sessionId, epochOf(sessionId) + 1);
}

// Per chat, the latest store read after a turn that landed: an earlier read answered late
// (its socket dropped, the host was busy) must not put back an older copy over a newer one.
let storeReadTickets = 0;
const landedStoreRead = new Map<string, number>();

function reloadAfterTurn(sessionId: string, clearStreaming = false): void {
  const started = epochOf(sessionId);
  const current = () => getWorkspace().viewedSessionId === sessionId && epochOf(sessionId) === started;
  const run = async (last: boolean) => {
    if (!current()) return;
    const ticket = ++storeReadTickets;
    const patchy = patchyStreams.has(sessionId);
    // The merge below goes by ids and by the last turn, so the newest page is enough; a
    // transcript set from the store (a patchy stream, nothing shown yet) is read whole.
    const reloaded = patchy || !transcripts.get(sessionId).length ? await loadStored(sessionId, true) : await loadNewest(sessionId, true);
    if (!reloaded || !current()) return;
    const withMedia = await resolveMedia(sessionId, reloaded);
    if (!current() || (landedStoreRead.get(sessionId) ?? 0) > ticket) return;
    landedStoreRead.set(sessionId, ticket);
    if (patchy) {
      transcripts.set(sessionId, withMedia);
      if (last) patchyStreams.delete(sessionId);
      return;
    }
    transcripts.patch(sessionId, (live) => {
      const base = clearStreaming ? finishAll(live) : live;
      return base.length ? mergeReloadIntoLive(base, withMedia) : withMedia;
    });
  };
  void run(false);
  timers.add(setTimeout(() => void run(true), 400));
}

async function showStartedPrompt(sessionId: string): Promise<void> {
  const started = epochOf(sessionId);
  const stored = await loadNewest(sessionId, false);
  if (!stored || getWorkspace().viewedSessionId !== sessionId || epochOf(sessionId) !== started) return;
  transcripts.patch(sessionId, (live) => insertStartedPrompt(live, stored));
}

// ---- Host state events ----

function applyStateView(v: SessionStateView, runtime: boolean): void {
  const s = getWorkspace();
  const id = v.sessionId;
  const before = id ? s.liveMap[id] : undefined;
  const wasBusy = entryBusy(before);
  const viewed = !!id && id === s.viewedSessionId;
  if (id && !wasBusy && isBusy(v.state)) {
    dropPendingStoreReads(id);
    // A send of this page marks its chat busy before the host says so: a turn that begins
    // here unannounced was started by another window, and its prompt is read from the store.
    if (viewed) void showStartedPrompt(id);
  }
  updateWorkspace((w) => ({
    liveMap: id ? setLiveState(w.liveMap, id, v.state, v.streamingMessageId) : w.liveMap,
    ...(runtime ? {} : { liveHost: v }),
    ...(w.stopLatch.phase !== 'idle' && !isBusy(v.state) ? { stopLatch: idleLatch } : {}),
  }));
  if (id && wasBusy && v.state === 'ready' && !viewed) markUnread(id, true);
  if (id && wasBusy && !isActive(v.state) && !viewed) replySettled(id);
  if (id && wasBusy && !isBusy(v.state)) turnSettled(id);
  if (!viewed) return;
  if (runtime)
    updateWorkspace((w) => ({
      view: { ...w.view, sessionId: v.sessionId, state: v.state, streamingMessageId: v.streamingMessageId, lastError: v.lastError ?? w.view.lastError, title: v.title || w.view.title },
    }));
  else updateWorkspace({ view: v });
  if (!isBusy(v.state)) {
    if (!runtime) flushBuffers();
    clearTurn();
    finishStreaming(id);
    if (!runtime && v.state === 'ready' && wasBusy) notify(id, t('chat.notify.turnDone.title'), t('chat.notify.turnDone.body'), `turn-done-${id}`, false);
    if (v.state === 'ready' && wasBusy && id) reloadAfterTurn(id, runtime);
  } else if (getWorkspace().turnStartedAt === null) updateWorkspace({ turnStartedAt: Date.now() });
}

// ---- Listeners ----

const timers = new Set<ReturnType<typeof setTimeout>>();
let disposed = true;
let unlisteners: Unlisten[] = [];

type Handlers = { [K in keyof EventPayloads]?: (p: EventPayloads[K]) => void };

const handlers: Handlers = {
  'session://state': (v) => v && applyStateView(v, false),
  'session://runtime': (v) => v && applyStateView(v, true),
  'session://stream': (p) => {
    if (!p) return;
    if (p.done) toolBuffer?.flush();
    streamBuffer?.push(p);
  },
  'session://interjection': (p) => {
    if (!p?.message) return;
    const m = storedMessageToTranscript({ ...p.message, marker: p.message.marker ?? 'interjection' } as ChatMessageStored);
    transcripts.patch(sessionKey(p.sessionId), (l) => insertInterjection(l, m));
  },
  'session://generated_image': (p) => p && transcripts.patch(sessionKey(p.sessionId), (l) => attachGeneratedImage(l, p)),
  'session://context_compact': (p) => {
    if (!p) return;
    transcripts.patch(sessionKey(p.sessionId), (l) => appendCompactRow(l, p));
    if ((p.trigger ?? '').toLowerCase() !== 'manual') showChatToast(t('chat.toast.autoCompacted'), 3200);
  },
  'session://tool': (p) => {
    if (!p?.toolCallId) return;
    log('tool', p.sessionId, `${p.status} ${p.title}`);
    toolBuffer?.push(p);
  },
  'session://hook': (p) => p && log('hook', p.sessionId ?? null, `${p.eventName} ${p.toolName ?? ''} ${p.detail ?? ''}`.trim()),
  'session://goal': (p) => p && updateWorkspace((s) => ({ goalEvents: [p, ...s.goalEvents].slice(0, 40) })),
  'session://stderr': (p) => p && log('stderr', null, p.line),
  'session://turn_marker': (p) => {
    if (!p) return;
    flushBuffers();
    transcripts.patch(sessionKey(p.sessionId), (l) => appendTurnMarker(l, p));
    if (p.sessionId) clearPendingRequests(p.sessionId);
    if (isViewed(p.sessionId)) clearTurn();
  },
  'session://idle_recycled': (p) => {
    if (!p) return;
    if (p.sessionId) updateWorkspace((s) => ({ liveMap: releaseEntry(s.liveMap, p.sessionId) }));
    if (p.reason === 'capacity') showChatToast(t('chat.toast.idleCapacity'), 4200);
    else if (isViewed(p.sessionId)) showChatToast(t('chat.toast.idleRecycled'), 4200);
  },
  'session://agents_recycled': (p) => {
    if (!p || p.reason === 'provider_route' || p.reason === 'account_auth') return;
    // Only a data mode change moves the agents to another home; any other change (model
    // layers, an update …) reloads them with the new settings.
    if (p.reason === 'session_data_mode') showChatToast(t('chat.toast.agentsRestarted'), 4800);
    else if (p.killed > 0) showChatToast(t('chat.toast.softRespawn'), 4800);
  },
  'session://permissions_invalidated': (p) => {
    const list = p?.sessions ?? [];
    if (!list.length) {
      updateWorkspace({ pendingPermissions: {}, pendingQuestions: {} });
      return;
    }
    for (const e of list) clearPendingRequests(e.sessionId);
  },
  'session://agent_soft_respawn': () => showChatToast(t('chat.toast.softRespawn'), 3600),
  'session://turn_empty_run': (p) => {
    if (!p) return;
    updateWorkspace((s) => ({ liveMap: releaseEntry(s.liveMap, p.sessionId) }));
    if (isViewed(p.sessionId)) {
      setViewState('ready', { streamingMessageId: null });
      finishStreaming(p.sessionId);
      showChatToast(t('chat.toast.emptyRun'), 7200);
    }
  },
  'session://process_limit': (p) => {
    if (!p) return;
    updateWorkspace({
      processLimit: {
        at: Date.now(),
        maxConcurrentAgents: Math.min(32, Math.max(1, Math.round(Number(p.maxConcurrentAgents) || 1))),
        sessionId: p.sessionId ?? null,
        message: p.message ?? '',
        code: p.code || 'PROCESS_LIMIT',
      },
    });
    showChatToast(t('chat.toast.processLimit'), 5200);
    if (isViewed(p.sessionId)) setLocalError(p.message ? `PROCESS_LIMIT: ${p.message}` : 'PROCESS_LIMIT');
  },
  'session://stream_stall': (p) => {
    if (!p || !isViewed(p.sessionId)) return;
    const seconds = p.stallSeconds > 0 ? Math.round(p.stallSeconds) : 90;
    const list = transcripts.get(sessionKey(p.sessionId));
    const lp = lastPromptIndex(list);
    const turn = list.slice(lp + 1);
    const sawModelOutput = p.sawModelOutput || turn.some((m) => m.role === 'assistant' && m.content !== '');
    const sawToolActivity = p.sawToolActivity || turn.some(isToolRow);
    const signal: StallSignal = {
      id: `evt:active:${p.sessionId || 'unknown'}:${Date.now()}`,
      sessionId: p.sessionId || null,
      title: getWorkspace().view.title,
      kind: 'active',
      stallSeconds: seconds,
      tier: p.tier,
      reason: 'stall',
      at: Date.now(),
    };
    updateWorkspace((s) => ({
      liveMap: p.sessionId ? patchEntry(s.liveMap, p.sessionId, { sawModelOutput, sawToolActivity }) : s.liveMap,
      stall: { sessionId: p.sessionId || null, stallSeconds: seconds, tier: p.tier, sawModelOutput, sawToolActivity },
      stallSignals: [signal, ...s.stallSignals].slice(0, 8),
    }));
    log('stall', p.sessionId || null, `${seconds}s ${p.tier}`);
  },
  'session://tool_heartbeat': (p) => {
    if (!p) return;
    updateWorkspace((s) => ({
      liveMap: p.sessionId ? patchEntry(s.liveMap, p.sessionId, { sawToolActivity: true }) : s.liveMap,
      ...(isViewed(p.sessionId) ? { stall: null } : {}),
    }));
  },
  'session://stream_stall_hard_end': (p) => {
    if (!p) return;
    const signal: StallSignal = {
      id: `evt:hard_end:${p.sessionId || 'unknown'}:${Date.now()}`,
      sessionId: p.sessionId || null,
      title: getWorkspace().view.title,
      kind: 'hard_end',
      stallSeconds: Math.round(p.stallSeconds || 0),
      tier: '',
      reason: 'stall',
      at: Date.now(),
    };
    updateWorkspace((s) => ({ stall: null, stallSignals: [signal, ...s.stallSignals].slice(0, 8), liveMap: p.sessionId ? releaseEntry(s.liveMap, p.sessionId) : s.liveMap }));
    if (isViewed(p.sessionId)) {
      setViewState('ready', { streamingMessageId: null });
      finishStreaming(p.sessionId);
    }
    showChatToast(t('chat.toast.hardEnd'), 4200);
  },
  'session://turn_error': (p) => {
    if (!p) return;
    flushBuffers();
    if (p.sessionId) clearPendingRequests(p.sessionId);
    const summary = errorSummary(p, (k, v) => t(k, v));
    transcripts.patch(sessionKey(p.sessionId), (l) => applyTurnError(l, p, summary));
  },
  'session://permission': (p) => {
    if (!p) return;
    updateWorkspace((s) => ({ pendingPermissions: { ...s.pendingPermissions, [p.sessionId]: p } }));
    if (!isViewed(p.sessionId)) {
      showChatToast(t('chat.toast.otherPermission'), 4200);
      notify(p.sessionId, t('chat.notify.permission.title'), t('chat.notify.permission.body'), `perm-bg-${p.sessionId}`, true);
    } else notify(p.sessionId, t('chat.notify.permission.title'), t('chat.notify.permission.body'), `perm-${p.rpcId}`, true);
  },
  'session://ask_user': (p) => {
    if (!p || p.rpcId === undefined || p.rpcId === null || !p.questions?.length) return;
    updateWorkspace((s) => ({ pendingQuestions: { ...s.pendingQuestions, [p.sessionId]: p } }));
    if (!isViewed(p.sessionId)) {
      showChatToast(t('chat.toast.otherPermission'), 4200);
      notify(p.sessionId, t('chat.notify.question.title'), t('chat.notify.question.body'), `ask-bg-${p.sessionId}`, true);
    } else notify(p.sessionId, t('chat.notify.question.title'), t('chat.notify.question.body'), `ask-${p.rpcId}`, true);
  },
  'session://ask_user_cleared': (p) => p && clearPendingRequests(p.sessionId),
  'session://title': (p) => {
    if (!p) return;
    updateWorkspace((s) => ({
      sessions: s.sessions.map((m) => (m.id === p.sessionId ? { ...m, title: p.title } : m)),
      view: s.view.sessionId === p.sessionId || s.viewedSessionId === p.sessionId ? { ...s.view, title: p.title } : s.view,
      liveHost: s.liveHost.sessionId === p.sessionId ? { ...s.liveHost, title: p.title } : s.liveHost,
    }));
  },
  'session://index_changed': (p) => {
    void reloadSessions();
    const s = getWorkspace();
    if (p?.sessionId && p.sessionId === s.viewedSessionId && !s.opening) {
      const id = p.sessionId;
      const started = epochOf(id);
      void loadStored(id, true).then((list) => {
        if (!list || getWorkspace().viewedSessionId !== id || epochOf(id) !== started) return;
        transcripts.set(id, list);
      });
    }
  },
};

export async function reloadSessions(): Promise<void> {
  try {
    const list = await cmd.sessionsList();
    if (Array.isArray(list)) updateWorkspace({ sessions: list as SessionMetaLite[] });
  } catch {
    // The list shown stays.
  }
}

export async function reloadProjects(): Promise<void> {
  try {
    const list = await cmd.projectsList();
    if (Array.isArray(list)) updateWorkspace({ projects: list as ProjectLite[] });
  } catch {
    // The list shown stays.
  }
}

// Sets the listeners up once the live host is known. Returns the function that tears the
// workspace down (buffers flushed and disposed, listeners ended, timers cancelled).
export async function startWorkspace(options: { windowSessionId?: string | null } = {}): Promise<() => void> {
  disposed = false;
  updateWorkspace({ unread: readList(unreadKey), muted: readList(muteKey), windowSessionId: options.windowSessionId ?? null });
  streamBuffer = new StreamBuffer(deliverChunk, flushInterval());
  toolBuffer = new ToolBuffer(deliverTools, flushInterval());
  let stopBadge = () => {};
  const stop = () => {
    disposed = true;
    flushBuffers();
    streamBuffer?.dispose();
    toolBuffer?.dispose();
    streamBuffer = toolBuffer = null;
    unlisteners.forEach((u) => u());
    unlisteners = [];
    stopBadge();
    timers.forEach((h) => clearTimeout(h));
    timers.clear();
    stopHealWatch();
  };
  if (!hasHost()) return stop;
  // The main window keeps the tray's count; a chat window of its own leaves it alone.
  if (!options.windowSessionId && !isMirrorClient()) stopBadge = keepTrayBadge();
  try {
    const host = (await cmd.sessionGetState()) as SessionStateView | null;
    if (disposed) return stop;
    if (host && (!options.windowSessionId || host.sessionId === options.windowSessionId)) {
      updateWorkspace((s) => ({ liveHost: host, liveMap: host.sessionId ? setLiveState(s.liveMap, host.sessionId, host.state, host.streamingMessageId) : s.liveMap }));
    }
    for (const [name, handler] of Object.entries(handlers)) {
      const off = await listen<unknown>(name, (payload) => {
        if (disposed) return;
        (handler as (p: unknown) => void)(payload);
      });
      if (disposed) off();
      else unlisteners.push(off);
    }
    if (isMirrorClient() && !disposed) unlisteners.push(onMirrorReconnect(() => void resyncAfterReconnect()));
  } catch (error) {
    setLocalError(errorText(error));
  }
  return stop;
}

// The tray's badge: the number of unread chats (at most 99) while the preference is on, else
// none. Sent again only when that number changes.
function keepTrayBadge(): () => void {
  let sent = -1;
  const send = () => {
    const n = readPref<boolean>('pelmor.trayBusyBadge') === false ? 0 : Math.min(99, getWorkspace().unread.length);
    if (n === sent) return;
    sent = n;
    void cmd.traySetBusyCount({ count: n }).catch(() => {});
  };
  const off = subscribeWorkspace(send);
  window.addEventListener('dovu-tray-busy-badge-change', send);
  send();
  return () => {
    off();
    window.removeEventListener('dovu-tray-busy-badge-change', send);
  };
}

// A phone's socket came back after a drop: the events sent meanwhile are lost, so the live
// state, the chat list and the open chat are read again from the host. A turn that ended
// while the phone was away ends on screen here, and its stored reply replaces what the
// phone caught of it.
// Only the newest of these reads decides: the socket can drop again while one is under way,
// and each reconnection starts another.
let resyncTickets = 0;
async function resyncAfterReconnect(): Promise<void> {
  if (disposed) return;
  const ticket = ++resyncTickets;
  const newest = () => !disposed && ticket === resyncTickets;
  const id = getWorkspace().viewedSessionId;
  if (id) patchyStreams.add(id);
  void reloadSessions();
  const endsBefore = id ? (turnEnds.get(id) ?? 0) : 0;
  let host: SessionStateView | null;
  try {
    host = (await cmd.sessionGetState()) as SessionStateView | null;
  } catch {
    // Whether the turn still runs is not known: what the phone caught stays marked as
    // patchy, and the next reconnection (or the turn's end) reads the store again.
    return;
  }
  if (!newest()) return;
  // The host's answer can be older than the turn's end that reached the page meanwhile (the
  // stream's frames may overtake it): a turn it reports running is over, and the end of that
  // patchy turn reads the store.
  if (id && (turnEnds.get(id) ?? 0) !== endsBefore) return;
  if (host) applyStateView(host, false);
  if (!id) return;
  const reloaded = await loadStored(id, true);
  if (!reloaded || !newest() || getWorkspace().viewedSessionId !== id) return;
  // While the turn still runs, what the phone caught is kept and the turn's end settles it;
  // a quiet chat is shown as stored.
  const running = host?.sessionId === id && isBusy(host.state);
  if (running) transcripts.patch(id, (live) => (live.length ? mergeReloadIntoLive(live, reloaded) : reloaded));
  else {
    transcripts.set(id, reloaded);
    patchyStreams.delete(id);
  }
}

// ---- Opening a session ----

// Timing marks of an open, read by the benchmark; only the latest of each is kept.
function mark(name: string): void {
  if (typeof performance === 'undefined' || !performance.mark) return;
  performance.clearMarks(name);
  performance.mark(name);
}

let openGeneration = 0;
type ViewChange = (from: string | null, to: string | null) => void;
const viewChangeListeners = new Set<ViewChange>();

// The composer saves and restores its draft around a change of the viewed session.
export function onViewedSessionChange(listener: ViewChange): () => void {
  viewChangeListeners.add(listener);
  return () => viewChangeListeners.delete(listener);
}

type ReplyListener = (sessionId: string) => void;
const replyListeners = new Set<ReplyListener>();

// Told when a session's last reply is there to be read: its turn ended (a done chunk, or the
// session left the busy states in the background) or it was opened.
export function onReplySettled(listener: ReplyListener): () => void {
  replyListeners.add(listener);
  return () => replyListeners.delete(listener);
}

function replySettled(sessionId: string): void {
  replyListeners.forEach((l) => l(sessionId));
}

function projectOf(sessionId: string | null): ProjectLite | null {
  const s = getWorkspace();
  const meta = sessionId ? s.sessions.find((m) => m.id === sessionId) : null;
  const id = meta?.projectId || s.currentProjectId;
  return s.projects.find((p) => p.id === id) ?? null;
}

function generalFolder(): string | null {
  return getWorkspace().projects.find((p) => p.system || p.id === 'system:general')?.path ?? null;
}

function viewFromLive(sessionId: string): SessionStateView {
  const s = getWorkspace();
  const meta = s.sessions.find((m) => m.id === sessionId);
  if (s.liveHost.sessionId === sessionId) return { ...s.liveHost, title: meta?.title || s.liveHost.title };
  const e = s.liveMap[sessionId];
  const keep = e && isActive(e.state);
  return { ...emptyView, sessionId, state: keep ? e.state : 'idle', streamingMessageId: keep ? e.streamingMessageId : null, title: meta?.title ?? '' };
}

function differs(a: readonly TranscriptMessage[], b: readonly TranscriptMessage[]): boolean {
  return a.length !== b.length || a[0]?.id !== b[0]?.id || a[a.length - 1]?.id !== b[b.length - 1]?.id;
}

// Shows a session (null: a new chat with no session). Returns when its stored messages are
// shown, or when another open superseded this one.
export async function openSession(sessionId: string | null, options: { warmConnect?: boolean } = {}): Promise<void> {
  const generation = ++openGeneration;
  const from = getWorkspace().viewedSessionId;
  const current = () => generation === openGeneration && getWorkspace().viewedSessionId === sessionId;
  timers.forEach((h) => clearTimeout(h));
  timers.clear();
  flushBuffers();
  viewChangeListeners.forEach((l) => l(from, sessionId));
  transcripts.view(sessionId);
  updateWorkspace({
    viewedSessionId: sessionId,
    view: sessionId ? viewFromLive(sessionId) : emptyView,
    localError: null,
    stall: null,
    turnStartedAt: null,
    opening: sessionId !== null,
  });
  if (!sessionId) return;
  mark('pelmor:chat-open-start');
  markUnread(sessionId, false);
  // The whole stored chat as read, for the reconciling reload to compare with; null when it
  // was not read whole.
  let full: ChatMessageStored[] | null = null;
  try {
    // The newest page first: a long chat's last turns show while its older messages are
    // still on their way.
    const newest = await storedPage(sessionId, false, null, newestPageSize).catch(() => null);
    mark('pelmor:chat-messages-received');
    if (!current()) return;
    if (newest) {
      // The latest turns show first; older history is converted in slices afterwards, so a
      // long chat opens without one long pause of the page. A page begins at a prompt, so no
      // turn is cut in two.
      let cut = 0;
      let shown = newest.list;
      let paged = !newest.whole;
      const prompt = newest.list.findIndex((m) => m.role === 'user');
      if (paged && prompt < 0) {
        // One turn longer than the page: read whole, as a short chat.
        const all = await storedWhole(sessionId, false, current);
        if (!current()) return;
        if (all) {
          shown = all;
          paged = false;
        }
      }
      if (!paged) {
        full = shown;
        cut = tailStart(full, firstSliceSize);
        shown = full.slice(cut);
      } else shown = newest.list.slice(prompt);
      const tail = await resolveMedia(sessionId, normalizeTranscript(storedToTranscript(shown)));
      convertedWarmers.forEach((warm) => warm(tail));
      // The answer is read and converted in one task and drawn in the next, so neither is long.
      await nextTask();
      if (!current()) return;
      transcripts.patch(sessionId, (cached) => normalizeTranscript(mergeCachedWithStored(cached, tail)));
      mark('pelmor:chat-open-loaded');
      replySettled(sessionId);
      let head: ChatMessageStored[] = full ? full.slice(0, cut) : [];
      if (paged && shown.length) {
        const older = await storedBefore(sessionId, shown[0].id, current);
        if (!current()) return;
        // A chat that changed under the reader (a rewind) is left to the reconciling reload.
        if (older) {
          head = older;
          full = [...older, ...shown];
        }
      }
      if (head.length) {
        await prependHistory(sessionId, head, current);
        // The file changes are gathered over the whole chat in a task after the one that
        // drew its older history.
        await yieldToPage();
      }
      if (!current()) return;
      rebuildChanges(sessionId);
      mark('pelmor:chat-open-done');
    }
  } finally {
    if (generation === openGeneration) updateWorkspace({ opening: false });
  }
  if (!current()) return;
  if (getWorkspace().windowSessionId === null && hasHost() && !isMirrorClient())
    void cmd.settingsRememberLastSession({ sessionId, projectId: projectOf(sessionId)?.id ?? null }).catch(() => {});
  timers.add(
    setTimeout(async () => {
      // A turn under way (a send right after opening) is read from the store as it ends: a
      // copy read in its middle would put its first pieces back under the ones streamed since.
      if (!current() || getWorkspace().sendInFlight || isBusy(getWorkspace().view.state)) return;
      const raw = await storedWhole(sessionId, true, current);
      if (!raw || !current() || getWorkspace().sendInFlight || isBusy(getWorkspace().view.state)) return;
      // Unchanged on disk: nothing to convert again.
      if (full && raw.length === full.length && raw[0]?.id === full[0]?.id && raw[raw.length - 1]?.id === full[full.length - 1]?.id) return;
      const again = normalizeTranscript(storedToTranscript(raw));
      const shown = transcripts.get(sessionId);
      if (differs(shown, again)) transcripts.set(sessionId, normalizeTranscript(mergeCachedWithStored(shown, again)));
    }, 500),
  );
  if (options.warmConnect !== false)
    timers.add(
      setTimeout(() => {
        const s = getWorkspace();
        // A chat that is already working is connected; its state comes from its events, and a
        // late "ready" from this connect would end its turn on screen and flush its queue.
        if (!current() || s.sendInFlight || s.connecting || s.view.state === 'ready' || isBusy(s.view.state)) return;
        const project = projectOf(sessionId);
        if (project && (project.trusted === false || project.pathOk === false)) return;
        void cmd
          .sessionConnect({ projectPath: project?.path ?? generalFolder(), sessionId, mode: null })
          .then((v) => {
            const now = getWorkspace();
            if (current() && v && !now.sendInFlight && !isBusy(now.view.state)) applyConnected(v as SessionStateView);
          })
          .catch((e) => console.warn('warm connect failed', e));
      }, 350),
    );
}

const firstSliceSize = 240;
const sliceSize = 40;
// Stored messages asked for at once: the newest page as many as the first slice shows, older
// pages of a size whose answer the page receives and parses well within a frame's budget.
const newestPageSize = firstSliceSize;
const olderPageSize = 500;

interface StoredPage {
  list: ChatMessageStored[];
  // The answer holds the whole chat: the chat is shorter than the page, or the host answers
  // whole chats (one that does not page).
  whole: boolean;
}

// The last `limit` stored messages before the message `before` (before the end when null);
// null for an answer that is not a list. Rejects when the host cannot answer (the chat
// changed under the reader: `before` is gone).
async function storedPage(sessionId: string, reconcile: boolean, before: string | null, limit: number): Promise<StoredPage | null> {
  const raw = await cmd.sessionMessages({ id: sessionId, reconcile, before, limit });
  if (!Array.isArray(raw)) return null;
  const list = raw as ChatMessageStored[];
  const unpaged = list.length > limit || (before !== null && list.some((m) => m.id === before));
  return { list, whole: unpaged || (before === null && list.length < limit) };
}

// Every stored message before the message `before`, read page by page from the newest; null
// when a read failed or the chat changed meanwhile.
async function storedBefore(sessionId: string, before: string, current: () => boolean): Promise<ChatMessageStored[] | null> {
  const pages: ChatMessageStored[][] = [];
  let anchor = before;
  for (;;) {
    if (!current()) return null;
    const page = await storedPage(sessionId, false, anchor, olderPageSize).catch(() => null);
    if (!page) return null;
    if (page.whole) {
      // A host that answers whole chats: the messages before the anchor are in the answer.
      const at = page.list.findIndex((m) => m.id === before);
      return at >= 0 ? page.list.slice(0, at) : null;
    }
    if (page.list.length) pages.push(page.list);
    if (page.list.length < olderPageSize) return pages.reverse().flat();
    anchor = page.list[0].id;
  }
}

// The whole stored chat, read newest page first in answers small enough to take between
// frames; null when it could not be read.
async function storedWhole(sessionId: string, reconcile: boolean, current: () => boolean): Promise<ChatMessageStored[] | null> {
  const newest = await storedPage(sessionId, reconcile, null, newestPageSize).catch(() => null);
  if (!newest || newest.whole || !newest.list.length) return newest?.list ?? null;
  const older = await storedBefore(sessionId, newest.list[0].id, current);
  if (older) return [...older, ...newest.list];
  if (!current()) return null;
  // Changed meanwhile: read in one answer.
  const raw = await cmd.sessionMessages({ id: sessionId, reconcile: false }).catch(() => null);
  return Array.isArray(raw) ? (raw as ChatMessageStored[]) : null;
}

// Where the first slice of a long chat begins: about `size` messages from the end, moved back
// to a user message so that no turn is cut in two.
function tailStart(list: readonly ChatMessageStored[], size: number): number {
  if (list.length <= size) return 0;
  for (let i = list.length - size; i > 0; i--) if (list[i].role === 'user') return i;
  return 0;
}

const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));
// A task of its own right after the ones queued now: a message to itself, not a timer, which
// a page in the background would hold back.
const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      channel.port2.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
const afterPaint = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

type ConvertedWarmer = (messages: readonly TranscriptMessage[]) => void;
const convertedWarmers = new Set<ConvertedWarmer>();

// What the views keep per message (row heights, token estimates) is worked out while the
// messages are converted (older history slice by slice), so the render that adds them only
// reads it.
export function onStoredMessagesConverted(warm: ConvertedWarmer): () => void {
  convertedWarmers.add(warm);
  return () => convertedWarmers.delete(warm);
}

// Converts older history from the end backwards, a few turns at a time, giving the page back
// after each few milliseconds of work.
async function prependHistory(sessionId: string, head: ChatMessageStored[], current: () => boolean): Promise<void> {
  const pieces: TranscriptMessage[][] = [];
  await afterPaint();
  let end = head.length;
  while (end > 0) {
    if (!current()) return;
    const began = performance.now();
    while (end > 0 && performance.now() - began < 8) {
      // A piece begins at a user message, so no turn is split between two pieces.
      let from = Math.max(0, end - sliceSize);
      while (from > 0 && head[from].role !== 'user') from--;
      const piece = normalizeTranscript(storedToTranscript(head.slice(from, end)));
      convertedWarmers.forEach((warm) => warm(piece));
      pieces.push(piece);
      end = from;
    }
    await yieldToPage();
  }
  const converted = pieces.reverse().flat();
  if (!current()) return;
  transcripts.patch(sessionId, (list) => {
    const ids = new Set(list.map((m) => m.id));
    const older = converted.filter((m) => !ids.has(m.id));
    return older.length ? [...older, ...list] : list;
  });
}

function rebuildChanges(sessionId: string): void {
  const list = transcripts.get(sessionId);
  updateWorkspace((s) => {
    const known = s.changes[sessionId] ?? [];
    let rebuilt: SessionFileChange[] = [];
    for (const m of list)
      if (isToolRow(m))
        rebuilt = mergeChange(rebuilt, { path: m.toolPath, toolKind: m.toolKind, status: m.toolStatus || 'completed', toolCallId: toolRowCallId(m), title: m.content, updatedAt: Date.parse(m.createdAt) || Date.now() });
    for (const k of known.slice().reverse()) if (k.before || k.after) rebuilt = mergeChange(rebuilt, { ...k });
    return { changes: { ...s.changes, [sessionId]: rebuilt } };
  });
}

function applyConnected(v: SessionStateView): void {
  updateWorkspace((s) => ({
    liveHost: v,
    view: v.sessionId === s.viewedSessionId ? v : s.view,
    liveMap: v.sessionId ? setLiveState(s.liveMap, v.sessionId, v.state, v.streamingMessageId) : s.liveMap,
  }));
}

// ---- Making sure the viewed session is connected ----

export interface ConnectOptions {
  force?: boolean;
  mode?: string | null;
  jsonSchema?: string | null;
  worktree?: { path: string; branch: string } | null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function ensureConnected(options: ConnectOptions = {}): Promise<string | null> {
  const start = getWorkspace();
  let sessionId = start.viewedSessionId;
  const project = projectOf(sessionId);
  if (project && project.trusted === false) {
    setLocalError(t('chat.connect.untrusted', { name: project.name ?? project.id }));
    return null;
  }
  if (project && project.pathOk === false) {
    setLocalError(t('chat.connect.missing', { name: project.name ?? project.id }));
    return null;
  }
  if (!options.force && sessionId) {
    const ready = (v: SessionStateView) => v.sessionId === sessionId && v.state === 'ready' && !v.lastError;
    if (ready(start.view) || ready(start.liveHost)) return sessionId;
  }
  if (getWorkspace().connecting) {
    const until = Date.now() + 120_000;
    while (getWorkspace().connecting && Date.now() < until) await sleep(50);
    if (getWorkspace().connecting) return null;
    const v = getWorkspace().view;
    if (sessionId && v.sessionId === sessionId && v.state === 'ready') return sessionId;
  }
  updateWorkspace({ connecting: true });
  try {
    if (!sessionId) {
      const meta = (await cmd.sessionCreate({ projectId: project?.id ?? start.currentProjectId ?? null, title: t('chat.newChatTitle'), scheduled: false })) as SessionMetaLite;
      sessionId = meta.id;
      if (options.jsonSchema) await cmd.sessionSetJsonSchema({ id: sessionId, jsonSchema: options.jsonSchema }).catch(() => {});
      transcripts.move(null, sessionId);
      if (options.worktree) await cmd.sessionSetWorktree({ id: sessionId, worktreePath: options.worktree.path, worktreeBranch: options.worktree.branch }).catch(() => {});
      ++openGeneration;
      updateWorkspace((s) => ({ viewedSessionId: sessionId, view: { ...s.view, sessionId, title: meta.title ?? '' } }));
      viewChangeListeners.forEach((l) => l(null, sessionId));
      void reloadSessions();
    }
    const v = (await cmd.sessionConnect({ projectPath: project?.path ?? generalFolder(), sessionId, mode: options.mode ?? null })) as SessionStateView;
    applyConnected(v);
    if (v.lastError || v.state !== 'ready') {
      setLocalError(`${v.lastError?.code ?? 'AGENT_CRASHED'}: ${v.lastError?.message ?? 'connect failed'}`);
      return null;
    }
    return sessionId;
  } catch (error) {
    setLocalError(errorText(error));
    return null;
  } finally {
    updateWorkspace({ connecting: false });
  }
}

// ---- Sending (the composer's road; kept here so the rows and states stay in one place) ----

export interface SendInput {
  text: string;
  displayText?: string;
  attachments?: Attachment[];
  mode?: string | null;
  // The message came from the send queue, which keeps it when the send fails.
  fromQueue?: boolean;
  // Runs once the chat is connected, before the message goes out (an edit first drops the
  // old turn on the agent's side).
  beforeSend?: (sessionId: string) => Promise<void>;
  // The structured-output schema a new chat is created with.
  jsonSchema?: string | null;
}

const agentGone = (text: string) => text.includes('CONNECT_FAILED') && (text.includes('no live agent process') || text.includes('lost focus before send'));

export async function sendPrompt(input: SendInput): Promise<boolean> {
  const shown = input.displayText ?? input.text;
  const viewed = getWorkspace().viewedSessionId;
  // The new turn shows from now on: a read of the store made for the last turn's end would
  // take the new reply for the old one.
  if (viewed) dropPendingStoreReads(viewed);
  patchTranscript(viewed, (l) => appendOptimisticSend(l, shown, input.attachments ?? []));
  updateWorkspace({ sendInFlight: true, localError: null, turnStartedAt: Date.now() });
  const failed = (text: string | null) => {
    const sessionId = getWorkspace().viewedSessionId;
    patchTranscript(sessionId, (l) => dropFailedSend(l, !!input.fromQueue));
    if (text !== null) setLocalError(text);
    settle(sessionId);
    updateWorkspace((s) => ({ turnStartedAt: null, view: sessionId ? s.view : { ...s.view, state: 'idle', streamingMessageId: null } }));
    return false;
  };
  try {
    const sessionId = await ensureConnected({ mode: input.mode, jsonSchema: input.jsonSchema ?? null });
    // The connect has already put its reason on the error line.
    if (!sessionId) return failed(getWorkspace().localError ? null : t('chat.send.noConnect'));
    if (input.beforeSend) await input.beforeSend(sessionId);
    updateWorkspace((s) => ({ liveMap: setLiveState(s.liveMap, sessionId, 'streaming', null), view: { ...s.view, state: 'streaming' } }));
    const send = () => cmd.sessionSend({ text: input.text, displayText: shown, attachments: input.attachments ?? [], sessionId });
    try {
      await send();
    } catch (error) {
      if (!agentGone(errorText(error))) throw error;
      if (!(await ensureConnected({ force: true, mode: input.mode }))) throw error;
      await send();
    }
    return true;
  } catch (error) {
    return failed(errorText(error));
  } finally {
    updateWorkspace({ sendInFlight: false });
  }
}

// ---- Stopping ----

export async function stopTurn(): Promise<void> {
  const sessionId = getWorkspace().viewedSessionId;
  if (!sessionId) return;
  const started = Date.now();
  updateWorkspace({ stopLatch: { phase: 'waiting', sessionId, startedAt: started } });
  const hasEndMarker = () => transcripts.get(sessionId).some((m) => m.marker === 'turn_end' || m.marker === 'turn_cancelled');
  const endRow = (id: string): TranscriptMessage => ({
    id,
    role: 'tool',
    content: 'turn_end|user_stop',
    marker: 'turn_end',
    toolStatus: 'user_stop',
    isError: false,
    attachments: [],
    createdAt: new Date().toISOString(),
    streaming: false,
  });
  const force = setTimeout(() => {
    const s = getWorkspace();
    if (s.stopLatch.phase !== 'waiting' || s.stopLatch.sessionId !== sessionId || !isBusy(s.view.state)) return;
    updateWorkspace({ stopLatch: { ...s.stopLatch, phase: 'force_idle' } });
    settle(sessionId);
    transcripts.patch(sessionId, (l) => [...finishAll(l), endRow(`end-stop-${Date.now()}`)]);
    clearTurn();
  }, 2050);
  timers.add(force);
  try {
    await cmd.sessionStop({ sessionId });
    clearTurn();
    clearPendingRequests(sessionId);
    settle(sessionId);
    const forced = getWorkspace().stopLatch.phase === 'force_idle';
    transcripts.patch(sessionId, (l) => {
      const done = finishAll(l);
      return forced || hasEndMarker() ? done : [...done, endRow(`end-stop-ok-${Date.now()}`)];
    });
    clearTimeout(force);
    updateWorkspace({ stopLatch: idleLatch });
  } catch (error) {
    setLocalError(errorText(error));
  }
}

export async function stopSessions(ids: readonly string[]): Promise<{ ok: number; failed: number }> {
  const unique = [...new Set(ids)];
  const results = await Promise.allSettled(unique.map((id) => cmd.sessionStop({ sessionId: id })));
  let ok = 0;
  results.forEach((r, i) => {
    if (r.status !== 'fulfilled') return;
    ok++;
    const id = unique[i];
    updateWorkspace((s) => ({ liveMap: setLiveState(s.liveMap, id, 'ready') }));
    clearPendingRequests(id);
  });
  const failed = unique.length - ok;
  if (failed) showChatToast(t('chat.toast.stopSome', { ok, fail: failed }), 4000);
  return { ok, failed };
}

export function busySessions(): string[] {
  return busySessionIds(getWorkspace().liveMap);
}

// ---- Healing a send that never reached the agent ----

let healTimer: ReturnType<typeof setInterval> | null = null;
let healing = false;

export type RestoreDraft = (text: string) => void;
let restoreDraft: RestoreDraft | null = null;

// The composer tells where a healed prompt's text goes back to.
export function setDraftRestorer(fn: RestoreDraft | null): void {
  restoreDraft = fn;
}

export function healOnce(now: number = Date.now()): boolean {
  if (healing) return false;
  const s = getWorkspace();
  if (s.turnStartedAt === null || now - s.turnStartedAt < 30_000) return false;
  const key = viewedKey();
  const candidate = healCandidate(transcripts.get(key));
  if (!candidate) return false;
  const e = s.viewedSessionId ? s.liveMap[s.viewedSessionId] : undefined;
  if (e && isActive(e.state)) return false;
  healing = true;
  try {
    transcripts.patch(key, (l) => l.filter((m) => !candidate.dropIds.includes(m.id)));
    updateWorkspace((w) => ({
      liveMap: w.viewedSessionId ? releaseEntry(w.liveMap, w.viewedSessionId) : w.liveMap,
      view: { ...w.view, state: w.viewedSessionId ? 'ready' : 'idle', lastError: null },
      turnStartedAt: null,
      stall: null,
      sendInFlight: false,
      localError: t('chat.heal.restored'),
    }));
    restoreDraft?.(candidate.restoreText);
    showChatToast(t('chat.heal.restored'), 5200);
    return true;
  } finally {
    healing = false;
  }
}

export function startHealWatch(): void {
  if (healTimer !== null) return;
  healOnce();
  healTimer = setInterval(() => healOnce(), 5000);
}

export function stopHealWatch(): void {
  if (healTimer !== null) clearInterval(healTimer);
  healTimer = null;
}

// ---- Start-up: the chat to show first ----

export async function openInitialSession(windowSessionId: string | null): Promise<void> {
  await Promise.all([reloadSessions(), reloadProjects()]);
  const s = getWorkspace();
  if (windowSessionId) {
    if (s.sessions.some((m) => m.id === windowSessionId)) await openSession(windowSessionId);
    else setLocalError(t('chat.windowSessionMissing'));
    return;
  }
  if (!hasHost()) return;
  try {
    const settings = (await cmd.settingsGet()) as { reopenLastSession?: boolean; lastSessionId?: string } | null;
    const last = settings?.lastSessionId;
    if (settings?.reopenLastSession && last && s.sessions.some((m) => m.id === last && !m.archived) && getWorkspace().viewedSessionId === null) await openSession(last);
  } catch {
    // Without settings the workspace starts on a new chat.
  }
}
