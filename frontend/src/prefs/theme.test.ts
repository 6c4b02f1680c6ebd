import { describe, expect, it } from 'vitest';
import { effectiveTheme, quietHoursActive, scheduledTheme } from './theme';

const at = (h: number, m = 0) => new Date(2026, 0, 5, h, m);

describe('theme schedule', () => {
  it.each([
    ['07:00', '19:00', at(7), 'light'],
    ['07:00', '19:00', at(19), 'dark'],
    ['07:00', '19:00', at(6, 59), 'dark'],
    ['22:00', '06:00', at(23, 30), 'light'],
    ['22:00', '06:00', at(12), 'dark'],
    ['08:00', '08:00', at(12), 'dark'],
    ['8am', '19:00', at(12), 'dark'],
  ])('light from %s, dark from %s, at %s → %s', (lightFrom, darkFrom, now, theme) => {
    expect(scheduledTheme({ enabled: true, lightFrom, darkFrom }, now)).toBe(theme);
  });

  it.each([
    ['light', false, null, 'light'],
    ['dark', false, false, 'dark'],
    ['system', false, false, 'light'],
    ['system', false, true, 'dark'],
    ['system', false, null, 'dark'],
    ['system', true, true, 'light'],
  ] as const)('preference %s, schedule %s, system dark %s → %s', (pref, scheduled, systemDark, theme) => {
    expect(effectiveTheme(pref, { enabled: scheduled, lightFrom: '07:00', darkFrom: '19:00' }, systemDark, at(12))).toBe(theme);
  });
});

describe('quiet hours', () => {
  it.each([
    [true, '22:00', '08:00', at(23), true],
    [true, '22:00', '08:00', at(7, 59), true],
    [true, '22:00', '08:00', at(8), false],
    [true, '09:00', '17:00', at(12), true],
    [true, '09:00', '17:00', at(17), false],
    [true, '09:00', '09:00', at(9), false],
    [false, '00:00', '23:59', at(12), false],
  ])('enabled %s, %s to %s, at %s → %s', (enabled, start, end, now, active) => {
    expect(quietHoursActive({ enabled, start, end }, now)).toBe(active);
  });
});
