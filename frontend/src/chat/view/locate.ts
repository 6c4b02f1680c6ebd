// Deep links to one message ("#/session/<id>/m/<message id>"): the chat opens and the view
// goes to the message.
import { createStore } from '../seam/store';

export interface MessageLink {
  sessionId: string;
  messageId: string;
}

const messageIdShape = /^[A-Za-z0-9_.:@+-]{1,256}$/;

export function parseMessageLink(hash: string): MessageLink | null {
  const m = /^#\/session\/([^/]+)\/m\/([^/]+)$/.exec(hash);
  if (!m) return null;
  let sessionId: string;
  let messageId: string;
  try {
    sessionId = decodeURIComponent(m[1]);
    messageId = decodeURIComponent(m[2]);
  } catch {
    return null;
  }
  if (!sessionId || !messageIdShape.test(messageId)) return null;
  return { sessionId, messageId };
}

// The message the view should go to; the tick makes the same link work twice.
export const locateStore = createStore<{ messageId: string | null; tick: number }>({ messageId: null, tick: 0 });

export function locateMessage(messageId: string | null): void {
  locateStore.set((s) => ({ messageId, tick: s.tick + 1 }));
}
