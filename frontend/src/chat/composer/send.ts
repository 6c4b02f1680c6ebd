// Sending one message of the composer. The workspace puts the optimistic rows in, connects
// and sends; around that the composer composes the text, remembers the prompt, moves the
// draft's queue to the new session and asks for a title. One send at a time.
import { sessionAutoTitle } from '../../generated/commands';
import { readPref, writePref } from '../../prefs/table';
import { sendPrompt } from '../live';
import { draftKey, getWorkspace } from '../seam/live';
import { createStore } from '../seam/store';
import { reloadChats, renameLocally } from '../sidebar/data';
import { keepSchemaThroughCreation } from '../structured/Structured';
import { composeText, validSchema, enqueue, isPlaceholderTitle, looksLikeScheduling, pushRecent, titleSeed, type Attachment, type QueueItem, type RecentPrompt } from './compose';

export interface Outgoing {
  draft: string;
  attachments: Attachment[];
  goalMode: boolean;
  jsonSchema?: string | null;
}

export const queues = createStore<{ items: Record<string, QueueItem[]>; held: Record<string, boolean> }>({ items: {}, held: {} });
// The composer's plan and goal modes, which the plan bar above it reflects.
export const composerModes = createStore<{ planMode: boolean; goalMode: boolean; clearGoal: () => void }>({ planMode: false, goalMode: false, clearGoal: () => {} });

// Text added to the composer from elsewhere in the chat ("Add to input" on a selection): it
// goes after the draft, a blank line apart unless the draft already ends with white space.
let appender: ((text: string) => void) | null = null;

export function setComposerAppender(fn: ((text: string) => void) | null): void {
  appender = fn;
}

export function addToInput(text: string): void {
  appender?.(text);
}

export function appendDraft(draft: string, text: string): string {
  return !draft || /\s$/.test(draft) ? draft + text : `${draft}\n\n${text}`;
}

// Chats in automation set-up: their prompts carry the set-up instructions until an automation
// is created from one of their replies.
const automationSessions = new Set<string>();
let inFlight = false;

export function endAutomationSetup(sessionId: string): void {
  automationSessions.delete(sessionId);
}

export function queueKey(): string {
  return getWorkspace().viewedSessionId ?? draftKey;
}

export function addToQueue(out: Outgoing): number {
  const key = queueKey();
  const item: QueueItem = {
    id: `q-${crypto.randomUUID()}`,
    storedDisplay: out.draft,
    attachments: out.attachments,
    goalMode: out.goalMode,
    createdAt: new Date().toISOString(),
  };
  let dropped = 0;
  queues.set((q) => {
    const r = enqueue(q.items[key] ?? [], item);
    dropped = r.dropped;
    return { ...q, items: { ...q.items, [key]: r.queue } };
  });
  return dropped;
}

export function setQueue(key: string, items: QueueItem[]): void {
  queues.set((q) => ({ ...q, items: { ...q.items, [key]: items } }));
}

export function holdQueue(key: string, held: boolean): void {
  queues.set((q) => (!!q.held[key] === held ? q : { ...q, held: { ...q.held, [key]: held } }));
}

export function dropQueue(key: string): void {
  queues.set((q) => {
    if (!(key in q.items)) return q;
    const { [key]: _, ...rest } = q.items;
    return { ...q, items: rest };
  });
}

function moveQueue(from: string, to: string): void {
  queues.set((q) => {
    const items = q.items[from];
    if (!items?.length) return q;
    const { [from]: _, ...rest } = q.items;
    return { ...q, items: { ...rest, [to]: [...(rest[to] ?? []), ...items] } };
  });
}

export interface SendOptions {
  newChatTitle: string;
  mode?: string;
  fromQueue?: boolean;
  // Runs once the chat is connected, before the message goes out.
  beforeSend?: (sessionId: string) => Promise<void>;
}

// Answers true when the message reached the host.
export async function sendOutgoing(out: Outgoing, opts: SendOptions): Promise<boolean> {
  if (inFlight || getWorkspace().sendInFlight) return false;
  inFlight = true;
  try {
    const startId = getWorkspace().viewedSessionId;
    const automation = (startId !== null && automationSessions.has(startId)) || looksLikeScheduling(out.draft);
    const text = composeText({ ...out, automation });
    const jsonSchema = validSchema(out.jsonSchema);
    if (startId === null && jsonSchema) keepSchemaThroughCreation();
    const ok = await sendPrompt({ text, displayText: out.draft, attachments: out.attachments, mode: opts.mode ?? null, fromQueue: opts.fromQueue, beforeSend: opts.beforeSend, jsonSchema });
    const id = getWorkspace().viewedSessionId;
    if (!ok || !id) return false;
    if (opts.fromQueue && startId !== null && id !== startId) return true;
    if (startId === null) moveQueue(draftKey, id);
    if (automation) automationSessions.add(id);
    if (out.draft.trim()) {
      const list = readPref<RecentPrompt[]>('pelmor.recentPromptHistory');
      writePref('pelmor.recentPromptHistory', pushRecent(Array.isArray(list) ? list : [], { text: out.draft, sessionId: id, at: new Date().toISOString() }));
    }
    const title = getWorkspace().sessions.find((m) => m.id === id)?.title ?? getWorkspace().view.title;
    if (startId === null || isPlaceholderTitle(title, [opts.newChatTitle])) {
      const seed = titleSeed(out);
      if (seed)
        void sessionAutoTitle({ id, firstMessage: seed })
          .then((meta) => {
            const t = (meta as { title?: unknown } | null)?.title;
            if (typeof t === 'string' && t) renameLocally(id, t);
          })
          .catch(() => {})
          .finally(() => void reloadChats());
    }
    return true;
  } finally {
    inFlight = false;
  }
}
