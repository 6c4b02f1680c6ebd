import { describe, expect, it } from 'vitest';
import { shellMode } from './shell';

describe('shellMode', () => {
  it('tells the desktop window from a plain browser', () => {
    expect(shellMode({ __PELMOR_SHELL__: {} })).toBe('desktop');
    expect(shellMode({})).toBe('browser');
  });
});
