import { describe, expect, it } from 'vitest';
import {
  classifyInstallFailure,
  failureAction,
  filterOptions,
  groupEntries,
  groupOf,
  mapCategory,
  matchesSource,
  normalisePlace,
  pageGroups,
  presetInstalled,
  proposeSourceChanges,
  recommendedPreset,
  type Source,
} from './discover';
import { MemoryStorage } from '../../test_support';
import { cachedListing, clearListing, updateListing } from './listCache';

const items = (group: string, n: number) => Array.from({ length: n }, (_, i) => ({ group, id: `${group}${i}` }));

describe('the discover groups', () => {
  it('maps category texts, falling back on what a plugin provides', () => {
    const table: [string | undefined, object, string][] = [
      ['Developer Tools & SDKs', {}, 'devtools'],
      ['Data', {}, 'devtools'],
      ['Finance', {}, 'productivity'],
      ['Creativity', {}, 'design'],
      ['Social media', {}, 'video'],
      ['Security', { mcp: true }, 'mcp'],
      [undefined, { skills: 3, hooks: true }, 'skills'],
      ['Gardening', { hooks: true }, 'hooks'],
      ['', {}, 'other'],
    ];
    for (const [raw, provides, id] of table) expect(mapCategory(raw, provides), String(raw)).toBe(id);
  });

  it('orders known groups first, unknown labels alphabetically after them, Other last', () => {
    const entries = [
      { label: 'Other', category: 'other' },
      { label: 'Zoology', category: 'other' },
      { label: 'Security', category: 'other' },
      { label: undefined, category: 'skills' },
      { label: 'aquariums', category: 'other' },
      { label: 'developer tools', category: 'devtools' },
    ];
    const groups = groupEntries(entries, (e) => groupOf(e.label, e.category)).map((g) => g.group);
    expect(groups).toEqual(['devtools', 'security', 'skills', 'label:aquariums', 'label:Zoology', 'other']);
  });

  it('shows 7 of a group of 8 behind a more tile, all of a group of 7, and pages of 24 across groups', () => {
    const groups = groupEntries([...items('a', 8), ...items('b', 7), ...items('c', 30)], (e) => e.group);
    expect(pageGroups(groups, new Set(), 1).groups.map((g) => g.hidden.length)).toEqual([1, 0, 23]);
    const first = pageGroups(groups, new Set(['c']), 1);
    expect(first.groups.map((g) => [g.group, g.items.length, g.hidden.length])).toEqual([
      ['a', 7, 1],
      ['b', 7, 0],
      ['c', 10, 0],
    ]);
    expect([first.shown, first.total]).toEqual([24, 44]);
    const open = pageGroups(groups, new Set(['a', 'c']), 2);
    expect(open.groups.map((g) => [g.group, g.items.length, g.hidden.length])).toEqual([
      ['a', 8, 0],
      ['b', 7, 0],
      ['c', 30, 0],
    ]);
    expect([open.shown, open.total]).toEqual([45, 45]);
  });
});

describe('the marketplace sources', () => {
  const src = (name: string, url?: string, path?: string): Source => ({ name, kind: 'git', url, path });

  it('normalises places and tells the official and OpenAI sources', () => {
    expect(normalisePlace(' git@GitHub.com:OpenAI/Plugins.git/ ')).toBe('github.com/openai/plugins');
    expect(normalisePlace('https://www.github.com/openai/plugins/')).toBe('github.com/openai/plugins');
    const { options, initial } = filterOptions([src('team'), src('oa', 'https://github.com/openai/plugins'), src('pelmor-official')]);
    expect(options.map((o) => [o.value, o.official])).toEqual([
      ['oa', false],
      ['all', false],
      ['team', false],
      ['pelmor-official', true],
    ]);
    expect(initial).toBe('oa');
    expect(filterOptions([src('team')]).initial).toBe('all');
    const sources = [src('team'), src('pelmor-official')];
    expect(['team', 'official', 'other'].map((m) => matchesSource(m, 'pelmor-official', sources))).toEqual([false, true, false]);
    expect(matchesSource('Team', 'team', sources)).toBe(true);
    expect(matchesSource('anything', 'all', sources)).toBe(true);
  });

  it('proposes removals and the two missing sources without changing anything', () => {
    const sources = [src('mine', 'https://git.example/anthropic-tools.git'), src('local', undefined, '/home/u/claude-market'), src('keep', 'https://git.example/x.git')];
    const changes = proposeSourceChanges(sources);
    expect(changes.map((c) => (c.kind === 'remove' ? `-${c.target}` : `+${c.which}`))).toEqual([
      '-https://git.example/anthropic-tools.git',
      '-/home/u/claude-market',
      '+official',
      '+openai',
    ]);
    expect(sources).toHaveLength(3);
    // The URL is what is judged when there is one, so a name alone does not count against it.
    expect(proposeSourceChanges([src('claude-ish', 'https://git.example/fine.git'), src('yrva official'), src('openai-plugins')])).toEqual([]);
  });
});

describe('install failures and the preset', () => {
  it('classifies by code first, then by text, with the soft kinds and follow-ups', () => {
    const table: [string | undefined, string, string, boolean, string][] = [
      ['CLI-NOT-FOUND', '', 'cli_missing', true, 'openRuntime'],
      ['unsupported', '', 'cli_too_old', true, 'openRuntimeCli'],
      ['ENOTFOUND', '', 'network', false, 'retry'],
      ['exists', '', 'already_installed', false, 'reinstall'],
      [undefined, 'pelmor CLI not found on PATH', 'cli_missing', true, 'openRuntime'],
      [undefined, 'agent tool timed out after 180s', 'timeout', false, 'retry'],
      [undefined, 'fatal: unable to access https://h/x.git', 'network', false, 'retry'],
      [undefined, 'plugin x is already installed', 'already_installed', false, 'reinstall'],
      [undefined, 'EACCES: permission denied', 'permission', false, 'retry'],
      [undefined, 'plugin source must not start with "-"', 'invalid_source', false, 'retry'],
      [undefined, 'plugin nope not found in any marketplace', 'not_found', false, 'retry'],
      [undefined, 'something odd', 'host_error', false, 'retry'],
    ];
    for (const [code, text, kind, soft, action] of table) {
      const got = classifyInstallFailure(code, text);
      expect([got.kind, got.soft, failureAction(got.kind)], `${code} ${text}`).toEqual([kind, soft, action]);
    }
  });

  it('hides the preset once one of its names, with or without a suffix, or its repository is installed', () => {
    const [name] = recommendedPreset.names;
    expect(presetInstalled([{ name: 'other' }])).toBe(false);
    expect(presetInstalled([{ name: `${name}-0123456789` }])).toBe(true);
    expect(presetInstalled([{ name: 'x', path: `/home/u/.dovu/marketplace-cache/${recommendedPreset.repoPath}/` }])).toBe(true);
  });
});

describe('the listing caches', () => {
  it('answers from the copy within its time, shares a request under way, and skips the copy when forced or cleared', async () => {
    const storage = new MemoryStorage();
    let clock = 1000;
    let asked = 0;
    let release: () => void = () => {};
    const fetch = () =>
      new Promise<{ plugins: string[] }>((resolve) => {
        asked++;
        release = () => resolve({ plugins: [`v${asked}`] });
      });
    const opts = { storage, now: () => clock };
    const a = cachedListing('k', 100, fetch, opts);
    const b = cachedListing('k', 100, fetch, opts);
    release();
    expect(await a).toEqual({ value: { plugins: ['v1'] }, cached: false });
    expect(await b).toEqual({ value: { plugins: ['v1'] }, cached: false });
    expect(asked).toBe(1);
    clock += 99;
    expect(await cachedListing('k', 100, fetch, opts)).toMatchObject({ cached: true });
    updateListing<{ plugins: string[] }>('k', (v) => ({ plugins: [...v.plugins, 'changed'] }), storage);
    expect((await cachedListing('k', 100, fetch, opts)).value.plugins).toEqual(['v1', 'changed']);
    clock += 1;
    const stale = cachedListing('k', 100, fetch, opts);
    release();
    expect((await stale).value.plugins).toEqual(['v2']);
    const forced = cachedListing('k', 100, fetch, { ...opts, force: true });
    release();
    expect(await forced).toMatchObject({ cached: false });
    clearListing('k', storage);
    const cleared = cachedListing('k', 100, fetch, opts);
    release();
    expect((await cleared).value.plugins).toEqual(['v4']);
  });

  it('does not keep an answer that carries an error, nor trust a damaged copy', async () => {
    const storage = new MemoryStorage();
    let asked = 0;
    const failing = async () => ({ plugins: [], error: `CLI not found ${++asked}` });
    await cachedListing('e', 1000, failing, { storage });
    expect((await cachedListing('e', 1000, failing, { storage })).value.error).toBe('CLI not found 2');
    storage.setItem('d', '{"fetchedAt": "soon", "plugins": []}');
    expect((await cachedListing('d', 1000, async () => ({ plugins: ['fresh'] }), { storage })).cached).toBe(false);
    storage.setItem('s', JSON.stringify({ fetchedAt: Date.now(), plugins: 'not a list' }));
    const shaped = await cachedListing('s', 1000, async () => ({ plugins: ['fresh'] as unknown }), { storage, valid: (v) => Array.isArray(v.plugins) });
    expect(shaped).toEqual({ value: { plugins: ['fresh'] }, cached: false });
  });
});
