import { describe, expect, it } from 'vitest';
import { hasHost, hostMode, isDesktopHost, isMirrorClient, isShellHost, mirrorToken } from './host';

const shell = { invoke: () => {}, listen: () => {} };

describe('host modes', () => {
  it.each([
    ['shell globals', { __PELMOR_SHELL__: shell, location: { pathname: '/' } }, 'desktop', null],
    ['shell globals win over a mirror path', { __PELMOR_SHELL__: shell, location: { pathname: '/t/abc/' } }, 'desktop', 'abc'],
    ['mirror path with slash', { location: { pathname: '/t/abc/' } }, 'mirror', 'abc'],
    ['mirror path alone', { location: { pathname: '/t/abc' } }, 'mirror', 'abc'],
    ['mirror path with more segments', { location: { pathname: '/t/abc/session/1' } }, 'mirror', 'abc'],
    ['empty token segment', { location: { pathname: '/t//' } }, 'browser', null],
    ['prefix only', { location: { pathname: '/tabc/' } }, 'browser', null],
    ['token in the page global', { __MIRROR__: { token: 'g1' }, location: { pathname: '/' } }, 'mirror', 'g1'],
    ['empty token in the page global', { __MIRROR__: { token: '' }, location: { pathname: '/' } }, 'browser', null],
    ['plain page', { location: { pathname: '/index.html' } }, 'browser', null],
  ])('%s', (_, target, mode, token) => {
    expect(hostMode(target)).toBe(mode);
    expect(mirrorToken(target)).toBe(token);
    expect(isShellHost(target)).toBe(mode === 'desktop');
    expect(isMirrorClient(target)).toBe(mode === 'mirror');
    expect(isDesktopHost(target)).toBe(mode === 'desktop');
    expect(hasHost(target)).toBe(mode !== 'browser');
  });

  it('is no mirror client without a page at all', () => {
    expect(isMirrorClient(undefined)).toBe(false);
    expect(hasHost(undefined)).toBe(false);
  });
});
