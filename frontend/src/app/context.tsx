// What every screen receives from the shell: the translator and language, the theme and its
// choices, the toast line.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { isDesktopHost } from '../client/host';
import { shellOperation } from '../ipc';
import { readPref, writePref } from '../prefs/table';
import { effectiveTheme, systemPrefersDark, type Theme, type ThemePreference, type ThemeSchedule } from '../prefs/theme';
import { documentLanguage, isLanguageLoaded, loadLanguage, parsePreference, resolvePreference, translator, type Language, type LanguagePreference, type Translator } from '../texts';

interface TextsValue {
  t: Translator;
  language: Language;
  preference: LanguagePreference;
  setPreference: (p: LanguagePreference) => void;
}

const TextsContext = createContext<TextsValue | null>(null);

export function TextsProvider({ children }: { children: ReactNode }) {
  const [preference, setPref] = useState<LanguagePreference>(() => parsePreference(readPref('pelmor-gui.locale')));
  const [systemTick, setSystemTick] = useState(0);
  const wanted = useMemo(() => resolvePreference(preference), [preference, systemTick]);
  // The shown language changes once its table is loaded, so a switch never flashes English.
  const [language, setLanguage] = useState<Language>(() => (isLanguageLoaded(wanted) ? wanted : 'en'));
  useEffect(() => {
    let live = true;
    loadLanguage(wanted).then(
      () => live && setLanguage(wanted),
      (error: unknown) => console.warn('language table failed to load', wanted, error),
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  useEffect(() => {
    document.documentElement.lang = documentLanguage(language);
  }, [language]);
  useEffect(() => {
    if (preference !== 'system') return;
    const changed = () => setSystemTick((n) => n + 1);
    window.addEventListener('languagechange', changed);
    return () => window.removeEventListener('languagechange', changed);
  }, [preference]);
  const setPreference = useCallback((p: LanguagePreference) => {
    const parsed = parsePreference(p);
    writePref('pelmor-gui.locale', parsed === 'system' ? null : parsed);
    setPref(parsed);
  }, []);
  const value = useMemo(() => ({ t: translator(language), language, preference, setPreference }), [language, preference, setPreference]);
  return <TextsContext.Provider value={value}>{children}</TextsContext.Provider>;
}

export function useTexts(): TextsValue {
  const v = useContext(TextsContext);
  if (!v) throw new Error('useTexts must be used within TextsProvider');
  return v;
}

interface ThemeValue {
  theme: Theme;
  preference: ThemePreference;
  schedule: ThemeSchedule;
  systemTheme: Theme;
  skin: string;
  setPreference: (p: ThemePreference) => void;
  setSchedule: (s: ThemeSchedule) => void;
  setSkin: (skin: string) => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

function tellShell(preference: ThemePreference, schedule: ThemeSchedule, theme: Theme) {
  if (!isDesktopHost()) return;
  // Following the system without a schedule: no theme, so the window follows the system.
  const value = preference === 'system' && !schedule.enabled ? null : theme;
  shellOperation('plugin:app|set_app_theme', { theme: value }).catch(() => {});
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [preference, setPref] = useState<ThemePreference>(() => readPref('pelmor-gui.theme'));
  const [schedule, setSched] = useState<ThemeSchedule>(() => readPref('pelmor-gui.themeSchedule'));
  const [skin, setSkinState] = useState<string>(() => readPref('pelmor-gui.skin'));
  const [systemDark, setSystemDark] = useState(() => systemPrefersDark());
  const [now, setNow] = useState(() => new Date());
  const theme = effectiveTheme(preference, schedule, systemDark, now);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
    tellShell(preference, schedule, theme);
  }, [theme, preference, schedule]);
  useEffect(() => {
    if (skin === 'default') document.documentElement.removeAttribute('data-skin');
    else document.documentElement.setAttribute('data-skin', skin);
  }, [skin]);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const query = matchMedia('(prefers-color-scheme: light)');
    const changed = () => setSystemDark(!query.matches);
    query.addEventListener?.('change', changed);
    return () => query.removeEventListener?.('change', changed);
  }, []);
  useEffect(() => {
    if (!(preference === 'system' && schedule.enabled)) return;
    const tick = () => setNow(new Date());
    const timer = setInterval(tick, 60_000);
    const visible = () => document.visibilityState === 'visible' && tick();
    document.addEventListener('visibilitychange', visible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [preference, schedule.enabled]);

  const value = useMemo<ThemeValue>(
    () => ({
      theme,
      preference,
      schedule,
      systemTheme: systemDark === false ? 'light' : 'dark',
      skin,
      setPreference: (p) => {
        writePref('pelmor-gui.theme', p);
        setPref(p);
        if (p === 'system') requestAnimationFrame(() => setSystemDark(systemPrefersDark()));
      },
      setSchedule: (s) => {
        writePref('pelmor-gui.themeSchedule', s);
        setSched(readPref('pelmor-gui.themeSchedule'));
      },
      setSkin: (k) => {
        writePref('pelmor-gui.skin', k);
        setSkinState(readPref('pelmor-gui.skin'));
      },
    }),
    [theme, preference, schedule, systemDark, skin],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useThemeShell(): ThemeValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error('useThemeShell must be used within ThemeProvider');
  return v;
}
