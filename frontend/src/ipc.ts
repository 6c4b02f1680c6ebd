// The page's way to the program: the desktop shell injects `window.__PELMOR_SHELL__`
// into its own pages; elsewhere (browser preview) there is no host and calls fail.

export type Unlisten = () => void;

export interface PelmorShell {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __PELMOR_SHELL__?: PelmorShell;
  }
}

export class NoHostError extends Error {
  constructor(name: string) {
    super(`no host for command ${name}`);
    this.name = 'NoHostError';
  }
}

function shell(target: { __PELMOR_SHELL__?: PelmorShell } = globalThis as never): PelmorShell | undefined {
  return target.__PELMOR_SHELL__;
}

export function hasShellHost(target?: { __PELMOR_SHELL__?: PelmorShell }): boolean {
  return shell(target) !== undefined;
}

// Calls a command with its camelCase argument record; resolves with its JSON result and
// rejects with the program's error text (an Error whose message is that text).
export async function invokeCommand<T>(name: string, args: object = {}): Promise<T> {
  const host = shell();
  if (!host) throw new NoHostError(name);
  try {
    return (await host.invoke(name, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

// Subscribes to a host event by name; resolves with the function that ends the subscription.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const host = shell();
  if (!host) return () => {};
  return host.listen(event, (payload) => handler(payload as T));
}
