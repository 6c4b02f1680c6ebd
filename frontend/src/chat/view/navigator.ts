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

export function nodePreview(text: string): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  if (!flat) return '…';
  return flat.length > 72 ? `${flat.slice(0, 71)}…` : flat;
}

// Prompts that are not interjections, and replies that are neither end-of-turn markers nor
// compaction rows nor empty (unless they are errors).
export function messageNodes(list: readonly TranscriptMessage[]): MessageNode[] {
  const nodes: MessageNode[] = [];
  let prompts = 0;
  list.forEach((m, i) => {
    if (m.role === 'user') {
      if (m.marker === 'interjection') return;
      nodes.push({ id: m.id, messageIndex: i, nodeIndex: nodes.length, role: 'user', preview: nodePreview(m.content), status: m.isError ? 'error' : 'done', promptIndex: prompts++ });
      return;
    }
    if (m.role !== 'assistant' || isEndOfTurnRow(m) || m.marker === 'context_compact') return;
    const text = m.content.trim();
    if (!text && !m.isError && !m.streaming) return;
    nodes.push({ id: m.id, messageIndex: i, nodeIndex: nodes.length, role: 'assistant', preview: nodePreview(m.content), status: m.isError ? 'error' : m.streaming ? 'pending' : 'done' });
  });
  return nodes;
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
