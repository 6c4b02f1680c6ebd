import { describe, expect, it } from 'vitest';
import { effectiveSandbox, modeOfPolicy, platformOf, policyIds, policyOfMode, readMode, sandboxWarning, timeoutOptions } from './permissionsPolicy';

describe('policies and the agent tool modes', () => {
  it('maps each policy onto a mode and back, except the host-only tier', () => {
    const back = policyIds.map((p) => policyOfMode(modeOfPolicy(p)));
    expect(back).toEqual(['ask', 'accept_edits', 'ask', 'auto', 'dont_ask', 'always_approve']);
    expect(policyOfMode('plan')).toBe('ask');
  });

  it.each([
    ['ask', 'default'],
    ['Accept_Edits', 'acceptEdits'],
    ['dont-ask', 'dontAsk'],
    ['YOLO', 'bypassPermissions'],
    ['always', 'bypassPermissions'],
    [' plan', 'plan'],
    ['sudo', 'default'],
    [null, 'default'],
  ])('reads the mode %j as %s', (text, mode) => expect(readMode(text)).toBe(mode));
});

describe('sandbox profiles', () => {
  it.each([
    [' Strict ', 'strict'],
    ['inherit', 'workspace'],
    ['app-default', 'workspace'],
    ['none', 'workspace'],
    ['chroot', 'workspace'],
    [null, 'workspace'],
    ['OFF', 'off'],
  ])('a stored %j is in force as %s', (stored, profile) => expect(effectiveSandbox(stored)).toBe(profile));

  it.each([
    ['workspace', false, null, 'other', 'noCli'],
    ['off', false, null, 'win', null],
    ['strict', true, false, 'other', 'oldCli'],
    ['workspace', true, true, 'win', 'platform'],
    ['read-only', true, true, 'mac', 'linuxOnlyNetwork'],
    ['strict', true, true, 'other', null],
    ['workspace', true, null, 'other', null],
  ] as const)('%s with the tool found=%s, new enough=%s on %s warns %s', (profile, found, atLeast, platform, warning) =>
    expect(sandboxWarning(profile, found, atLeast, platform)).toBe(warning),
  );

  it('tells the systems apart by the user agent', () => {
    expect(platformOf('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit')).toBe('mac');
    expect(platformOf('Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120')).toBe('win');
    expect(platformOf('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit')).toBe('other');
  });
});

describe('time-out choices', () => {
  it('offers a stored value outside the list as an option of its own', () => {
    expect(timeoutOptions(60)).toEqual([0, 30, 60, 120, 300]);
    expect(timeoutOptions(45)).toEqual([0, 30, 45, 60, 120, 300]);
    expect(timeoutOptions(3600)).toEqual([0, 30, 60, 120, 300, 3600]);
  });
});
