import { describe, expect, it } from 'vitest';
import { shouldNotify, type NotifyCase } from './notify';

const base: NotifyCase = { permission: 'granted', quiet: false, muted: false, focused: false, forced: false };

describe('when a desktop notification is shown', () => {
  it.each([
    ['allowed, outside quiet hours, page in the background', {}, true],
    ['the browser has not been asked', { permission: 'default' }, false],
    ['the browser refused', { permission: 'denied' }, false],
    ['the engine has no notifications', { permission: 'unsupported' }, false],
    ['quiet hours', { quiet: true }, false],
    ['quiet hours, even for a waiting request', { quiet: true, forced: true }, false],
    ['a muted session', { muted: true }, false],
    ['a muted session, even for a waiting request', { muted: true, forced: true }, false],
    ['the page has focus', { focused: true }, false],
    ['the page has focus but a request waits for the person', { focused: true, forced: true }, true],
  ] as const)('%s → %s', (_name, over, shown) => {
    expect(shouldNotify({ ...base, ...(over as Partial<NotifyCase>) })).toBe(shown);
  });
});
