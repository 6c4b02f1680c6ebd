// The live events of a running turn merged into a transcript. Every function returns a new
// list, or the input list itself when the event changes nothing.
import { attachTools, toolSegmentOfRow } from './normalize';
import { compactSegments } from './segments';
import type {
  CompactEvent,
  GeneratedImageEvent,
  StreamChunk,
  ToolEvent,
  ToolSegment,
  TranscriptMessage,
  TranscriptSegment,
  TurnErrorEvent,
  TurnMarkerEvent,
} from './types';
import {
  basename,
  derive,
  finish,
  finishAll,
  isGenericTitle,
  isOpenablePath,
  isPlaceholderId,
  isToolRow,
  lastPromptIndex,
  lastUserIndex,
  nowIso,
  placeholderId,
  collapseKey,
  toolRowCallId,
  segmentCollapseKey,
} from './vocabulary';

function replace(list: readonly TranscriptMessage[], index: number, m: TranscriptMessage): TranscriptMessage[] {
  const out = list.slice();
  out[index] = m;
  return out;
}

function lastStreamingReplyAfter(list: readonly TranscriptMessage[], from: number): number {
  for (let i = list.length - 1; i > from; i--) if (list[i].role === 'assistant' && list[i].streaming) return i;
  return -1;
}

// Tool rows of the current turn that the reply does not show yet go into its segments:
// those before it in front, those after it (up to the next reply) behind.
function gatherRows(list: readonly TranscriptMessage[], index: number): TranscriptMessage[] {
  const prompt = lastPromptIndex(list);
  const reply = list[index];
  const before: ToolSegment[] = [];
  const after: ToolSegment[] = [];
  for (let i = prompt + 1; i < list.length; i++) {
    const m = list[i];
    if (i > index && m.role === 'assistant') break;
    if (!isToolRow(m)) continue;
    (i < index ? before : after).push(toolSegmentOfRow(m));
  }
  if (!before.length && !after.length) return list as TranscriptMessage[];
  const segs = reply.segments ?? [];
  const missing = (t: ToolSegment) => {
    const key = segmentCollapseKey(t);
    return !segs.some((s) => s.kind === 'tool' && (s.toolCallId === t.toolCallId || (key !== null && segmentCollapseKey(s) === key)));
  };
  const front = before.filter(missing);
  const back = after.filter(missing);
  if (!front.length && !back.length) return list as TranscriptMessage[];
  return replace(list, index, derive(reply, compactSegments([...front, ...segs, ...back])));
}

function pushText(segments: readonly TranscriptSegment[], kind: 'thought' | 'content', text: string): TranscriptSegment[] {
  const last = segments[segments.length - 1];
  if (last && last.kind === kind) return [...segments.slice(0, -1), { kind, text: last.text + text }];
  return [...segments, { kind, text }];
}

export function mergeStreamChunk(list: readonly TranscriptMessage[], chunk: StreamChunk): TranscriptMessage[] {
  const text = chunk.text ?? '';
  const id = chunk.messageId ?? '';
  if (chunk.done && text === '') return finishAll(list, (m) => m.role === 'assistant');
  const prompt = lastPromptIndex(list);
  if (chunk.kind === 'thought') {
    if (text === '') return list as TranscriptMessage[];
    let target = id ? list.findIndex((m) => m.id === id) : -1;
    if (target <= prompt) target = lastStreamingReplyAfter(list, prompt);
    if (target < 0) {
      const reply: TranscriptMessage = derive(
        { id: id || placeholderId('t-'), role: 'assistant', content: '', isError: false, attachments: [], createdAt: nowIso(), streaming: true },
        [{ kind: 'thought', text }],
      );
      return gatherRows([...list, reply], list.length);
    }
    const m = list[target];
    const next = derive({ ...m, streaming: true, id: id && isPlaceholderId(m.id) ? id : m.id }, pushText(m.segments ?? [], 'thought', text));
    return gatherRows(replace(list, target, next), target);
  }
  if (text === '' && !chunk.done) return list as TranscriptMessage[];
  let target = id ? list.findIndex((m) => m.id === id) : -1;
  if (target <= prompt) target = lastStreamingReplyAfter(list, prompt);
  if (target < 0) {
    if (text === '') return list as TranscriptMessage[];
    const reply: TranscriptMessage = derive(
      { id: id || placeholderId('a-'), role: 'assistant', content: '', isError: false, attachments: [], createdAt: nowIso(), streaming: true },
      [{ kind: 'content', text }],
    );
    return gatherRows([...list, chunk.done ? finish(reply) : reply], list.length);
  }
  const m = list[target];
  const segments = text === '' ? (m.segments ?? []) : pushText(m.segments ?? [], 'content', text);
  let next = derive({ ...m, streaming: !chunk.done, id: id && isPlaceholderId(m.id) ? id : m.id }, segments);
  if (chunk.done) next = finish(next);
  return gatherRows(replace(list, target, next), target);
}

const statusWords = /^(done|ok|failed|unavailable|识别完成|识别失败|搜索完成|搜索失败|\d+\s*image)/i;
const bareStatus = new Set(['done', 'ok', 'failed', 'unavailable', '识别完成', '识别失败', '搜索完成', '搜索失败', 'working…', '正在识别…', '正在搜索…']);

function titleFrom(e: ToolEvent, row: TranscriptMessage | undefined): string {
  const pick = (title: string, detail: string, path: string, kind: string, stored: string) => {
    if (!isGenericTitle(title)) return title.trim();
    if (detail && !statusWords.test(detail.trim())) return detail;
    if (path) return path;
    if (stored && !stored.startsWith('tool_step|') && !isGenericTitle(stored)) return stored;
    if (detail) return detail;
    return kind.replace(/[_./]/g, ' ').trim();
  };
  const t = pick(e.title ?? '', e.detail ?? '', e.path ?? '', e.kind ?? '', row?.content ?? '');
  if (t) return t;
  return row ? pick(row.content, row.toolDetail ?? '', row.toolPath ?? '', row.toolKind ?? '', '') : '';
}

function detailFrom(next: string, stored: string): string {
  if (!next) return stored;
  if (bareStatus.has(next.trim().toLowerCase()) && next.length < stored.length) return stored;
  return next;
}

// The reply of the current turn that tool calls belong to: the streaming one, else the last
// non-error reply after the last user message.
function currentReply(list: readonly TranscriptMessage[]): number {
  const user = lastUserIndex(list);
  const streaming = lastStreamingReplyAfter(list, user);
  if (streaming >= 0) return streaming;
  for (let i = list.length - 1; i > user; i--) if (list[i].role === 'assistant' && !list[i].isError) return i;
  return -1;
}

export function mergeToolStep(list: readonly TranscriptMessage[], e: ToolEvent): TranscriptMessage[] {
  const callId = e.toolCallId ?? '';
  if (!callId) return list as TranscriptMessage[];
  const status = (e.status ?? '').toLowerCase() || 'in_progress';
  const running = ['in_progress', 'pending', 'running'].includes(status);
  const rowId = `tool-${callId}`;
  const rowIndex = list.findIndex((m) => m.id === rowId || (isToolRow(m) && toolRowCallId(m) === callId));
  const row = rowIndex >= 0 ? list[rowIndex] : undefined;
  const title = titleFrom(e, row);
  const detail = detailFrom(e.detail ?? '', row?.toolDetail ?? '');
  const kind = e.kind || row?.toolKind || '';
  const path = e.path || row?.toolPath || '';
  const input = e.input || row?.toolInput || '';
  const isError = status === 'failed' || status === 'error';
  const createdAt = row?.createdAt || nowIso();
  const segment: ToolSegment = { kind: 'tool', toolCallId: callId, title, toolKind: kind, status, detail, path, input, streaming: running, isError, createdAt };
  const newRow: TranscriptMessage = {
    id: rowId,
    role: 'tool',
    content: title,
    marker: 'tool_step',
    isError,
    attachments: [],
    createdAt,
    streaming: running,
    toolCallId: callId,
    toolKind: kind,
    toolStatus: status,
    toolDetail: detail,
    toolPath: path,
    toolInput: input,
    ...(e.parentId ? { toolParentId: e.parentId } : {}),
  };
  const key = collapseKey(callId, kind, title);
  if (key) {
    const kept = list.filter((m) => !(isToolRow(m) && (toolRowCallId(m) === callId || collapseKey(toolRowCallId(m), m.toolKind, m.content) === key)));
    const reply = currentReply(kept);
    if (reply >= 0) return replace(kept, reply, attachTools(kept[reply], [segment]));
    return [...kept, newRow];
  }
  let out = rowIndex >= 0 ? replace(list, rowIndex, newRow) : [...list, newRow];
  const reply = currentReply(out);
  if (reply >= 0) out = replace(out, reply, attachTools(out[reply], [segment]));
  return out;
}

export function appendTurnMarker(list: readonly TranscriptMessage[], e: TurnMarkerEvent): TranscriptMessage[] {
  if (e.messageId && list.some((m) => m.id === e.messageId)) return list as TranscriptMessage[];
  const marker = e.marker || 'turn_cancelled';
  const row: TranscriptMessage = {
    id: e.messageId || placeholderId('marker-'),
    role: 'tool',
    content: e.content || marker,
    marker,
    toolStatus: e.reason || 'cancelled',
    isError: marker === 'turn_cancelled',
    attachments: [],
    createdAt: nowIso(),
    streaming: false,
  };
  return [...finishAll(list), row];
}

// A reply that shows nothing of its own yet (its tool steps aside).
const showsNothing = (m: TranscriptMessage) =>
  m.content === '' && !m.thought && !m.attachments.length && !(m.segments ?? []).some((s) => s.kind !== 'tool' && s.text);

// The summary is made by the caller (the error texts live with the turn-error module). The
// error takes the place of a reply that has shown nothing yet; what a reply already showed
// stays, and the error follows it.
export function applyTurnError(list: readonly TranscriptMessage[], e: TurnErrorEvent, summary: string): TranscriptMessage[] {
  let target = e.messageId ? list.findIndex((m) => m.id === e.messageId) : -1;
  if (target < 0) {
    const streaming = lastStreamingReplyAfter(list, -1);
    if (streaming >= 0 && showsNothing(list[streaming])) target = streaming;
  }
  // An empty reply of an earlier turn is not this turn's.
  if (target < 0)
    for (let i = list.length - 1; i > lastPromptIndex(list); i--)
      if (list[i].role === 'assistant' && showsNothing(list[i]) && !list[i].isError) {
        target = i;
        break;
      }
  if (target < 0) {
    const row: TranscriptMessage = { id: e.messageId || placeholderId('err-'), role: 'assistant', content: summary, isError: true, attachments: [], createdAt: nowIso(), streaming: false };
    return [...finishAll(list), row];
  }
  const m = list[target];
  const tools = (m.segments ?? []).filter((s) => s.kind === 'tool');
  const next: TranscriptMessage = derive({ ...m, id: e.messageId || m.id, isError: true, streaming: false }, [...tools, { kind: 'content', text: summary }]);
  return replace(finishAll(list), target, next);
}

export function insertInterjection(list: readonly TranscriptMessage[], message: TranscriptMessage): TranscriptMessage[] {
  let out = list.slice();
  const at = out.findIndex((m) => m.id === message.id);
  if (at >= 0) out[at] = message;
  else out.push(message);
  const pos = out.indexOf(message);
  const emptyPlaceholder = (m: TranscriptMessage) =>
    m.id.startsWith('a-pending-') && m.content === '' && !m.thought && !(m.segments ?? []).some((s) => s.kind !== 'tool' && s.text) && !m.attachments.length;
  out = out.filter((m, i) => i >= pos || !emptyPlaceholder(m));
  const p = out.indexOf(message);
  return finishAll(out, (m, i) => i < p && m.role === 'assistant');
}

export function attachGeneratedImage(list: readonly TranscriptMessage[], e: GeneratedImageEvent): TranscriptMessage[] {
  const path = (e.path ?? '').trim();
  if (!isOpenablePath(path)) return list as TranscriptMessage[];
  const image = { path, name: e.name || basename(path), isDir: false };
  let target = e.messageId ? list.findIndex((m) => m.id === e.messageId) : -1;
  if (target < 0) target = lastStreamingReplyAfter(list, -1);
  if (target < 0) for (let i = list.length - 1; i >= 0 && target < 0; i--) if (list[i].role === 'assistant') target = i;
  if (target < 0)
    return [...list, { id: placeholderId('a-img-'), role: 'assistant', content: '', isError: false, attachments: [image], createdAt: nowIso(), streaming: true, segments: [] }];
  const m = list[target];
  if (m.attachments.some((a) => a.path === path)) return list as TranscriptMessage[];
  return replace(list, target, { ...m, attachments: [...m.attachments, image] });
}

export function appendCompactRow(list: readonly TranscriptMessage[], e: CompactEvent): TranscriptMessage[] {
  if (e.messageId && list.some((m) => m.id === e.messageId)) return list as TranscriptMessage[];
  const trigger = (e.trigger ?? '').toLowerCase() || 'auto';
  const row: TranscriptMessage = {
    id: e.messageId || placeholderId('compact-'),
    role: 'tool',
    content: e.content || 'context_compact',
    marker: 'context_compact',
    compactMeta: {
      trigger,
      tokensBefore: e.tokensBefore ?? null,
      tokensAfter: e.tokensAfter ?? null,
      summaryPreview: e.summaryPreview ?? '',
      note: e.note ?? '',
    },
    isError: false,
    attachments: [],
    createdAt: nowIso(),
    streaming: false,
  };
  return [...list, row];
}
