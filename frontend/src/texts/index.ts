// Every visible text of the page, looked up by a dotted key in three languages. "zh-TW"
// is derived from "zh" at build time (see vite.config.ts).
import en from './en.json';

export type Language = 'en' | 'zh' | 'zh-TW';
export type LanguagePreference = 'system' | Language;
export type TextValues = Record<string, unknown>;
export type Translator = (key: string, values?: TextValues) => string;

export const languages: readonly Language[] = ['en', 'zh', 'zh-TW'];

type Table = Readonly<Record<string, string>>;

// English is part of the first script (it is every other table's fallback); the Chinese
// tables are chunks of their own, loaded before the page first renders in that language.
const loaders: Record<Exclude<Language, 'en'>, () => Promise<{ default: Table }>> = {
  zh: () => import('./zh.json'),
  'zh-TW': () => import('virtual:texts-zh-tw'),
};

export const textTables: Partial<Record<Language, Table>> & { en: Table } = { en: { ...en } };

// English texts of screens that load as chunks of their own (extensions, project rules, the
// workbench's skills) ride in those chunks: each screen's module registers its section when it
// is evaluated, before it first renders (see ./sections/). The Chinese tables hold every key.
export function addEnglishSection(section: Table): void {
  textTables.en = { ...textTables.en, ...section };
}

const englishSections: readonly (() => Promise<{ default: Table }>)[] = [() => import('./en.extensions.json'), () => import('./en.git.json')];

const loading = new Map<Language, Promise<void>>();

export function isLanguageLoaded(language: Language): boolean {
  return textTables[language] !== undefined;
}

// Loads a language's table once; until it is there, lookups fall back to English. A failed
// load is forgotten so that the next call tries again.
export function loadLanguage(language: Language): Promise<void> {
  if (isLanguageLoaded(language)) return Promise.resolve();
  let pending = loading.get(language);
  if (!pending) {
    pending = loaders[language as Exclude<Language, 'en'>]().then(
      (module) => {
        textTables[language] = module.default;
      },
      (error: unknown) => {
        loading.delete(language);
        throw error;
      },
    );
    loading.set(language, pending);
  }
  return pending;
}

export function loadAllLanguages(): Promise<void> {
  const sections = englishSections.map((load) => load().then((module) => addEnglishSection(module.default)));
  return Promise.all([...languages.map(loadLanguage), ...sections]).then(() => {});
}

export function translate(language: Language | string, key: string, values?: TextValues): string {
  const table = textTables[language as Language] ?? textTables.en;
  const text = table[key] ?? textTables.en[key] ?? key;
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name: string) => {
    const value = values[name];
    return value === undefined || value === null ? '' : String(value);
  });
}

export function translator(language: Language): Translator {
  return (key, values) => translate(language, key, values);
}

function normalise(text: string): Language | null {
  const t = text.trim().toLowerCase().replace(/_/g, '-');
  if (t === 'zh-tw' || t === 'zh-hant') return 'zh-TW';
  if (t === 'zh' || t === 'zh-cn' || t === 'zh-hans') return 'zh';
  if (t === 'en' || t === 'en-us' || t === 'en-gb') return 'en';
  return null;
}

export function parsePreference(stored: unknown): LanguagePreference {
  if (stored === undefined || stored === null) return 'system';
  const text = String(stored);
  if (text.trim() === '' || text.trim().toLowerCase() === 'system') return 'system';
  if ((languages as readonly string[]).includes(text)) return text as Language;
  return normalise(text) ?? 'en';
}

export function languageOfTag(tag: string | null | undefined): Language {
  if (!tag) return 'en';
  let t = tag.trim().toLowerCase().replace(/_/g, '-');
  if (t === '') return 'en';
  t = t.split('.')[0];
  const parts = t.split('-');
  if (parts[0] === 'zh') return parts.some((p) => ['hant', 'tw', 'hk', 'mo'].includes(p)) ? 'zh-TW' : 'zh';
  if (parts[0] === 'en') return 'en';
  return normalise(t) ?? 'en';
}

type Nav = { languages?: readonly string[]; language?: string };

export function resolvePreference(preference: LanguagePreference, nav: Nav | undefined = globalThis.navigator): Language {
  if (preference !== 'system') return preference;
  const first = nav?.languages?.find((l) => l && l.trim() !== '') ?? nav?.language;
  return languageOfTag(first);
}

export function languageOfStored(stored: unknown, nav?: Nav): Language {
  const text = stored === undefined || stored === null ? '' : String(stored);
  if (text.trim() === '' || text.trim().toLowerCase() === 'system') return resolvePreference('system', nav);
  if ((languages as readonly string[]).includes(text)) return text as Language;
  return normalise(text) ?? 'en';
}

export function documentLanguage(language: Language): string {
  return language === 'zh' ? 'zh-CN' : language === 'zh-TW' ? 'zh-TW' : 'en';
}
