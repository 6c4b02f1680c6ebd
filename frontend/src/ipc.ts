// The page's one road to the program: a named command with a camelCase argument record,
// answered by a JSON result or an error text. Inside the desktop shell the call goes
// through window.__PELMOR_SHELL__; a phone client of the mirror sends it over the mirror's
// WebSocket; in a plain browser (preview) there is no host and the call fails at once.
import { isMirrorClient, isShellHost } from './client/host';
import { mirrorListen, mirrorRequest } from './client/mirror';
import type { EventPayloads } from './generated/events';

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
    super(`${name} needs the desktop application: no desktop host here`);
    this.name = 'NoHostError';
  }
}

function shell(target: { __PELMOR_SHELL__?: PelmorShell } = globalThis as never): PelmorShell | undefined {
  return target.__PELMOR_SHELL__;
}

export function hasShellHost(target?: { __PELMOR_SHELL__?: PelmorShell }): boolean {
  return shell(target) !== undefined;
}

// Resolves with the command's JSON result; rejects with an Error whose message is the
// program's error text (the shell's bridge rejects with the bare text). No time-out, no
// retry: a caller that needs a bound races the call against its own timer.
export async function invokeCommand<T>(name: string, args: object = {}): Promise<T> {
  if (isMirrorClient()) return (await mirrorRequest(name, args)) as T;
  const host = shell();
  if (!host || !isShellHost()) throw new NoHostError(name);
  try {
    return (await host.invoke(name, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

// Subscribes to a host event by name; the handler receives the payload only. Resolves with
// the function that ends the subscription. In browser preview no event ever arrives.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (isMirrorClient()) return mirrorListen(event, (payload) => handler(payload as T));
  const host = shell();
  if (!host) return () => {};
  return host.listen(event, (payload) => handler(payload as T));
}

// Calls one of the shell's own operations ("plugin:window|minimize"); outside the desktop
// shell it answers undefined without a call.
export async function shellOperation<T>(key: string, args: object = {}): Promise<T | undefined> {
  const host = shell();
  if (!host || isMirrorClient()) return undefined;
  return invokeCommand<T>(key, args);
}

// The typed form of listen for the events of the host's event table.
export function listenEvent<K extends keyof EventPayloads>(event: K, handler: (payload: EventPayloads[K]) => void): Promise<Unlisten> {
  return listen<EventPayloads[K]>(event, handler);
}
