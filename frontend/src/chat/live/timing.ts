// Intervals that follow the machine: a page on few cores coalesces more.
export function coreCount(): number {
  const n = typeof navigator !== 'undefined' ? navigator.hardwareConcurrency : undefined;
  return typeof n === 'number' && n > 0 ? n : 8;
}

// How often waiting stream chunks and tool events are delivered.
export function flushInterval(cores: number = coreCount()): number {
  return Math.max(8, cores <= 8 ? 104 : cores <= 12 ? 88 : 60);
}

// How often the viewed transcript tells its content listeners while text streams.
export function contentInterval(cores: number = coreCount()): number {
  return cores <= 8 ? 110 : cores <= 12 ? 84 : 64;
}

// How long a streaming reply waits before its Markdown is rendered again.
export function markdownDelay(length: number, streaming: boolean): number {
  if (!streaming) return 0;
  return length >= 12_000 ? 280 : length >= 2_000 ? 220 : 110;
}
