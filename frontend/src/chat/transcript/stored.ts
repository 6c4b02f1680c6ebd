// Conversion of the stored messages (session_messages) into the page's transcript records.
import type { Attachment, ChatMessageStored, CompactMeta, TranscriptMessage, TranscriptSegment } from './types';
import { basename, derive, mediaPathsIn, mergeAttachments, splitPhases, stripProposalBlocks } from './vocabulary';

export const reservedCommands = new Set([
  'goal', 'plan', 'compact', 'status', 'mcp', 'doctor', 'new', 'newchat', 'automations', 'settings', 'yolo',
  'always-approve', 'loop', 'model', 'effort', 'help', 'clear', 'resume', 'export', 'copy', 'find', 'history',
  'feedback', 'live-voice', 'livevoice',
]);

const mediaHint = /\.(png|jpe?g|gif|webp|bmp|svg|avif|heic|mp4|webm|mov|m4v|mkv|ogv|mp3|wav|ogg|oga|opus|m4a|aac|flac)/i;
const attachmentLine = /^@((?:\/|[A-Za-z]:[\\/]).*)$/;

// "@/abs/path" lines become attachments; the rest is the text.
export function splitAttachmentLines(content: string): { text: string; attachments: Attachment[]; found: boolean } {
  const lines = content.split('\n');
  const kept: string[] = [];
  const attachments: Attachment[] = [];
  for (const line of lines) {
    const m = attachmentLine.exec(line.trim());
    if (m) attachments.push({ path: m[1], name: basename(m[1]), isDir: false });
    else kept.push(line);
  }
  while (kept.length && kept[kept.length - 1].trim() === '') kept.pop();
  return { text: kept.join('\n'), attachments, found: attachments.length > 0 };
}

const slashWord = /^\/[A-Za-z0-9_.:-]+$/;

export function skillTokens(content: string): string {
  if (content.includes('[[skill:') || !/^\s*\//.test(content)) return content;
  let lines = content.split('\n');
  if (lines[0].trim() === '/goal' && lines.length > 1) lines = lines.slice(1);
  const words = lines[0].trim().split(/\s+/);
  if (lines[0].trim() === '' || !words.every((w) => slashWord.test(w))) return lines.join('\n');
  if (words.some((w) => reservedCommands.has(w.slice(1).toLowerCase()))) return lines.join('\n');
  lines[0] = words.map((w) => `[[skill:${w.slice(1)}]]`).join('');
  return lines.join('\n');
}

export function parseCompact(content: string): CompactMeta {
  const [first, ...rest] = content.split('\n');
  const meta: CompactMeta = { trigger: 'auto', tokensBefore: null, tokensAfter: null, summaryPreview: '', note: '' };
  for (const field of first.split('|').slice(1)) {
    const f = field.trim();
    let m: RegExpExecArray | null;
    if (f === 'auto' || f === 'manual') meta.trigger = f;
    else if ((m = /^tokens:\s*(\d+)\s*->\s*(\d+)$/.exec(f))) {
      meta.tokensBefore = Number(m[1]);
      meta.tokensAfter = Number(m[2]);
    } else if ((m = /^tokens_before:\s*(\d+)$/.exec(f))) meta.tokensBefore = Number(m[1]);
    else if ((m = /^tokens_after:\s*(\d+)$/.exec(f))) meta.tokensAfter = Number(m[1]);
    else if (f.startsWith('note:')) meta.note = f.slice(5).trim();
  }
  meta.summaryPreview = rest.join('\n').trim();
  return meta;
}

export interface ParsedToolStep {
  status: string;
  kind: string;
  title: string;
  detail: string;
  path: string;
  input: string;
}

const runTitle = /^(Execute|Run Command|Run)\s*`/;
const balanced = (s: string) => (s.match(/`/g)?.length ?? 0) % 2 === 0;

export function parseToolStep(content: string): ParsedToolStep {
  const lines = content.split('\n');
  const head = lines[0].slice('tool_step|'.length).split('|');
  const status = (head[0] ?? '').trim() || 'completed';
  const kind = (head[1] ?? '').trim();
  let title = head.slice(2).join('|').trim() || kind || 'tool';
  let rest = lines.slice(1);
  if (runTitle.test(title) && !balanced(title)) {
    while (rest.length && !rest[0].startsWith('input:') && !balanced(title)) {
      title += `\n${rest[0]}`;
      rest = rest.slice(1);
    }
  }
  let input = '';
  rest = rest.filter((l) => {
    if (!l.startsWith('input:')) return true;
    input = l.slice(6).trim();
    return false;
  });
  const run = runTitle.exec(title);
  if (run) {
    const command = /`([\s\S]*)`/.exec(title)?.[1] ?? '';
    if (command.length > input.length) {
      input = command;
      title = run[1] === 'Execute' ? 'Execute' : 'Run Command';
    }
  }
  while (rest.length && rest[rest.length - 1].trim() === '') rest.pop();
  let detail = '';
  let path = '';
  if (rest.length === 1) detail = rest[0];
  else if (rest.length === 2 && /^(https?:\/\/|\/|[A-Za-z]:[\\/])/.test(rest[1].trim())) {
    detail = rest[0];
    path = rest[1].trim();
  } else if (rest.length > 1) detail = rest.join('\n');
  return { status, kind, title, detail, path, input };
}

function markerOf(s: ChatMessageStored, content: string): string | undefined {
  if (s.marker) return s.marker;
  if (s.role !== 'tool') return undefined;
  if (content.startsWith('context_compact')) return 'context_compact';
  if (content.startsWith('tool_step|')) return 'tool_step';
  if (content.startsWith('turn_cancelled')) return 'turn_cancelled';
  return undefined;
}

export function storedMessageToTranscript(s: ChatMessageStored): TranscriptMessage {
  const raw = s.content ?? '';
  const lines = splitAttachmentLines(raw);
  let attachments = mergeAttachments(lines.attachments, s.attachments ?? []);
  if (mediaHint.test(lines.text))
    for (const p of mediaPathsIn(lines.text))
    if (!attachments.some((a) => a.path === p)) attachments = [...attachments, { path: p, name: basename(p), isDir: false }];
  let content = lines.text !== '' ? lines.text : lines.found ? '' : raw;
  if (s.role === 'user') content = skillTokens(content);
  const marker = markerOf(s, content);
  const phases = splitPhases(s.thought);
  let m: TranscriptMessage = {
    id: s.id,
    role: s.role,
    content,
    isError: !!s.isError,
    attachments,
    createdAt: s.createdAt ?? '',
    streaming: false,
  };
  if (marker) m.marker = marker;
  if (s.thought) {
    m.thought = s.thought;
    m.thoughtPhases = phases;
  }
  if (s.id.startsWith('tool-')) m.toolCallId = s.id.slice(5);
  if (marker === 'context_compact' && content.startsWith('context_compact')) m.compactMeta = parseCompact(content);
  if (content.startsWith('tool_step|')) {
    const step = parseToolStep(content);
    m = { ...m, content: step.title, toolStatus: step.status, toolKind: step.kind, toolDetail: step.detail };
    if (step.path) m.toolPath = step.path;
    if (step.input) m.toolInput = step.input;
  }
  if (s.role === 'assistant') {
    const text = stripProposalBlocks(content);
    const segments: TranscriptSegment[] = [];
    if (phases.length) segments.push({ kind: 'thought', text: phases.join('\n\n') });
    if (text !== '') segments.push({ kind: 'content', text });
    m = derive({ ...m, content: text }, segments);
    if (text !== content) m.rawContent = content;
    if (s.thought) {
      m.thought = s.thought;
      m.thoughtPhases = phases;
    }
  }
  return m;
}

export function storedToTranscript(list: readonly ChatMessageStored[] | null | undefined): TranscriptMessage[] {
  if (!Array.isArray(list)) return [];
  return list.filter((s) => s && typeof s.id === 'string').map(storedMessageToTranscript);
}
