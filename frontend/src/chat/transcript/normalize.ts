// Folding and ordering for display: one reply per turn, tool rows gathered into the reply
// they belong to, and every finished reply read as thinking, tools, answer.
import { compactSegments, inDisplayOrder, toDisplayOrder } from './segments';
import { parseToolStep } from './stored';
import type { ToolSegment, TranscriptMessage, TranscriptSegment } from './types';
import { phaseSeparator } from './types';
import { derive, isToolRow, segmentCollapseKey, toolRowCallId } from './vocabulary';

const isFinishedReply = (m: TranscriptMessage) => m.role === 'assistant' && !m.isError && !m.streaming;

export function toolSegmentOfRow(m: TranscriptMessage): ToolSegment {
  const status = (m.toolStatus ?? '').toLowerCase() || 'completed';
  let detail = m.toolDetail ?? '';
  if (m.content.startsWith('tool_step|')) {
    const parsed = parseToolStep(m.content);
    if (parsed.detail.length > detail.length) detail = parsed.detail;
  }
  const title = m.content.startsWith('tool_step|') ? parseToolStep(m.content).title : m.content;
  return {
    kind: 'tool',
    toolCallId: toolRowCallId(m),
    title,
    toolKind: m.toolKind ?? '',
    status,
    detail,
    path: m.toolPath ?? '',
    input: m.toolInput ?? '',
    streaming: false,
    isError: m.isError || status === 'failed' || status === 'error',
    createdAt: m.createdAt,
  };
}

function hasTool(segments: readonly TranscriptSegment[], tool: ToolSegment): boolean {
  const key = segmentCollapseKey(tool);
  return segments.some((s) => s.kind === 'tool' && (s.toolCallId === tool.toolCallId || (key !== null && segmentCollapseKey(s) === key)));
}

// Adds tool segments to a reply: merged into place when the call is already there; when the
// reply had no tools yet, they go between its thinking and its answer.
export function attachTools(reply: TranscriptMessage, tools: readonly ToolSegment[], before: readonly ToolSegment[] = []): TranscriptMessage {
  if (!tools.length && !before.length) return reply;
  const segments = reply.segments ?? [];
  const hadTools = segments.some((s) => s.kind === 'tool');
  let next: TranscriptSegment[];
  if (hadTools) next = [...before.filter((t) => !hasTool(segments, t)), ...segments, ...tools];
  else {
    const thoughts = segments.filter((s) => s.kind === 'thought');
    const others = segments.filter((s) => s.kind !== 'thought' && s.kind !== 'content');
    const content = segments.filter((s) => s.kind === 'content');
    next = [...thoughts, ...others, ...before, ...tools, ...content];
  }
  const compacted = compactSegments(next);
  if (compacted.length === segments.length && compacted.every((s, i) => s === segments[i])) return reply;
  return derive(reply, compacted);
}

function replySegments(m: TranscriptMessage): TranscriptSegment[] {
  if (m.segments) return m.segments;
  const out: TranscriptSegment[] = [];
  if (m.thought) out.push({ kind: 'thought', text: m.thought });
  if (m.content) out.push({ kind: 'content', text: m.content });
  return out;
}

function foldReplies(replies: TranscriptMessage[]): TranscriptMessage {
  let main = -1;
  for (let i = replies.length - 1; i >= 0; i--)
    if (replies[i].content.trim() !== '') {
      main = i;
      break;
    }
  if (main < 0) main = replies.length - 1;
  const mainText = replies[main].content;
  let longest = main;
  for (let i = 0; i < replies.length; i++) if (replies[i].content.length > replies[longest].content.length) longest = i;
  if (longest !== main) {
    const l = replies[longest].content;
    if (l.includes(mainText) || l.length >= mainText.length + 80) main = longest;
  }
  const text = replies[main].content;
  const lead: string[] = [];
  const thoughts: string[] = [];
  const nonContent: TranscriptSegment[] = [];
  replies.forEach((r, i) => {
    if (i !== main && r.content.trim() !== '' && !text.includes(r.content)) lead.push(r.content);
    for (const s of replySegments(r)) if (s.kind !== 'content') nonContent.push(s);
    if (r.thought) thoughts.push(r.thought);
  });
  const first = replies[0];
  const segments = compactSegments([...nonContent, ...(text ? [{ kind: 'content' as const, text }] : [])]);
  const attachments = replies.flatMap((r) => r.attachments).filter((a, i, all) => all.findIndex((b) => b.path === a.path) === i);
  let folded: TranscriptMessage = derive({ ...replies[main], id: first.id, createdAt: first.createdAt, attachments }, segments);
  if (lead.length) folded = { ...folded, leadFragments: [...(replies[main].leadFragments ?? []), ...lead] };
  if (thoughts.length) folded = { ...folded, thought: thoughts.join(phaseSeparator), thoughtPhases: thoughts.flatMap((t) => t.split(phaseSeparator)) };
  return folded;
}

// Splits a list into turns: each turn starts at a user message (interjections too).
function turnsOf(list: readonly TranscriptMessage[]): TranscriptMessage[][] {
  const turns: TranscriptMessage[][] = [[]];
  for (const m of list) {
    if (m.role === 'user') turns.push([m]);
    else turns[turns.length - 1].push(m);
  }
  return turns.filter((t) => t.length);
}

function normalizeTurn(turn: TranscriptMessage[]): TranscriptMessage[] {
  // 1. Fold the finished replies.
  let msgs = turn;
  const finished = msgs.filter(isFinishedReply);
  if (finished.length > 1) {
    const folded = foldReplies(finished);
    const at = msgs.indexOf(finished[0]);
    const others = msgs.filter((m) => !finished.includes(m));
    const head = others.filter((m) => msgs.indexOf(m) < at);
    const tail = others.filter((m) => msgs.indexOf(m) > at);
    msgs = [...head, folded, ...tail];
  }
  // 2. Gather the tool rows into the replies.
  const replyIdx = msgs.map((m, i) => (m.role === 'assistant' && !m.isError ? i : -1)).filter((i) => i >= 0);
  if (replyIdx.length) {
    const seen = new Set<string>();
    const rowsAt = msgs.map((m) => {
      if (!isToolRow(m)) return null;
      const id = toolRowCallId(m);
      if (seen.has(id)) return null;
      seen.add(id);
      return toolSegmentOfRow(m);
    });
    if (rowsAt.some(Boolean)) {
      msgs = msgs.map((m, i) => {
        const k = replyIdx.indexOf(i);
        if (k < 0) return m;
        const end = k + 1 < replyIdx.length ? replyIdx[k + 1] : msgs.length;
        const start = k === 0 ? 0 : i;
        const tools = rowsAt.slice(start, end).filter((t): t is ToolSegment => !!t);
        return attachTools(m, tools);
      });
    }
  }
  // 3. Finished replies read thought, tool, answer.
  return msgs.map((m) => {
    if (!isFinishedReply(m) || !m.segments || inDisplayOrder(m.segments)) return m;
    return derive(m, toDisplayOrder(m.segments));
  });
}

// Turns that are the output of normalisation, by their first message. Normalising such a
// turn again gives the same display, so a list put together from normalised pieces (older
// history converted in slices, a stored list merged with the cache) is not worked through a
// second time when the view normalises what it shows.
const normalizedTurns = new WeakMap<TranscriptMessage, readonly TranscriptMessage[]>();

function normalizeTurnOnce(turn: TranscriptMessage[]): TranscriptMessage[] {
  const known = normalizedTurns.get(turn[0]);
  if (known && known.length === turn.length && known.every((m, j) => m === turn[j])) return turn;
  const out = normalizeTurn(turn);
  if (out.length) normalizedTurns.set(out[0], out);
  return out;
}

export function normalizeTranscript(list: readonly TranscriptMessage[]): TranscriptMessage[] {
  const out = turnsOf(list).flatMap(normalizeTurnOnce);
  return out.length === list.length && out.every((m, i) => m === list[i]) ? (list as TranscriptMessage[]) : out;
}

// A normaliser that remembers its last answer per turn (keyed by the turn's first message):
// a turn whose messages are the same objects as last time gives the same output objects, so
// rows that did not change are not rendered again while another turn streams, and older
// history put in front costs nothing for the turns already seen. The turns in front of the
// first message that changed are not even looked at again: a streaming reply changes only
// the end of a long list several times a second.
export function createNormalizer(): (list: readonly TranscriptMessage[]) => TranscriptMessage[] {
  interface Turn {
    start: number;
    end: number;
    input: TranscriptMessage[];
    output: TranscriptMessage[];
    outStart: number;
  }
  let prior = new Map<TranscriptMessage, Turn>();
  let lastList: readonly TranscriptMessage[] | null = null;
  let lastTurns: Turn[] = [];
  let lastOut: TranscriptMessage[] = [];
  return (list) => {
    if (list === lastList) return lastOut;
    // The turns that end before the first changed message stay as they were.
    let same = 0;
    if (lastList) {
      const n = Math.min(list.length, lastList.length);
      while (same < n && list[same] === lastList[same]) same++;
    }
    let kept = 0;
    while (kept < lastTurns.length && lastTurns[kept].end < same) kept++;
    const turns = lastTurns.slice(0, kept);
    const from = kept ? turns[kept - 1].end : 0;
    const out = kept ? lastOut.slice(0, turns[kept - 1].outStart + turns[kept - 1].output.length) : [];
    const next = new Map<TranscriptMessage, Turn>();
    for (const t of turns) next.set(t.input[0], t);
    let start = from;
    for (const input of turnsOf(list.slice(from))) {
      const end = start + input.length;
      const old = prior.get(input[0]);
      const output = old && old.input.length === input.length && old.input.every((m, j) => m === input[j]) ? old.output : normalizeTurnOnce(input);
      const turn = { start, end, input, output, outStart: out.length };
      next.set(input[0], turn);
      turns.push(turn);
      for (const m of output) out.push(m);
      start = end;
    }
    prior = next;
    lastList = list;
    lastTurns = turns;
    lastOut = out;
    return out;
  };
}
