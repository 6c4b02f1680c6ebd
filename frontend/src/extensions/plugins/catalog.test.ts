import { describe, expect, it } from 'vitest';
import {
  catalogLocale,
  discoverTtlMs,
  installedKeys,
  isInstalled,
  loadWebsiteCatalog,
  mergeCatalog,
  searchCatalog,
  withMeta,
  pluginGlyph,
  websiteEntry,
  type CatalogEntry,
  type HostCatalogAnswer,
} from './catalog';

const site = (raw: object) => websiteEntry(raw) as CatalogEntry;

describe('the discover catalogue', () => {
  it('merges the website first, fills a missing version, and keeps one entry per name by score', () => {
    const website = [site({ name: 'formatter', marketplace: 'official', description: 'Formats.' }), site({ name: 'notes', marketplace: 'acme' })];
    const merged = mergeCatalog(website, [
      { name: 'formatter', marketplace: 'official', version: '1.2', status: 'available' },
      { name: 'Notes', marketplace: 'team', description: 'A longer description of notes' },
      { name: 'lint', marketplace: 'team', skillCount: 2, hasHooks: true },
      { name: 'gone', status: 'installed' },
    ]);
    expect(merged.map((e) => `${e.name}@${e.marketplace}`)).toEqual(['formatter@official', 'Notes@team', 'lint@team']);
    expect(merged[0].version).toBe('1.2');
    expect(merged[0].origin).toBe('website');
    expect(merged[2]).toMatchObject({ installSource: 'lint@team', provides: '2 skills · hooks', category: 'skills' });
    expect(websiteEntry({ title: 'no name' })).toBeNull();
    expect(site({ name: 'x' })).toMatchObject({ marketplace: 'official', installSource: 'x@official', title: 'x', category: 'other' });
  });

  it('tells installed entries by name, repo key, source and folder, with hexadecimal suffixes', () => {
    const keys = installedKeys([
      { name: 'formatter-0123abcd', enabled: true },
      { name: 'x', enabled: true, source: 'https://h/team/lint.git' },
      { name: 'y', enabled: true, path: '/home/u/.dovu/plugins/notes/1.0' },
    ]);
    const entry = (name: string) => site({ name });
    expect(['formatter', 'lint', 'notes', 'x'].map((n) => isInstalled(entry(n), keys))).toEqual([true, true, true, true]);
    expect(isInstalled(entry('other'), keys)).toBe(false);
  });

  it('searches titles, labels and provides, and fills what the catalogue left open from the metadata index', () => {
    const [fmt, lint] = mergeCatalog([site({ name: 'fmt', marketplace: 'team' })], [
      { name: 'fmt', marketplace: 'team', version: '2.0' },
      { name: 'lint', marketplace: 'team', skillCount: 2 },
    ]);
    expect([fmt.known, lint.known]).toEqual([true, true]);
    expect(site({ name: 'lonely' }).known).toBeUndefined();
    const rich = withMeta(lint, { name: 'lint', displayName: 'Lint Pro', description: 'Checks', category: 'Developer Tools', logoPath: '/h/lint/logo.png' });
    expect(rich).toMatchObject({ title: 'Lint Pro', description: 'Checks', category: 'devtools', categoryLabel: 'Developer Tools', logoPath: '/h/lint/logo.png' });
    expect(withMeta(site({ name: 'x', title: 'Own title', category: 'design' }), { name: 'x', displayName: 'Meta', category: 'Finance' })).toMatchObject({ title: 'Own title', category: 'design' });
    const label = (e: CatalogEntry) => e.categoryLabel ?? e.category;
    expect(searchCatalog([rich, fmt], ' developer ', label).map((e) => e.name)).toEqual(['lint']);
    expect(searchCatalog([rich, fmt], '2 SKILLS', label).map((e) => e.name)).toEqual(['lint']);
    expect(searchCatalog([rich, fmt], '', label)).toHaveLength(2);
    // A catalogue picture is taken over https only.
    expect(['https://cdn.example/a.png', 'http://cdn.example/a.png', 'file:///etc/passwd', '/home/u/a.png'].map((u) => site({ name: 'i', iconUrl: u }).iconUrl)).toEqual([
      'https://cdn.example/a.png', undefined, undefined, undefined,
    ]);
  });

  it('picks the locale and the glyph', () => {
    expect(['zh-HK', 'zh-Hant', 'zh-CN', 'en-GB', 'fr'].map(catalogLocale)).toEqual(['zh-TW', 'zh-TW', 'zh', 'en', 'zh']);
    expect(['', 'code-review', '代码', 'lint'].map(pluginGlyph)).toEqual(['P', 'CR', '代', 'LI']);
  });
});

describe('the stored website catalogue', () => {
  function memoryStorage(): Storage {
    const items = new Map<string, string>();
    return {
      get length() {
        return items.size;
      },
      clear: () => items.clear(),
      getItem: (k) => items.get(k) ?? null,
      key: (i) => [...items.keys()][i] ?? null,
      removeItem: (k) => void items.delete(k),
      setItem: (k, v) => void items.set(k, String(v)),
    };
  }

  it('answers from the copy while fresh, revalidates with its tag, and survives a 304 with nothing stored', async () => {
    const storage = memoryStorage();
    const asked: (string | null)[] = [];
    const answers: HostCatalogAnswer[] = [
      { status: 'not_modified', etag: null },
      { status: 'ok', etag: '"r1"', catalog: { revision: 'r1', plugins: [{ name: 'formatter' }] } },
      { status: 'not_modified', etag: '"r1"' },
      { status: 'error', error: 'catalog HTTP 500' },
    ];
    const ask = async (_: string, etag: string | null) => {
      asked.push(etag);
      return answers.shift() as HostCatalogAnswer;
    };
    const nothing = await loadWebsiteCatalog('en', ask, { storage, now: 0 });
    expect(nothing).toMatchObject({ error: 'catalog empty', catalog: { plugins: [] } });
    const first = await loadWebsiteCatalog('en', ask, { storage, now: 1 });
    expect(first.catalog.plugins).toHaveLength(1);
    expect((await loadWebsiteCatalog('en', ask, { storage, now: 2 })).cached).toBe(true);
    const later = discoverTtlMs + 10;
    const renewed = await loadWebsiteCatalog('en', ask, { storage, now: later });
    expect(renewed.catalog).toMatchObject({ fetchedAt: later, revision: 'r1' });
    const failed = await loadWebsiteCatalog('en', ask, { storage, now: later, force: true });
    expect(failed).toMatchObject({ error: 'catalog HTTP 500', catalog: { revision: 'r1' } });
    expect(asked).toEqual([null, null, '"r1"', '"r1"']);
  });
});
