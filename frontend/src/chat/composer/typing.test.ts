import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { later } from './typing';

describe('later', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Changes at the given times (ms); then the clock runs to `until`. `flush` or `cancel` at a time
  // are done there instead of a change.
  const cases: { name: string; quiet: number; most?: number; events: (number | [number, 'flush' | 'cancel'])[]; until: number; runs: number[] }[] = [
    { name: 'one change runs once after the quiet time', quiet: 280, events: [0], until: 2000, runs: [280] },
    { name: 'changes closer than the quiet time wait for the last', quiet: 280, events: [0, 100, 200, 450], until: 2000, runs: [730] },
    { name: 'a pause longer than the quiet time runs in between', quiet: 280, events: [0, 100, 500], until: 2000, runs: [380, 780] },
    { name: 'steady typing runs at the latest after `most`', quiet: 150, most: 1000, events: Array.from({ length: 40 }, (_, i) => i * 50), until: 3000, runs: [1000, 2000] },
    { name: 'flush runs a waiting change at once, and only once', quiet: 280, events: [0, [50, 'flush']], until: 2000, runs: [50] },
    { name: 'flush with nothing waiting does nothing', quiet: 280, events: [0, [500, 'flush']], until: 2000, runs: [280] },
    { name: 'cancel drops a waiting change; a later change runs again', quiet: 280, events: [0, [100, 'cancel'], 600], until: 2000, runs: [880] },
  ];
  it.each(cases)('$name', ({ quiet, most, events, until, runs }) => {
    const start = Date.now();
    const seen: number[] = [];
    const l = later(() => seen.push(Date.now() - start), quiet, most);
    for (const e of events) {
      const [at, what] = typeof e === 'number' ? [e, 'note'] : e;
      vi.advanceTimersByTime(at - (Date.now() - start));
      if (what === 'note') l.note();
      else if (what === 'flush') l.flush();
      else l.cancel();
    }
    vi.advanceTimersByTime(until - (Date.now() - start));
    expect(seen).toEqual(runs);
  });
});
