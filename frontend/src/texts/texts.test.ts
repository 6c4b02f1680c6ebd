import { describe, expect, it } from 'vitest';
import { documentLanguage, loadAllLanguages, languageOfStored, languageOfTag, parsePreference, resolvePreference, textTables, translate } from '.';

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

await loadAllLanguages();

describe('text tables', () => {
  it('hold the same keys in every language', () => {
    const en = Object.keys(textTables.en).sort();
    for (const lang of ['zh', 'zh-TW'] as const) expect(Object.keys(textTables[lang]!).sort(), lang).toEqual(en);
  });

  it('use the same placeholders in every language', () => {
    for (const [key, text] of Object.entries(textTables.en))
      for (const lang of ['zh', 'zh-TW'] as const) expect(placeholders(textTables[lang]![key]), `${lang} ${key}`).toEqual(placeholders(text));
  });

  it('derive Traditional Chinese from Simplified Chinese', () => {
    const zh = textTables.zh!;
    const zhTW = textTables['zh-TW']!;
    expect(zhTW['setup.detecting']).toBe('正在檢測 Pelmor…');
    expect(zhTW['window.close']).toBe('關閉');
    const differing = Object.keys(zh).filter((k) => zh[k] !== zhTW[k]);
    expect(differing.length).toBeGreaterThan(Object.keys(zh).length / 3);
  });

  it('keep dotted keys', () => {
    for (const key of Object.keys(textTables.en)) expect(key).toMatch(/^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$/);
  });
});

describe('translate', () => {
  it.each([
    ['unknown key in zh', 'zh', 'no.such.key', undefined, 'no.such.key'],
    ['placeholder without values', 'en', 'app.quitBusy.message', undefined, '{n} session(s) are still running. Quitting will stop in-progress agent work.'],
    ['placeholder null', 'en', 'app.quitBusy.message', { n: null }, ' session(s) are still running. Quitting will stop in-progress agent work.'],
    ['placeholder number', 'zh', 'app.quitBusy.message', { n: 3 }, '还有 3 个会话在运行。退出会中断进行中的 Agent 工作。'],
    ['unknown language', 'fr', 'window.close', undefined, 'Close'],
  ])('%s', (_, lang, key, values, text) => {
    expect(translate(lang, key, values as Record<string, unknown> | undefined)).toBe(text);
  });
});

describe('language choice', () => {
  it.each([
    [undefined, 'system'],
    ['  ', 'system'],
    ['System', 'system'],
    ['zh-TW', 'zh-TW'],
    ['ZH_hans', 'zh'],
    ['en-GB', 'en'],
    ['fr-FR', 'en'],
  ])('preference %s parses to %s', (stored, pref) => {
    expect(parsePreference(stored)).toBe(pref);
  });

  it.each([
    ['zh-Hant-HK', 'zh-TW'],
    ['zh-SG', 'zh'],
    ['zh_TW.UTF-8', 'zh-TW'],
    ['de-DE', 'en'],
    ['en-AU', 'en'],
    ['', 'en'],
  ])('browser language %s gives %s', (tag, lang) => {
    expect(languageOfTag(tag)).toBe(lang);
    expect(resolvePreference('system', { languages: [tag] })).toBe(lang);
  });

  it('takes the first non-empty preferred language, else the single one', () => {
    expect(resolvePreference('system', { languages: ['', 'zh-CN'] })).toBe('zh');
    expect(resolvePreference('system', { languages: [], language: 'zh-HK' })).toBe('zh-TW');
    expect(languageOfStored('system', { languages: ['zh'] })).toBe('zh');
    expect(languageOfStored('ZH-hant')).toBe('zh-TW');
  });

  it.each([
    ['zh', 'zh-CN'],
    ['zh-TW', 'zh-TW'],
    ['en', 'en'],
  ] as const)('document language of %s is %s', (lang, tag) => {
    expect(documentLanguage(lang)).toBe(tag);
  });
});
