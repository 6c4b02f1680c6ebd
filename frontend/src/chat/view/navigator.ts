// The outline of a chat for its navigator (one node per prompt and per reply) and the
// notices that stand above the chat. Pure functions; the components hold the state.
import type { TranscriptMessage } from '../transcript';
import { isEndOfTurnRow } from './logic';

export interface MessageNode {
  id: string;
  messageIndex: number;
  nodeIndex: number;
  role: 'user' | 'assistant';
  preview: string;
  status: 'error' | 'pending' | 'done';
  // Prompts only, counted from 0.
  promptIndex?: number;
}

const space = /\s/;

// The text collapsed to single spaces and trimmed, cut to 71 characters and "…" when longer
// than 72. Only the start of the text is read: a reply can be long, and the outline of a long
// chat is worked out again as it changes.
export function nodePreview(text: string): string {
  let out = '';
  let gap = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (space.test(ch)) {
      gap = out.length > 0;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += ch;
    if (out.length > 72) return `${out.slice(0, 71)}…`;
  }
  return out || '…';
}

// Prompts that are not interjections, and replies that are neither end-of-turn markers nor
// compaction rows nor empty (unless they are errors).
function isNode(m: TranscriptMessage): boolean {
  if (m.role === 'user') return m.marker !== 'interjection';
  if (m.role !== 'assistant' || isEndOfTurnRow(m) || m.marker === 'context_compact') return false;
  return m.isError || m.streaming || m.content.trim() !== '';
}

export function messageNodes(list: readonly TranscriptMessage[]): MessageNode[] {
  const nodes: MessageNode[] = [];
  let prompts = 0;
  list.forEach((m, i) => {
    if (!isNode(m)) return;
    if (m.role === 'user')
      nodes.push({ id: m.id, messageIndex: i, nodeIndex: nodes.length, role: 'user', preview: nodePreview(m.content), status: m.isError ? 'error' : 'done', promptIndex: prompts++ });
    else nodes.push({ id: m.id, messageIndex: i, nodeIndex: nodes.length, role: 'assistant', preview: nodePreview(m.content), status: m.isError ? 'error' : m.streaming ? 'pending' : 'done' });
  });
  return nodes;
}

// Whether the list has at least `n` nodes, read only as far as needed (the navigator shows
// its button from two nodes on, and builds the whole outline only when it is opened).
export function hasNodes(list: readonly TranscriptMessage[], n: number): boolean {
  let found = 0;
  for (const m of list) if (isNode(m) && ++found >= n) return true;
  return n <= 0;
}

// ---- Notices above the chat ----

export interface NoticeProject {
  id: string;
  name: string;
  trusted: boolean;
  missing: boolean;
}

export type ChatNotice = { kind: 'folderMissing'; project: NoticeProject } | { kind: 'untrusted'; project: NoticeProject } | { kind: 'empty' };

export interface NoticeInput {
  project: NoticeProject | null;
  sessionId: string | null;
  messageCount: number;
  streaming: boolean;
  connecting: boolean;
  opening: boolean;
}

export function chatNotices(input: NoticeInput): ChatNotice[] {
  const out: ChatNotice[] = [];
  const p = input.project;
  if (p?.missing) out.push({ kind: 'folderMissing', project: p });
  else if (p && !p.trusted) out.push({ kind: 'untrusted', project: p });
  if (input.sessionId && input.messageCount === 0 && !input.streaming && !input.connecting && !input.opening) out.push({ kind: 'empty' });
  return out;
}
