import { describe, expect, it } from 'vitest';
import {
  SettingsModel,
  clampInt,
  isMissingCommand,
  maskSecret,
  maxAgentTurns,
  parseAcpAddress,
  proxyMode,
  proxyUrlProblem,
  quietHoursActive,
  timeOfDay,
  todoGateMaxFires,
  toolList,
  triEffective,
  triState,
  triValue,
  versionAtLeast,
  type SettingsHost,
  type SettingsRecord,
} from './model';

// A host that keeps the record as the program does: settings_set replaces the whole record.
// Each call waits for the test to let it through, so the order of reads and writes shows.
function fakeStore(initial: SettingsRecord, opts: { failSet?: (r: SettingsRecord) => string | null } = {}) {
  let stored = structuredClone(initial);
  const log: string[] = [];
  const gates: (() => void)[] = [];
  const wait = () => new Promise<void>((resolve) => gates.push(resolve));
  const host: SettingsHost = {
    async get() {
      log.push('get');
      await wait();
      return structuredClone(stored);
    },
    async set(record) {
      log.push(`set ${JSON.stringify(record)}`);
      await wait();
      const error = opts.failSet?.(record);
      if (error) throw new Error(error);
      stored = structuredClone(record);
      return structuredClone(stored);
    },
  };
  // Lets every waiting call through until nothing waits any more.
  const drain = async () => {
    for (let i = 0; i < 100; i++) {
      await new Promise((r) => setTimeout(r, 0));
      const g = gates.shift();
      if (!g) {
        await new Promise((r) => setTimeout(r, 0));
        if (!gates.length) return;
        continue;
      }
      g();
    }
  };
  return { host, log, drain, stored: () => stored };
}

describe('settings model', () => {
  it('shows a change at once and saves the whole record with the one key changed', async () => {
    const s = fakeStore({ theme: 'dark', maxConcurrentAgents: 8, locale: 'en' });
    const model = new SettingsModel(s.host);
    const loading = model.load();
    await s.drain();
    await loading;
    const saved = model.change('maxConcurrentAgents', 12);
    expect(model.value('maxConcurrentAgents', 0)).toBe(12);
    expect(model.saving('maxConcurrentAgents')).toBe(true);
    await s.drain();
    expect(await saved).toBe(true);
    expect(s.stored()).toEqual({ theme: 'dark', maxConcurrentAgents: 12, locale: 'en' });
    expect(model.saving('maxConcurrentAgents')).toBe(false);
  });

  it('keeps both of two quick changes of different keys', async () => {
    const s = fakeStore({ theme: 'dark', locale: 'en', useLeader: false });
    const model = new SettingsModel(s.host);
    const a = model.change('locale', 'zh');
    const b = model.change('useLeader', true);
    await s.drain();
    expect([await a, await b]).toEqual([true, true]);
    expect(s.stored()).toEqual({ theme: 'dark', locale: 'zh', useLeader: true });
    // The second save read the record only after the first was written.
    expect(s.log).toEqual([
      'get',
      'set {"theme":"dark","locale":"zh","useLeader":false}',
      'get',
      'set {"theme":"dark","locale":"zh","useLeader":true}',
    ]);
  });

  it('keeps the later of two quick changes of the same key', async () => {
    const s = fakeStore({ maxConcurrentAgents: 8 });
    const model = new SettingsModel(s.host);
    void model.change('maxConcurrentAgents', 1);
    void model.change('maxConcurrentAgents', 16);
    expect(model.value('maxConcurrentAgents', 0)).toBe(16);
    await s.drain();
    await model.settled();
    expect(s.stored()).toEqual({ maxConcurrentAgents: 16 });
    expect(model.value('maxConcurrentAgents', 0)).toBe(16);
  });

  it('returns a failed save to the stored value and reports its error', async () => {
    const failures: { key: string; error: string }[] = [];
    const s = fakeStore({ launchAtLogin: false, locale: 'en' }, { failSet: (r) => (r.launchAtLogin === true ? 'autostart refused' : null) });
    const model = new SettingsModel(s.host, (f) => failures.push(f));
    const load = model.load();
    await s.drain();
    await load;
    const saved = model.change('launchAtLogin', true);
    expect(model.value('launchAtLogin', false)).toBe(true);
    await s.drain();
    expect(await saved).toBe(false);
    expect(model.value('launchAtLogin', false)).toBe(false);
    expect(failures).toEqual([{ key: 'launchAtLogin', error: 'autostart refused' }]);
    expect(s.stored()).toEqual({ launchAtLogin: false, locale: 'en' });
  });

  it('a failed save does not take a later change of another key with it', async () => {
    const s = fakeStore({ a: 1, b: 1 }, { failSet: (r) => (r.a === 2 ? 'no' : null) });
    const model = new SettingsModel(s.host);
    const first = model.change('a', 2);
    const second = model.change('b', 2);
    await s.drain();
    expect([await first, await second]).toEqual([false, true]);
    expect(s.stored()).toEqual({ a: 1, b: 2 });
    expect([model.value('a', 0), model.value('b', 0)]).toEqual([1, 2]);
  });

  it('a failed save of a key changed again meanwhile keeps the newer value shown', async () => {
    const s = fakeStore({ a: 1 }, { failSet: (r) => (r.a === 2 ? 'no' : null) });
    const model = new SettingsModel(s.host);
    const first = model.change('a', 2);
    const second = model.change('a', 3);
    expect(model.value('a', 0)).toBe(3);
    await s.drain();
    expect([await first, await second]).toEqual([false, true]);
    expect(model.value('a', 0)).toBe(3);
  });

  it('a failed read keeps the load error and shows defaults', async () => {
    const model = new SettingsModel({ get: () => Promise.reject(new Error('no host')), set: () => Promise.resolve(null) });
    await model.load();
    expect(model.loadError).toBe('no host');
    expect(model.value('maxConcurrentAgents', 8)).toBe(8);
    expect(model.loaded).toBe(false);
  });
});

describe('agent-tool switches are three-state', () => {
  it.each([
    [true, 'on', true, true],
    [false, 'off', false, false],
    [null, 'unset', null, true],
    [undefined, 'unset', null, true],
    ['true', 'unset', null, true],
  ] as const)('%s reads as %s', (value, state, written, effectiveWhenDefaultOn) => {
    const s = triState(value);
    expect(s).toBe(state);
    expect(triValue(s)).toBe(written);
    expect(triEffective(s, true)).toBe(effectiveWhenDefaultOn);
  });

  it('never shows unset as off', () => {
    expect(triState(null)).not.toBe('off');
    expect(triEffective('unset', true)).toBe(true);
    expect(triEffective('unset', false)).toBe(false);
  });
});

describe('values of the record', () => {
  it.each([
    ['max concurrent 0', clampInt(0, 1, 32, 8), 1],
    ['max concurrent 40', clampInt(40, 1, 32, 8), 32],
    ['stall 10', clampInt('10', 15, 900, 600), 15],
    ['idle empty', clampInt('', 1, 1440, 30), 30],
    ['turns 250', maxAgentTurns(250), 200],
    ['turns 0', maxAgentTurns(0), null],
    ['turns empty', maxAgentTurns(''), null],
    ['gate 2.6', todoGateMaxFires(2.6), 3],
    ['gate 25', todoGateMaxFires(25), 20],
    ['gate -4', todoGateMaxFires(-4), 3],
    ['proxy alias direct', proxyMode('direct'), 'none'],
    ['proxy alias url', proxyMode('URL'), 'manual'],
    ['proxy unknown', proxyMode('weird'), 'system'],
  ])('%s', (_, got, want) => {
    expect(got).toEqual(want);
  });

  it('tool lists drop blanks and duplicates whatever the case', () => {
    expect(toolList(['bash', ' Bash ', 'grep'])).toEqual(['bash', 'grep']);
    expect(toolList('a, b,,A ,c')).toEqual(['a', 'b', 'c']);
    expect(toolList(['x,y', 'Y'])).toEqual(['x', 'y']);
  });
});

describe('agent server addresses', () => {
  it.each([
    ['ws://user@localhost:8799', { ok: true, value: 'localhost:8799' }],
    ['ws://user@localhost:8799/path', { ok: false, error: 'not a host:port address' }],
    ['[::1]:8799', { ok: true, value: '[::1]:8799' }],
    ['::1:8799', { ok: false, error: 'use host:port' }],
    ['host:0', { ok: false, error: 'port must be 1–65535' }],
    ['host:70000', { ok: false, error: 'port must be 1–65535' }],
    [':80', { ok: false, error: 'host is empty' }],
    ['host', { ok: false, error: 'use host:port' }],
    ['ho st:80', { ok: false, error: 'invalid host' }],
    ['TCP://10.0.0.2:9000', { ok: true, value: '10.0.0.2:9000' }],
  ])('%s', (input, want) => {
    expect(parseAcpAddress(input)).toEqual(want);
  });
});

describe('proxy URLs', () => {
  it.each([
    ['', 'empty'],
    ['127.0.0.1:7890', 'scheme'],
    ['ftp://proxy:21', 'unsupported'],
    ['http://127.0.0.1:7890', null],
    ['socks5h://localhost:1080', null],
  ])('%s', (input, problem) => {
    expect(proxyUrlProblem(input)).toBe(problem);
  });
});

describe('times of day and quiet hours', () => {
  const at = (h: number, m: number) => new Date(2026, 0, 5, h, m);
  it.each([
    ['7:05', '07:05'],
    ['23:59:30', '23:59'],
    ['25:00', null],
    ['12:60', null],
    ['noon', null],
  ])('%s reads as %s', (input, want) => {
    expect(timeOfDay(input)).toBe(want);
  });

  it.each([
    [{ enabled: true, start: '22:00', end: '08:00' }, at(23, 30), true],
    [{ enabled: true, start: '22:00', end: '08:00' }, at(7, 59), true],
    [{ enabled: true, start: '22:00', end: '08:00' }, at(8, 0), false],
    [{ enabled: true, start: '09:00', end: '09:00' }, at(9, 0), false],
    [{ enabled: false, start: '00:00', end: '23:59' }, at(12, 0), false],
  ])('%j at %s', (q, now, active) => {
    expect(quietHoursActive(q, now)).toBe(active);
  });
});

describe('secrets and versions', () => {
  it.each([
    ['abc', '••••'],
    ['abcd', '••••'],
    ['sk-1234567890', '••••7890'],
    ['', ''],
  ])('%s is shown as %s', (secret, shown) => {
    expect(maskSecret(secret)).toBe(shown);
    if (secret.length > 4) expect(shown).not.toContain(secret.slice(0, -4));
  });

  it.each([
    ['0.2.116', false],
    ['0.2.117', true],
    ['0.3.0', true],
    ['pelmor 1.0.2 (build x)', true],
    ['unknown', null],
  ])('%s against 0.2.117', (v, want) => {
    expect(versionAtLeast(v, [0, 2, 117])).toBe(want);
  });

  it('knows a command this build does not have', () => {
    expect(isMissingCommand(new Error('Command leader_status not found'))).toBe(true);
    expect(isMissingCommand(new Error('leader failed'))).toBe(false);
  });
});

import { editorChanges, editorDirty, editorForm } from './agentHome';

describe('the agent home editor form', () => {
  it('reads missing keys as not set, never as off', () => {
    const form = editorForm({ yolo: false, subagentsEnabled: null });
    expect(form.switches.yolo).toBe('off');
    expect(form.switches.subagentsEnabled).toBe('unset');
    expect(form.switches.memoryEnabled).toBe('unset');
    expect(form.permissionMode).toBe('');
  });

  it('sends only what changed, and nothing when nothing did', () => {
    const loaded = editorForm({ yolo: false, permissionMode: 'default' });
    expect(editorDirty(loaded, loaded)).toBe(false);
    const form = { permissionMode: 'auto', switches: { ...loaded.switches, memoryEnabled: 'on' as const, yolo: 'off' as const } };
    const sent = editorChanges(loaded, form);
    expect(sent.permissionMode).toBe('auto');
    expect(sent.memoryEnabled).toBe(true);
    expect(sent.yolo).toBeNull();
    expect(sent.subagentsEnabled).toBeNull();
    expect(editorDirty(loaded, { ...loaded, permissionMode: '' })).toBe(false);
  });
});

import { olderThan } from './model';

describe('archiving older chats', () => {
  const now = Date.parse('2026-06-30T12:00:00Z');
  const day = 86_400_000;
  const chat = (id: string, ageDays: number, extra: { archived?: boolean; pinned?: boolean } = {}) => ({
    id,
    archived: !!extra.archived,
    pinned: !!extra.pinned,
    updatedAt: new Date(now - ageDays * day).toISOString(),
  });
  it('counts neither pinned nor archived chats, nor one updated exactly at the threshold', () => {
    const chats = [chat('old', 40), chat('pinned', 40, { pinned: true }), chat('gone', 40, { archived: true }), chat('edge', 30), chat('new', 1)];
    expect(olderThan(chats, 30, now).map((c) => c.id)).toEqual(['old']);
    expect(olderThan(chats, 7, now).map((c) => c.id)).toEqual(['old', 'edge']);
    expect(olderThan(chats, 90, now)).toEqual([]);
  });
});
