// Small shared words of the transcript: which rows are tool rows, when two tool calls are the
// same call for display, when a title says nothing, and the placeholder ids.
import type { Attachment, ToolSegment, TranscriptMessage, TranscriptSegment } from './types';
import { phaseSeparator } from './types';

const genericTitles = new Set(['', 'tool', 'tools', '工具', 'unknown', 'function']);

export function isGenericTitle(title: string | null | undefined): boolean {
  return genericTitles.has((title ?? '').trim().toLowerCase());
}

export function isToolRow(m: TranscriptMessage): boolean {
  if (m.marker === 'tool_step') return true;
  if (m.role !== 'tool') return false;
  return m.content.startsWith('tool_step') || !!m.toolCallId || m.id.startsWith('tool-');
}

export function toolRowCallId(m: TranscriptMessage): string {
  return m.toolCallId || (m.id.startsWith('tool-') ? m.id.slice(5) : m.id);
}

const visionTitle = /识别图片|recogniz(e|ing)\s*image|image\s*descri/i;
const xTitle = /搜索\s*x\s*信息|搜索\s*x\b|search(ing)?\s*(on\s*)?x\b|\bx\s*search\b/i;
const xSearchTitle = /(?:^|\s)x(?:\s|$)|twitter|推特/i;

// The app's own image-recognition and X-search steps come under several call ids; they
// collapse to one key so that they show once.
export function collapseKey(toolCallId: string | null | undefined, kind: string | null | undefined, title: string | null | undefined): string | null {
  const id = (toolCallId ?? '').toLowerCase();
  const k = (kind ?? '').toLowerCase();
  const t = (title ?? '').toLowerCase();
  if (id.startsWith('host-vision') || k === 'vision' || visionTitle.test(t)) return 'host-vision';
  if (id.startsWith('host-x') || xTitle.test(t) || (k === 'search' && xSearchTitle.test(t))) return 'host-x';
  return null;
}

export function segmentCollapseKey(s: ToolSegment): string | null {
  return collapseKey(s.toolCallId, s.toolKind, s.title);
}

const runningStatuses = new Set(['in_progress', 'pending', 'running', '']);

export function isRunningTool(s: { streaming?: boolean; status?: string | null }): boolean {
  return !!s.streaming || runningStatuses.has((s.status ?? '').toLowerCase());
}

export function isPrompt(m: TranscriptMessage): boolean {
  return m.role === 'user' && m.marker !== 'interjection';
}

export function lastPromptIndex(list: readonly TranscriptMessage[]): number {
  for (let i = list.length - 1; i >= 0; i--) if (isPrompt(list[i])) return i;
  return -1;
}

export function lastUserIndex(list: readonly TranscriptMessage[]): number {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].role === 'user') return i;
  return -1;
}

export function isReply(m: TranscriptMessage): boolean {
  return m.role === 'assistant';
}

export function isOptimisticId(id: string): boolean {
  return /^(u|a|t)-\d+$/.test(id) || id.startsWith('a-pending-');
}

export function isPlaceholderId(id: string): boolean {
  return id === '' || id.startsWith('a-pending-') || id.startsWith('t-');
}

// Each placeholder id carries the time; a counter keeps two made in one millisecond apart
// without breaking the "prefix + digits" shape.
let lastStamp = 0;
export function placeholderId(prefix: string, now: number = Date.now()): string {
  lastStamp = Math.max(now, lastStamp + 1);
  return `${prefix}${lastStamp}`;
}

export function nowIso(): string {
  return new Date().toISOString();
}

export function basename(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

const mediaExtension = /\.(png|jpe?g|gif|webp|bmp|svg|avif|heic|mp4|webm|mov|m4v|mkv|ogv|mp3|wav|ogg|oga|opus|m4a|aac|flac)$/i;
export const videoExtension = /\.(mp4|webm|mov|m4v|mkv)$/i;

export function isAbsolutePath(p: string): boolean {
  return p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p);
}

export function isWebAddress(p: string): boolean {
  return /^https?:\/\//i.test(p);
}

// A path the page may show as a media card: an absolute local path or a web address.
export function isOpenablePath(p: string | null | undefined): boolean {
  if (!p) return false;
  const t = p.trim();
  return t !== '' && (isAbsolutePath(t) || isWebAddress(t));
}

export function isMediaPath(p: string): boolean {
  return mediaExtension.test(p.split(/[?#]/)[0]);
}

// A path or web address named in a text. It begins at the start of the text or after a
// character that cannot be part of a path, so the tail of a relative path ("out/chart.png")
// is not read as the absolute "/chart.png"; brackets and quotation marks end it.
const namedPath = /(^|[^\w.~\\/-])(https?:\/\/[^\s()<>\[\]"'`«»“”‘’]+|(?:[A-Za-z]:[\\/]|\/)[^\s()<>\[\]"'`«»“”‘’]+)/g;

// Absolute image, video and audio paths (and web addresses of them) named in a text. With
// `settledOnly`, for a text that is still arriving, a path that runs to the end of the text is
// left out: it may still be growing ("/out/chart.pn", "/out/chart.png.bak").
export function mediaPathsIn(text: string, settledOnly = false): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(namedPath)) {
    if (settledOnly && (m.index ?? 0) + m[0].length === text.length) continue;
    const p = m[2].replace(/[.,;:!?]+$/, '');
    if (isMediaPath(p) && !found.includes(p)) found.push(p);
  }
  return found;
}

// Relative image and video paths named in a reply ("out/chart.png"), for the host to resolve.
export function relativeMediaPathsIn(text: string): string[] {
  const found: string[] = [];
  const re = /(?:^|[\s(`"'])((?:\.{1,2}\/)?[\w.-]+(?:\/[\w.-]+)*\.(?:png|jpe?g|gif|webp|bmp|svg|avif|mp4|webm|mov))(?=$|[\s)`"',;:!?])/gim;
  for (const m of text.matchAll(re)) {
    const p = m[1];
    if (!isAbsolutePath(p) && !found.includes(p)) found.push(p);
  }
  return found;
}

export function mergeAttachments(base: readonly Attachment[], over: readonly Attachment[]): Attachment[] {
  const out = base.filter((a) => !over.some((o) => o.path === a.path));
  return [...out, ...over];
}

// The derived fields of a reply, recomputed from its segments after every change.
export function derive(m: TranscriptMessage, segments: TranscriptSegment[]): TranscriptMessage {
  let content = '';
  const thoughts: string[] = [];
  for (const s of segments) {
    if (s.kind === 'content') content += s.text;
    else if (s.kind === 'thought' && s.text !== '') thoughts.push(s.text);
  }
  const next: TranscriptMessage = { ...m, segments, content };
  if (thoughts.length) {
    next.thought = thoughts.join(phaseSeparator);
    next.thoughtPhases = thoughts;
  } else {
    delete next.thought;
    delete next.thoughtPhases;
  }
  return next;
}

export function splitPhases(thought: string | null | undefined): string[] {
  if (!thought) return [];
  return thought
    .split(/\n*⟪phase⟫\n*/)
    .map((p) => p.trim())
    .filter(Boolean);
}

// A fenced block the agent may propose an automation in; the first group is its body.
export const proposalFence = /```(?:dovu-automation|json)[^\n]*\n([\s\S]*?)(?:```|$)/g;
const proposalOpening = /```(?:dovu-automation|json)[^\n]*\n/;

// Automation proposals are taken out of the shown text; the chat view acts on them.
export function stripProposalBlocks(text: string): string {
  return text.replace(proposalFence, '').replace(/\n{3,}/g, '\n\n').replace(/\s+$/, '');
}

// A streamed reply, once finished, shows its text as a stored one does: without the proposal
// blocks, which stay readable in `rawContent`.
function withoutProposals(m: TranscriptMessage): TranscriptMessage {
  if (!m.segments?.some((s) => s.kind === 'content' && proposalOpening.test(s.text))) return m;
  const segments = m.segments
    .map((s) => (s.kind === 'content' && proposalOpening.test(s.text) ? { ...s, text: stripProposalBlocks(s.text) } : s))
    .filter((s) => s.kind !== 'content' || s.text !== '');
  const content = segments.map((s) => (s.kind === 'content' ? s.text : '')).join('');
  return { ...m, segments, content, rawContent: m.rawContent ?? m.content };
}

export function finish(m: TranscriptMessage): TranscriptMessage {
  if (!m.streaming && !m.segments?.some((s) => s.kind === 'tool' && s.streaming)) return m;
  const segments = m.segments?.map((s) => (s.kind === 'tool' && s.streaming ? { ...s, streaming: false } : s));
  const done = { ...m, streaming: false, ...(segments ? { segments } : {}) };
  return m.role === 'assistant' && m.streaming ? withoutProposals(done) : done;
}

export function finishAll(list: readonly TranscriptMessage[], filter: (m: TranscriptMessage, i: number) => boolean = () => true): TranscriptMessage[] {
  let changed = false;
  const out = list.map((m, i) => {
    if (!m.streaming || !filter(m, i)) return m;
    changed = true;
    return finish(m);
  });
  return changed ? out : (list as TranscriptMessage[]);
}
