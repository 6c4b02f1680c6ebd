// Where the page runs, worked out from its globals at every call (never cached: tests and
// the mirror's stand-in change them at run time).
//   desktop shell   window.__PELMOR_SHELL__ exists (the shell injects it before any script)
//   mirror client   no shell, and a mirror token in window.__MIRROR__ or the path /t/<token>/
//   browser preview neither: the page answers from its own fallbacks

declare global {
  interface Window {
    __MIRROR__?: { token?: string } | null;
    __PELMOR_BOOT_THEME__?: string;
  }
}

type Globals = {
  __PELMOR_SHELL__?: unknown;
  __MIRROR__?: { token?: unknown } | null;
  location?: { pathname?: string };
};

const mirrorPath = /^\/t\/([^/]+)(?:\/|$)/;

// The page's global object (the window in a browser; the bare global object in tests).
function page(): Globals | undefined {
  return globalThis as unknown as Globals;
}

export function isShellHost(target: Globals | undefined = page()): boolean {
  return !!target && target.__PELMOR_SHELL__ !== undefined && target.__PELMOR_SHELL__ !== null;
}

export function mirrorToken(target: Globals | undefined = page()): string | null {
  if (!target) return null;
  const token = target.__MIRROR__?.token;
  if (typeof token === 'string' && token !== '') return token;
  const match = mirrorPath.exec(target.location?.pathname ?? '');
  return match ? decodeURIComponent(match[1]) : null;
}

export function isMirrorClient(target: Globals | undefined = page()): boolean {
  if (!target || isShellHost(target)) return false;
  return mirrorToken(target) !== null;
}

export function isDesktopHost(target: Globals | undefined = page()): boolean {
  return isShellHost(target) && !isMirrorClient(target);
}

export function hasHost(target: Globals | undefined = page()): boolean {
  return isShellHost(target) || isMirrorClient(target);
}

export type HostMode = 'desktop' | 'mirror' | 'browser';

export function hostMode(target: Globals | undefined = page()): HostMode {
  return isShellHost(target) ? 'desktop' : isMirrorClient(target) ? 'mirror' : 'browser';
}
