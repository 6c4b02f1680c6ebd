// Coalescing of the host's fast events. Stream chunks of one reply that arrive within one
// flush interval reach the transcript as one merge; tool events are delivered together.
import type { StreamChunk, ToolEvent } from '../transcript';

type Timers = {
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
};

const defaultTimers: Timers = {
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const urgentPhase = (phase: string | null | undefined) => phase === 'new' || phase === 'open';

export class StreamBuffer {
  private waiting = new Map<string, StreamChunk>();
  private timer: unknown = null;
  constructor(
    private deliver: (chunk: StreamChunk) => void,
    private interval: number,
    private timers: Timers = defaultTimers,
  ) {}

  push(chunk: StreamChunk): void {
    const key = `${chunk.sessionId ?? ''}\u0000${chunk.messageId ?? ''}\u0000${chunk.kind ?? 'assistant'}`;
    const prior = this.waiting.get(key);
    if (prior) {
      const merged: StreamChunk = {
        ...prior,
        text: (prior.text ?? '') + (chunk.text ?? ''),
        done: !!(prior.done || chunk.done),
        thoughtPhase: chunk.thoughtPhase && chunk.thoughtPhase !== 'none' ? chunk.thoughtPhase : prior.thoughtPhase,
      };
      if (merged.done || urgentPhase(chunk.thoughtPhase)) {
        this.waiting.delete(key);
        this.deliver(merged);
      } else this.waiting.set(key, merged);
      return;
    }
    if (chunk.done || urgentPhase(chunk.thoughtPhase) || !chunk.text) {
      this.deliver(chunk);
      return;
    }
    this.waiting.set(key, chunk);
    if (this.timer === null) this.timer = this.timers.setTimer(() => this.flush(), this.interval);
  }

  flush(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
    const all = [...this.waiting.values()];
    this.waiting.clear();
    all.forEach((c) => this.deliver(c));
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
    this.waiting.clear();
  }
}

const finalStatuses = new Set(['completed', 'failed', 'error', 'cancelled', 'canceled', 'done']);

export class ToolBuffer {
  private queue: ToolEvent[] = [];
  private timer: unknown = null;
  constructor(
    private deliver: (events: ToolEvent[]) => void,
    private interval: number,
    private timers: Timers = defaultTimers,
  ) {}

  push(event: ToolEvent): void {
    this.queue.push(event);
    if (finalStatuses.has((event.status ?? '').toLowerCase())) {
      this.flush();
      return;
    }
    if (this.timer === null) this.timer = this.timers.setTimer(() => this.flush(), this.interval);
  }

  flush(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
    if (!this.queue.length) return;
    const events = this.queue;
    this.queue = [];
    this.deliver(events);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
    this.queue = [];
  }
}
