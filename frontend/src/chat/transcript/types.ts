// The page's record of one chat message and the event payloads that change it. The record
// is what every chat screen reads: the sidebar counts turns with it, the composer appends
// optimistic rows to it, the chat view renders it.
import type { MessageAttachment } from '../../generated/events';

export type Attachment = MessageAttachment;

export type Role = 'user' | 'assistant' | 'tool';

export interface ThoughtSegment {
  kind: 'thought';
  text: string;
}

export interface ContentSegment {
  kind: 'content';
  text: string;
}

export interface ToolSegment {
  kind: 'tool';
  toolCallId: string;
  title: string;
  toolKind: string;
  status: string;
  detail: string;
  path: string;
  input: string;
  streaming: boolean;
  isError: boolean;
  createdAt: string;
}

export type TranscriptSegment = ThoughtSegment | ContentSegment | ToolSegment;

export interface CompactMeta {
  trigger: string;
  tokensBefore: number | null;
  tokensAfter: number | null;
  summaryPreview: string;
  note: string;
}

export interface TranscriptMessage {
  id: string;
  role: Role;
  content: string;
  // The stored text before automation fences were cut out of it (set only when they were):
  // exports and the structured-output panel read the reply as the agent wrote it.
  rawContent?: string;
  thought?: string;
  thoughtPhases?: string[];
  segments?: TranscriptSegment[];
  leadFragments?: string[];
  isError: boolean;
  attachments: Attachment[];
  createdAt: string;
  marker?: string;
  compactMeta?: CompactMeta;
  toolCallId?: string;
  toolKind?: string;
  toolStatus?: string;
  toolDetail?: string;
  toolPath?: string;
  toolInput?: string;
  toolParentId?: string;
  streaming: boolean;
}

// One message as session_messages returns it. Every field but id and role may be absent or
// null in older stores.
export interface ChatMessageStored {
  id: string;
  role: Role;
  content?: string | null;
  thought?: string | null;
  createdAt?: string | null;
  isError?: boolean | null;
  marker?: string | null;
  attachments?: Attachment[] | null;
}

export interface StreamChunk {
  sessionId?: string;
  messageId?: string | null;
  text?: string | null;
  done?: boolean;
  kind?: string | null;
  thoughtPhase?: string | null;
}

export interface ToolEvent {
  sessionId?: string;
  toolCallId?: string | null;
  status?: string | null;
  title?: string | null;
  kind?: string | null;
  detail?: string | null;
  path?: string | null;
  input?: string | null;
  parentId?: string | null;
  before?: string | null;
  after?: string | null;
}

export interface TurnMarkerEvent {
  messageId?: string | null;
  marker?: string | null;
  reason?: string | null;
  content?: string | null;
}

export interface TurnErrorEvent {
  messageId?: string | null;
  code?: string | null;
  message?: string | null;
  content?: string | null;
}

export interface GeneratedImageEvent {
  messageId?: string | null;
  path?: string | null;
  name?: string | null;
}

export interface CompactEvent {
  messageId?: string | null;
  trigger?: string | null;
  tokensBefore?: number | null;
  tokensAfter?: number | null;
  summaryPreview?: string | null;
  note?: string | null;
  content?: string | null;
}

export interface RewindPoint {
  promptIndex: number;
  messageId: string;
  preview: string;
}

export interface HealCandidate {
  dropIds: string[];
  restoreText: string;
}

export const phaseSeparator = '\n\n⟪phase⟫\n\n';
