import { describe, expect, it } from 'vitest';
import { classifySetupError, completionSettings, gradeOfInstall, mirrorHost, progressWidth, type ErrorKind } from './logic';

describe('set-up wizard failures', () => {
  it('names each failure by its kind, tone and detail', () => {
    const longText = `download failed ${'x'.repeat(300)}`;
    const cases: Array<[string, unknown, ErrorKind, 'muted' | 'warn' | 'err', string]> = [
      ['an empty install message', '', 'other', 'err', ''],
      ['checksum required', 'checksum required', 'checksum_missing', 'warn', 'checksum required'],
      ['the installer refusing an unpublished sum', 'No published SHA-256 for dovu-0.2.130-linux-x86_64', 'checksum_missing', 'warn', 'No published SHA-256 for dovu-0.2.130-linux-x86_64'],
      ['a mismatch', 'Error: SHA-256 mismatch for dovu-0.2.130', 'checksum_mismatch', 'err', 'SHA-256 mismatch for dovu-0.2.130'],
      ['permission with a path', 'permission denied: /home/u/.pelmor/bin', 'permission', 'err', 'permission denied: /home/u/.pelmor/bin'],
      ['a short text of no kind', 'abc', 'other', 'err', 'abc'],
      ['timeout alone', 'timeout', 'network', 'err', ''],
      ['an HTTP status on the download', 'HTTP 503 from https://m/cli/stable', 'download', 'err', 'HTTP 503 from https://m/cli/stable'],
      ['an HTTP status with a time-out', 'HTTP 504 gateway timeout', 'network', 'err', 'HTTP 504 gateway timeout'],
      ['all mirrors failed', 'all mirrors failed', 'mirror', 'err', 'all mirrors failed'],
      ['a cancelled sign-in', 'login cancelled', 'cancelled', 'muted', 'login cancelled'],
      ['cancellation is a word, not a prefix', 'cancellations queue', 'other', 'err', 'cancellations queue'],
      ['a tool too old', 'dovu cli 0.2.100 < required 0.2.112', 'cli_too_old', 'warn', 'dovu cli 0.2.100 < required 0.2.112'],
      ['a size mismatch', 'download size mismatch: 10 of 4096', 'binary_invalid', 'err', 'download size mismatch: 10 of 4096'],
      ['a code decides before the text', { code: 'EACCES', message: 'checksum mismatch' }, 'permission', 'err', 'EACCES checksum mismatch'],
      ['a record without texts', { other: 1 }, 'other', 'err', '{"other":1}'],
      ['an error object', Object.assign(new Error('Pelmor CLI not found'), { code: 'cli-missing' }), 'cli_missing', 'err', 'cli-missing Pelmor CLI not found Error'],
      ['a detail too long to show', longText, 'download', 'err', ''],
      ['a missing command', 'Command providers_upsert not found', 'other', 'err', 'Command providers_upsert not found'],
    ];
    for (const [name, input, kind, tone, detail] of cases) {
      const e = classifySetupError(input);
      expect([e.kind, e.tone, e.detail], name).toEqual([kind, tone, detail]);
      expect(e.offerUnverifiedInstall, name).toBe(kind === 'checksum_missing');
      expect(e.silent, name).toBe(kind === 'cancelled');
    }
    expect(classifySetupError('').titleKey).toBe('setup.error');
    expect(classifySetupError('').hintKey).toBe('setup.networkHint');
    expect(classifySetupError('user cancelled').hintKey).toBeNull();
  });

  it('grades an install by its checksum answer', () => {
    expect(gradeOfInstall(true, false)).toBe('verified');
    expect(gradeOfInstall(false, true)).toBe('unverified_allowed');
    expect(gradeOfInstall(false, false)).toBe('missing_sidecar');
    expect(gradeOfInstall('yes', false)).toBe('unknown');
  });

  it('fills the bar and names the mirror', () => {
    const widths: Array<[unknown, boolean, number]> = [
      [undefined, true, 8],
      [null, false, 0],
      [Number.NaN, true, 8],
      [41.6, true, 42],
      [140, true, 100],
      [-3, false, 0],
    ];
    for (const [percent, installing, width] of widths) expect(progressWidth(percent, installing), String(percent)).toBe(width);
    expect(mirrorHost('https://127.0.0.1:8443/m/cli')).toBe('127.0.0.1:8443');
    expect(mirrorHost('https://bad host/x')).toBe('bad host');
    expect(mirrorHost(null)).toBe('');
  });

  it('defers the account exactly when it is not connected', () => {
    expect(completionSettings({ locale: 'en' }, false)).toEqual({
      locale: 'en',
      setupWizardCompleted: true,
      authSetupDeferred: true,
      onboardingDone: true,
      setupSkipped: true,
    });
    expect(completionSettings({ setupSkipped: true }, true)).toMatchObject({ authSetupDeferred: false, setupSkipped: false });
  });
});
