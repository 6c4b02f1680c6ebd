import { afterEach, describe, expect, it } from 'vitest';
import { NoHostError, hasShellHost, invokeCommand, listen, type PelmorShell } from './ipc';
import { generalWorkspacePath, traySetBusyCount, commandNames, syncCommands } from './generated/commands';

type Target = { __PELMOR_SHELL__?: PelmorShell };
const target = globalThis as unknown as Target;

function fakeShell(answers: Record<string, unknown>, calls: [string, unknown][]): PelmorShell {
  const handlers = new Map<string, ((p: unknown) => void)[]>();
  return {
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (!(name in answers)) throw `Command ${name} not found`;
      return answers[name];
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      queueMicrotask(() => handlers.get(event)?.forEach((h) => h({ at: event })));
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
    },
  };
}

afterEach(() => {
  delete target.__PELMOR_SHELL__;
});

describe('command client', () => {
  it('passes camelCase arguments and resolves with the result', async () => {
    const calls: [string, unknown][] = [];
    target.__PELMOR_SHELL__ = fakeShell({ tray_set_busy_count: null, general_workspace_path: '/w/g' }, calls);
    expect(hasShellHost(target)).toBe(true);
    await expect(traySetBusyCount({ count: 3 })).resolves.toBeNull();
    await expect(generalWorkspacePath()).resolves.toBe('/w/g');
    expect(calls).toEqual([
      ['tray_set_busy_count', { count: 3 }],
      ['general_workspace_path', {}],
    ]);
  });

  it('rejects with the error text as an Error', async () => {
    target.__PELMOR_SHELL__ = fakeShell({}, []);
    await expect(invokeCommand('nope')).rejects.toThrow('Command nope not found');
  });

  it('fails without a host', async () => {
    expect(hasShellHost(target)).toBe(false);
    await expect(invokeCommand('settings_get')).rejects.toBeInstanceOf(NoHostError);
    const unlisten = await listen('x://y', () => {});
    expect(typeof unlisten).toBe('function');
  });

  it('delivers event payloads to listeners', async () => {
    target.__PELMOR_SHELL__ = fakeShell({}, []);
    const payload = await new Promise((resolve) => {
      void listen('session://state', resolve);
    });
    expect(payload).toEqual({ at: 'session://state' });
  });

  it('knows every command once', () => {
    expect(new Set(commandNames).size).toBe(332);
    expect(syncCommands.size).toBe(25);
  });
});
