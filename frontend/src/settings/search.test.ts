import { describe, expect, it } from 'vitest';
import { languages, loadAllLanguages, textTables, translate } from '../texts';
import { navKeyTarget, openingRoute, resolveRoute, sectionIds, sections } from './nav';
import { maxHits, searchEntries, searchSettings, sectionKey } from './search';

await loadAllLanguages();

describe('settings search', () => {
  it('has a label, in every language, for every entry', () => {
    for (const e of searchEntries)
      for (const lang of languages) {
        const text = textTables[lang]![e.labelKey];
        expect(text, `${lang} ${e.labelKey}`).toBeTruthy();
      }
  });

  // Every row is found by its own label in every language the page speaks.
  it.each(languages)('finds every row by its label in %s', (lang) => {
    for (const e of searchEntries) {
      const label = translate(lang, e.labelKey);
      expect(searchSettings(label, lang).map((h) => h.id), `${lang}: ${label}`).toContain(e.id);
      expect(searchSettings(`  ${label.toUpperCase()} `, lang).map((h) => h.id)).toContain(e.id);
    }
  });

  it('finds a row by its English label while the page shows Chinese', () => {
    expect(searchSettings('Max concurrent agents', 'zh').map((h) => h.id)).toEqual(['runtime.maxConcurrent']);
    expect(searchSettings('最大并发', 'zh').map((h) => h.id)).toEqual(['runtime.maxConcurrent']);
    expect(searchSettings('最大併發', 'zh-TW').map((h) => h.id)).toEqual(['runtime.maxConcurrent']);
  });

  it('finds rows by description and keyword, and by id', () => {
    expect(searchSettings('socks5h', 'en').map((h) => h.id)).toContain('runtime.proxyUrl');
    expect(searchSettings('system dictionary', 'en').map((h) => h.id)).toEqual(['general.composerSpellcheck']);
    expect(searchSettings('general.composerSendKey', 'en').map((h) => h.id)).toEqual(['general.composerSendKey']);
  });

  it('answers nothing for an empty query and keeps table order', () => {
    expect(searchSettings('   ', 'en')).toEqual([]);
    const hits = searchSettings('e', 'en');
    expect(hits.length).toBeGreaterThan(maxHits);
    const order = hits.map((h) => searchEntries.indexOf(h));
    expect(order).toEqual([...order].sort((a, b) => a - b));
  });

  it('places every entry in a tab of its section, with a unique anchor', () => {
    const anchors = new Set<string>();
    for (const e of searchEntries) {
      const s = sections.find((x) => x.id === e.section)!;
      if (e.tab) expect(s.tabs).toContain(e.tab);
      expect(anchors.has(e.anchorId), e.anchorId).toBe(false);
      anchors.add(e.anchorId);
    }
  });

  it('names every section and tab in every language', () => {
    for (const s of sections)
      for (const lang of languages) {
        expect(textTables[lang]![`settings.nav.${sectionKey(s.id)}`]).toBeTruthy();
        for (const tab of s.tabs) expect(textTables[lang]![`settings.tab.${sectionKey(s.id)}.${tab}`], `${lang} ${s.id}.${tab}`).toBeTruthy();
      }
  });
});

describe('settings routes', () => {
  it.each([
    ['extensions', 'market', { section: 'extensions', tab: 'plugins' }],
    ['runtime', 'bogus', { section: 'runtime', tab: 'cli' }],
    ['nowhere', null, { section: 'general', tab: 'composer' }],
    ['about', 'x', { section: 'about', tab: null }],
    ['remote_im', 'mirror', { section: 'remote_im', tab: 'mirror' }],
  ])('%s/%s', (section, tab, want) => {
    expect(resolveRoute(section, tab)).toEqual(want);
  });

  it('opens the last place when no section is asked, when it still exists', () => {
    expect(openingRoute(null, null, { section: 'runtime', tab: 'pool' })).toEqual({ section: 'runtime', tab: 'pool' });
    expect(openingRoute(null, null, { section: 'gone', tab: 'x' })).toEqual({ section: 'general', tab: 'composer' });
    expect(openingRoute(null, null, null)).toEqual({ section: 'general', tab: 'composer' });
  });

  it.each([
    ['ArrowDown at the end stays', 'about', 'ArrowDown', false, 'about'],
    ['ArrowUp at the start stays', 'general', 'ArrowUp', false, 'general'],
    ['ArrowDown moves on', 'general', 'ArrowDown', false, 'appearance'],
    ['Home', 'runtime', 'Home', false, 'general'],
    ['End', 'general', 'End', false, 'about'],
    ['with Ctrl held', 'general', 'ArrowDown', true, null],
    ['another key', 'general', 'a', false, null],
  ])('%s', (_, current, key, ctrl, want) => {
    expect(navKeyTarget(sectionIds, current, key, { ctrl, meta: false, alt: false })).toBe(want);
  });
});
