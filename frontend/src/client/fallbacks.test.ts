import { describe, expect, it } from 'vitest';
import { computeNextRunAt, isDue } from './fallbacks';

// 2026-03-02 is a Monday.
const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m);

describe('next run of an automation', () => {
  it.each([
    ['daily, before its time', { frequency: 'daily', time: '09:00' }, at(2, 8), at(2, 9)],
    ['daily, at its time', { frequency: 'daily', time: '09:00' }, at(2, 9), at(3, 9)],
    ['weekdays, on a Friday evening', { frequency: 'weekdays', time: '09:00' }, at(6, 20), at(9, 9)],
    ['weekly without days, after its time on a Monday', { frequency: 'weekly', time: '09:00' }, at(2, 10), at(9, 9)],
    ['weekly on Wednesday', { frequency: 'Weekly', time: '7:30', weekdays: [3] }, at(2, 10), at(4, 7, 30)],
    ['unknown frequency', { frequency: 'hourly', time: '09:00' }, at(2, 10), at(3, 9)],
  ])('%s', (_, record, now, next) => {
    expect(computeNextRunAt({ enabled: true, weekdays: [], ...record }, now)).toBe(next.toISOString());
  });

  it.each([['24:00'], ['9:60'], ['nine']])('has none for the time %s', (time) => {
    expect(computeNextRunAt({ enabled: true, time }, at(2, 8))).toBeNull();
  });

  it('has none when disabled', () => {
    expect(computeNextRunAt({ enabled: false, time: '09:00' }, at(2, 8))).toBeNull();
  });
});

describe('due automations', () => {
  it.each([
    ['next run passed', { enabled: true, nextRunAt: at(2, 9).toISOString() }, at(2, 9, 1), true],
    ['next run ahead', { enabled: true, nextRunAt: at(2, 9).toISOString() }, at(2, 8), false],
    ['unreadable next run', { enabled: true, nextRunAt: 'soon' }, at(2, 9), false],
    ['disabled', { enabled: false, nextRunAt: at(2, 9).toISOString() }, at(2, 10), false],
    ['no next run, just after its time', { enabled: true, time: '09:00', frequency: 'daily' }, new Date(at(2, 9).getTime() + 30_000), true],
    ['no next run, long after its time', { enabled: true, time: '09:00', frequency: 'daily' }, at(2, 9, 5), false],
  ])('%s', (_, record, now, due) => {
    expect(isDue(record, now)).toBe(due);
  });
});
