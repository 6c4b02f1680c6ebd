import { describe, expect, it } from 'vitest';
import { dismissal, dismissedRecently, noticeOf } from './cliUpdateNotice';

describe('agent tool update notice', () => {
  it('reads only an offered update without an error', () => {
    const cases: Array<[string, unknown, { current: string; latest: string } | null]> = [
      ['an offer', { currentVersion: '0.2.100', latestVersion: '0.2.130', updateAvailable: true }, { current: '0.2.100', latest: '0.2.130' }],
      ['the short keys', { current: ' 1.0 ', latest: '1.1', updateAvailable: true }, { current: '1.0', latest: '1.1' }],
      ['the version key and no current', { version: '2.0', latest: '2.1', updateAvailable: true }, { current: '2.0', latest: '2.1' }],
      ['an unknown current', { latestVersion: '0.3.0', updateAvailable: true }, { current: '—', latest: '0.3.0' }],
      ['no update', { currentVersion: '1', latestVersion: '1', updateAvailable: false }, null],
      ['an error beside the offer', { latestVersion: '2', updateAvailable: true, error: 'npm missing' }, null],
      ['no latest version', { currentVersion: '1', updateAvailable: true }, null],
      ['a text answer', 'update', null],
    ];
    for (const [name, answer, notice] of cases) expect(noticeOf(answer), name).toEqual(notice);
  });

  it('stays quiet for a day after "later", for that version only', () => {
    const now = 1_800_000_000_000;
    const later = dismissal('0.2.130', now - 60_000);
    expect(dismissedRecently(later, '0.2.130', now)).toBe(true);
    expect(dismissedRecently(later, '0.2.131', now)).toBe(false);
    expect(dismissedRecently(dismissal('0.2.130', now - 24 * 3600_000), '0.2.130', now)).toBe(false);
    expect(dismissedRecently({ dismissedLatest: '0.2.130', dismissedAt: '1' }, '0.2.130', now)).toBe(false);
    expect(dismissedRecently(dismissal('0.2.130', now + 3600_000), '0.2.130', now)).toBe(false);
    expect(dismissedRecently(null, '0.2.130', now)).toBe(false);
  });
});
