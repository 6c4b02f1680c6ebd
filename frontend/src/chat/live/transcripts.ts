// The per-session transcript cache and the viewed transcript's store. A change of the
// transcript's outline (message count, last prompt, an error, a streaming reply, the last
// id) reaches every listener at once; a change of text alone reaches content listeners at
// most once per interval, so a streaming reply repaints a few times a second, not per chunk.
import type { TranscriptMessage } from '../transcript';
import { isPrompt } from '../transcript';
import { contentInterval } from './timing';

export const DRAFT = '__draft__';

export interface TranscriptSummary {
  count: number;
  lastPromptId: string | null;
  hasError: boolean;
  streaming: boolean;
  lastId: string | null;
}

export function summarize(list: readonly TranscriptMessage[]): TranscriptSummary {
  let lastPromptId: string | null = null;
  let hasError = false;
  let streaming = false;
  for (const m of list) {
    if (isPrompt(m)) {
      lastPromptId = m.id;
      hasError = false;
    }
    // Only an error reply of the current turn tells the error itself; an end-of-turn marker
    // flagged as an error (the agent's exit) does not, and the banner must still explain it.
    if (m.isError && m.role === 'assistant' && !m.marker) hasError = true;
    if (m.role === 'assistant' && m.streaming) streaming = true;
  }
  return { count: list.length, lastPromptId, hasError, streaming, lastId: list.length ? list[list.length - 1].id : null };
}

const sameSummary = (a: TranscriptSummary, b: TranscriptSummary) =>
  a.count === b.count && a.lastPromptId === b.lastPromptId && a.hasError === b.hasError && a.streaming === b.streaming && a.lastId === b.lastId;

type Listener = () => void;
const empty: TranscriptMessage[] = [];

export interface TranscriptStoreOptions {
  interval?: number;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class TranscriptStore {
  private cache = new Map<string, TranscriptMessage[]>();
  private key: string = DRAFT;
  private published: TranscriptMessage[] = empty;
  private summaryValue: TranscriptSummary = summarize(empty);
  private structureCount = 0;
  private contentListeners = new Set<Listener>();
  private summaryListeners = new Set<Listener>();
  private lastSent = -Infinity;
  private pending: unknown = null;
  private interval: number;
  private now: () => number;
  private setTimer: (fn: () => void, ms: number) => unknown;
  private clearTimer: (handle: unknown) => void;

  constructor(options: TranscriptStoreOptions = {}) {
    this.interval = options.interval ?? contentInterval();
    this.now = options.now ?? (() => performance.now());
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  viewedKey(): string {
    return this.key;
  }

  get(key: string | null): TranscriptMessage[] {
    return this.cache.get(key ?? DRAFT) ?? empty;
  }

  has(key: string | null): boolean {
    return this.cache.has(key ?? DRAFT);
  }

  // The list content listeners last saw (what the chat view renders).
  content(): TranscriptMessage[] {
    return this.published;
  }

  summary(): TranscriptSummary {
    return this.summaryValue;
  }

  structure(): number {
    return this.structureCount;
  }

  set(key: string | null, list: TranscriptMessage[]): void {
    const k = key ?? DRAFT;
    if (this.cache.get(k) === list) return;
    this.cache.set(k, list);
    if (k === this.key) this.changed(list);
  }

  patch(key: string | null, change: (list: TranscriptMessage[]) => TranscriptMessage[]): void {
    const current = this.get(key);
    const next = change(current);
    if (next !== current) this.set(key, next);
  }

  drop(key: string | null): void {
    const k = key ?? DRAFT;
    this.cache.delete(k);
    if (k === this.key) this.changed(empty);
  }

  // The draft's rows become the new session's when the first send creates it.
  move(from: string | null, to: string): void {
    const list = this.get(from);
    this.cache.delete(from ?? DRAFT);
    this.cache.set(to, list);
    if ((from ?? DRAFT) === this.key) this.key = to;
  }

  view(key: string | null): void {
    const k = key ?? DRAFT;
    if (k === this.key) return;
    this.key = k;
    this.changed(this.get(k), true);
  }

  subscribeContent(listener: Listener): () => void {
    this.contentListeners.add(listener);
    return () => this.contentListeners.delete(listener);
  }

  subscribeSummary(listener: Listener): () => void {
    this.summaryListeners.add(listener);
    return () => this.summaryListeners.delete(listener);
  }

  // Delivers a waiting content change now (used before the page measures what it shows).
  flush(): void {
    if (this.pending === null) return;
    this.clearTimer(this.pending);
    this.pending = null;
    this.sendContent();
  }

  dispose(): void {
    if (this.pending !== null) this.clearTimer(this.pending);
    this.pending = null;
  }

  private changed(list: TranscriptMessage[], force = false): void {
    const summary = summarize(list);
    if (force || !sameSummary(summary, this.summaryValue)) {
      this.summaryValue = summary;
      this.structureCount++;
      if (this.pending !== null) this.clearTimer(this.pending);
      this.pending = null;
      this.published = list;
      this.lastSent = this.now();
      this.summaryListeners.forEach((l) => l());
      this.contentListeners.forEach((l) => l());
      return;
    }
    if (this.pending !== null) return;
    const wait = this.lastSent + this.interval - this.now();
    if (wait <= 0) this.sendContent();
    else
      this.pending = this.setTimer(() => {
        this.pending = null;
        this.sendContent();
      }, wait);
  }

  private sendContent(): void {
    const list = this.get(this.key);
    this.lastSent = this.now();
    if (list === this.published) return;
    this.published = list;
    this.contentListeners.forEach((l) => l());
  }
}
