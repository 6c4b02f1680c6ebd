// Placeholder of the settings page: the frame with its way back, and the two choices that
// work already (language and theme). The sections arrive with their own screens.
import { useTexts, useThemeShell } from '../app/context';
import type { LanguagePreference } from '../texts';
import type { ThemePreference } from '../prefs/theme';

export interface SettingsPageProps {
  section: string;
  tab: string;
  onBack: () => void;
  onLanguage: (language: LanguagePreference) => void;
}

export default function SettingsPage({ section, tab, onBack, onLanguage }: SettingsPageProps) {
  const { t, preference } = useTexts();
  const theme = useThemeShell();
  return (
    <main className="settings-page" data-testid="settings-page" data-section={section} data-tab={tab} aria-labelledby="settings-title">
      <header className="settings-page__head">
        <button type="button" className="button" onClick={onBack}>
          ← {t('settings.backToApp')}
        </button>
        <h1 id="settings-title">{t('settings.title')}</h1>
      </header>
      <p className="placeholder-text">{t('settings.placeholder')}</p>
      <div className="settings-page__rows">
        <label className="field">
          <span>{t('settings.language')}</span>
          <select value={preference} onChange={(e) => onLanguage(e.target.value as LanguagePreference)} data-testid="settings-language">
            <option value="system">{t('settings.languageSystem')}</option>
            <option value="en">{t('lang.en')}</option>
            <option value="zh">{t('lang.zh')}</option>
            <option value="zh-TW">{t('lang.zhTW')}</option>
          </select>
        </label>
        <div className="field">
          <span id="settings-theme-label">{t('settings.theme')}</span>
          <div role="radiogroup" aria-labelledby="settings-theme-label" className="segments">
          {(['system', 'light', 'dark'] as ThemePreference[]).map((p) => (
            <label key={p} className={theme.preference === p ? 'segment segment--on' : 'segment'}>
              <input type="radio" name="theme" value={p} checked={theme.preference === p} onChange={() => theme.setPreference(p)} />
              {t(`settings.theme${p[0].toUpperCase()}${p.slice(1)}`)}
            </label>
          ))}
          </div>
        </div>
      </div>
    </main>
  );
}
