// The settings page: the navigation column with its search, the selected section with its
// tabs, and on a phone either the section index or one section. The page holds the one
// settings model; every section reads and changes the record through it.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useTexts } from '../app/context';
import type { AgentTool } from '../app/logic';
import { ConfirmDialog, Toast, type ConfirmRequest } from '../app/ui';
import { hasHost, isMirrorClient } from '../client/host';
import { invokeCommand } from '../ipc';
import { AgentTab, AppTab, ComposerTab } from './General';
import { InterfaceTab, ThemeTab } from './Appearance';
import { CliTab, ConnectionTab, NetworkTab, PoolTab } from './Runtime';
import { ArchivedSection } from './Archived';
import { KeyboardSection } from './Keyboard';
import { AboutSection } from './About';
import MirrorTab from './MirrorTab';
import ProvidersTab from './ProvidersTab';
import OfficialAccountTab from './OfficialAccountTab';
import { PermissionsTab } from './PermissionsTab';
import { PrivacyTab } from './PrivacyTab';
import { ModelLayersBlock } from './ModelLayers';
import { SettingsModel, type SettingsHost } from './model';
import { SettingsModelProvider, type SettingsContextValue } from './kit';
import { navKeyTarget, resolveRoute, sections, type SectionId } from './nav';
import { entryById, maxHits, searchSettings, sectionKey, type SearchEntry } from './search';
import './settings.css';

// Sections whose values a phone keeps in its own browser.
const phoneKeeps = new Set<SectionId>(['appearance', 'shortcuts']);

export interface SettingsPageProps {
  section: string;
  tab: string | null;
  onSection: (section: string, tab: string | null) => void;
  onBack: () => void;
  phoneLayout: boolean;
  onLanguage: (language: string) => void;
  tool: AgentTool;
  onTool: (tool: AgentTool) => void;
  zen: boolean;
  onZen: () => void;
  onTutorial?: () => void;
  // Pieces other screens build: a whole tab by "<section>/<tab>" (the phone mirror tab is
  // "remote_im/mirror"), or the agent tool update row as "cliUpdate".
  slots?: Partial<Record<string, ReactNode>>;
}

const host: SettingsHost = {
  get: () => invokeCommand<Record<string, unknown>>('settings_get'),
  set: (settings) => invokeCommand('settings_set', { settings }),
};

function useSettingsToast(): [string | null, (text: string, ms?: number) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const show = useCallback((value: string, ms = 3500) => {
    clearTimeout(timer.current);
    setText(value);
    timer.current = setTimeout(() => setText(null), ms);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [text, show];
}

function Icon({ d }: { d: string }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} />
    </svg>
  );
}

function LaterSection() {
  const { t } = useTexts();
  return (
    <div className="settings-card settings-later" role="note">
      <h3 className="settings-card__title">{t('settings.unavailable.title')}</h3>
      <p className="settings-note settings-note--muted">{t('settings.unavailable.body')}</p>
    </div>
  );
}

function SectionBody({ section, tab, slots }: { section: SectionId; tab: string | null; slots?: Partial<Record<string, ReactNode>> }) {
  const key = `${section}/${tab ?? ''}`;
  if (slots?.[key]) return <>{slots[key]}</>;
  switch (key) {
    case 'general/composer':
      return <ComposerTab />;
    case 'remote_im/mirror':
      return <MirrorTab />;
    case 'account/official':
      return <OfficialAccountTab />;
    case 'account/providers':
      return <ProvidersTab />;
    case 'account/extras':
      return <ModelLayersBlock />;
    case 'general/app':
      return <AppTab />;
    case 'general/agent':
      return <AgentTab />;
    case 'general/permissions':
      return <PermissionsTab />;
    case 'appearance/theme':
      return <ThemeTab />;
    case 'appearance/interface':
      return <InterfaceTab />;
    case 'runtime/cli':
      return <CliTab />;
    case 'runtime/connection':
      return <ConnectionTab />;
    case 'runtime/network':
      return <NetworkTab />;
    case 'runtime/pool':
      return <PoolTab />;
    case 'runtime/privacy':
      return <PrivacyTab />;
    case 'archived/':
      return <ArchivedSection />;
    case 'shortcuts/':
      return <KeyboardSection />;
    case 'about/':
      return <AboutSection />;
    default:
      return <LaterSection />;
  }
}

export default function SettingsPage(props: SettingsPageProps) {
  const { t, language } = useTexts();
  const [toastText, toast] = useSettingsToast();
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [query, setQuery] = useState('');
  const [anchor, setAnchor] = useState<string | null>(null);
  const [phoneDetail, setPhoneDetail] = useState(false);
  const route = resolveRoute(props.section, props.tab);
  // A tab click shows at once; the route follows.
  const [localTab, setLocalTab] = useState(route.tab);
  useEffect(() => setLocalTab(route.tab), [route.section, route.tab]);

  const model = useMemo(
    () =>
      new SettingsModel(host, (f) => {
        toast(t('settings.saveFailed', { label: labelFor(f.key, t), error: f.error }), 6000);
      }),
    // The model lives as long as the page; its failure line uses the texts of the moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => {
    if (hasHost()) void model.load();
  }, [model]);
  useSyncExternalStore(model.subscribe, model.snapshot);

  const navigateTo = useCallback(
    (section: SectionId, tab: string | null) => {
      const r = resolveRoute(section, tab);
      setLocalTab(r.tab);
      props.onSection(r.section, r.tab);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.onSection],
  );

  // Phone layout: a route that changes while the page is open (a link, a search hit) shows
  // its section; the page opens on the index.
  const firstRoute = useRef(true);
  useEffect(() => {
    if (firstRoute.current) {
      firstRoute.current = false;
      return;
    }
    if (props.phoneLayout) setPhoneDetail(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [route.section, route.tab]);

  // Phone layout: choosing a section pushes a history entry; going back shows the index.
  useEffect(() => {
    if (!props.phoneLayout) {
      setPhoneDetail(false);
      return;
    }
    const popped = () => setPhoneDetail(false);
    window.addEventListener('popstate', popped);
    return () => window.removeEventListener('popstate', popped);
  }, [props.phoneLayout]);

  const choose = (section: SectionId) => {
    navigateTo(section, null);
    if (props.phoneLayout) {
      history.pushState({ settingsPhone: 'detail', section }, '');
      setPhoneDetail(true);
    }
  };

  // Scroll to and mark the row a search hit named.
  useEffect(() => {
    if (!anchor) return;
    const timer = setTimeout(() => {
      const el = document.getElementById(anchor);
      if (el) {
        el.scrollIntoView({ block: 'center', behavior: 'smooth' });
        el.classList.add('is-search-hit');
        setTimeout(() => el.classList.remove('is-search-hit'), 1600);
        (el.querySelector('button, select, input, textarea') as HTMLElement | null)?.focus({ preventScroll: true });
      }
      setAnchor(null);
    }, 60);
    return () => clearTimeout(timer);
  }, [anchor, route.section, localTab]);

  const hits = useMemo(() => searchSettings(query, language), [query, language]);
  const searching = query.trim() !== '';
  const visibleSections = searching ? sections.filter((s) => hits.some((h) => h.section === s.id)) : sections;

  const openHit = (hit: SearchEntry) => {
    setQuery('');
    navigateTo(hit.section, hit.tab);
    if (props.phoneLayout) {
      history.pushState({ settingsPhone: 'detail', section: hit.section }, '');
      setPhoneDetail(true);
    }
    setAnchor(hit.anchorId);
  };

  const navLabel = (id: SectionId) => t(`settings.nav.${sectionKey(id)}`);
  const tabLabel = (section: SectionId, tab: string) => t(`settings.tab.${sectionKey(section)}.${tab}`);
  const def = sections.find((s) => s.id === route.section)!;

  const ctx: SettingsContextValue = {
    model,
    t,
    language,
    section: route.section,
    tool: props.tool,
    setTool: props.onTool,
    toast,
    confirm: (r) => setConfirm(r),
    onLanguage: props.onLanguage,
    zen: props.zen,
    onZen: props.onZen,
    onTutorial: props.onTutorial,
    navigateTo,
    slots: props.slots,
  };

  const nav = (
    <nav className="settings-nav" aria-label={t('settings.navLabel')}>
      <div className="settings-search">
        <input
          type="search"
          className="settings-input"
          placeholder={t('settings.searchPlaceholder')}
          aria-label={t('settings.searchLabel')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && hits[0]) openHit(hits[0]);
            if (e.key === 'Escape') setQuery('');
          }}
        />
      </div>
      {searching ? (
        hits.length ? (
          <section className="settings-hits" aria-label={t('settings.searchHits')}>
            <h2 className="settings-nav__group">{t('settings.searchHits')}</h2>
            <ul>
              {hits.slice(0, maxHits).map((h) => (
                <li key={h.id}>
                  <button type="button" className="settings-hit" onClick={() => openHit(h)}>
                    <span className="settings-hit__label">{t(h.labelKey)}</span>
                    <span className="settings-hit__path">
                      {navLabel(h.section)}
                      {h.tab ? ` · ${tabLabel(h.section, h.tab)}` : ''}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : (
          <div className="settings-hits" role="status">
            <strong>{t('settings.searchNone')}</strong>
            <p className="settings-note settings-note--muted">{t('settings.searchNoneHint', { q: query.trim() })}</p>
          </div>
        )
      ) : null}
      {(['personal', 'system'] as const).map((group) => {
        const list = visibleSections.filter((s) => s.group === group);
        if (!list.length) return null;
        return (
          <div key={group} className="settings-nav__block">
            <h2 className="settings-nav__group">{t(`settings.group.${group}`)}</h2>
            <ul>
              {list.map((s) => (
                <li key={s.id}>
                  <button
                    type="button"
                    className={`settings-nav__item ${s.id === route.section ? 'is-active' : ''}`}
                    aria-current={s.id === route.section && !(props.phoneLayout && !phoneDetail) ? 'page' : undefined}
                    data-section={s.id}
                    onClick={() => choose(s.id)}
                    onKeyDown={(e) => {
                      const order = visibleSections.map((v) => v.id);
                      const next = navKeyTarget(order, s.id, e.key, { ctrl: e.ctrlKey, meta: e.metaKey, alt: e.altKey });
                      if (!next) return;
                      e.preventDefault();
                      (e.currentTarget.closest('nav')?.querySelector(`[data-section="${next}"]`) as HTMLElement | null)?.focus();
                    }}
                  >
                    <Icon d={s.icon} />
                    {navLabel(s.id)}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        );
      })}
    </nav>
  );

  const tabs = def.tabs.length ? (
    <div role="tablist" aria-label={t('settings.tabsLabel', { section: navLabel(def.id) })} className="settings-tabs">
      {def.tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          id={`settings-tab-${tab}`}
          aria-selected={tab === localTab}
          aria-controls="settings-tabpanel"
          tabIndex={tab === localTab ? 0 : -1}
          className={`settings-tab ${tab === localTab ? 'is-active' : ''}`}
          onClick={() => navigateTo(def.id, tab)}
          onKeyDown={(e) => {
            const i = def.tabs.indexOf(tab);
            const next = e.key === 'ArrowRight' ? def.tabs[(i + 1) % def.tabs.length] : e.key === 'ArrowLeft' ? def.tabs[(i - 1 + def.tabs.length) % def.tabs.length] : null;
            if (!next) return;
            e.preventDefault();
            navigateTo(def.id, next);
            (e.currentTarget.parentElement?.querySelector(`#settings-tab-${next}`) as HTMLElement | null)?.focus();
          }}
        >
          {tabLabel(def.id, tab)}
        </button>
      ))}
    </div>
  ) : null;

  const content = (
    <section className="settings-content" aria-labelledby="settings-section-title">
      {props.phoneLayout ? (
        <div className="settings-phone-bar">
          <button
            type="button"
            className="button"
            onClick={() => {
              const s = history.state as { settingsPhone?: string } | null;
              if (s?.settingsPhone === 'detail') history.back();
              else setPhoneDetail(false);
            }}
          >
            ← {t('settings.phoneBack')}
          </button>
        </div>
      ) : null}
      <h2 id="settings-section-title" className="settings-content__title">
        {navLabel(def.id)}
      </h2>
      {tabs}
      <div className="settings-tabpanel" id="settings-tabpanel" role={tabs ? 'tabpanel' : undefined} aria-labelledby={tabs && localTab ? `settings-tab-${localTab}` : undefined}>
        {model.loadError ? <p className="settings-note settings-note--warn">{t('settings.loadFailed', { error: model.loadError })}</p> : null}
        {/* A phone can change only what it keeps itself (appearance, shortcuts); the rest is
            saved on the desktop, so it is shown read-only with the reason. */}
        {isMirrorClient() && !phoneKeeps.has(def.id) ? (
          <>
            <p className="settings-note settings-note--muted settings-phone-readonly" role="note">
              {t('mirror.desktopOnly')} — {t('settings.phoneReadOnly')}
            </p>
            <fieldset className="settings-fieldset" disabled>
              <SectionBody section={def.id} tab={localTab} slots={props.slots} />
            </fieldset>
          </>
        ) : (
          <SectionBody section={def.id} tab={localTab} slots={props.slots} />
        )}
      </div>
    </section>
  );

  return (
    <SettingsModelProvider value={ctx}>
      <main
        className={`settings-page ${props.phoneLayout ? 'settings-page--phone' : ''}`}
        data-testid="settings-page"
        data-section={route.section}
        data-tab={localTab ?? ''}
        data-saving={model.busy ? '1' : undefined}
        aria-labelledby="settings-title"
      >
        <header className="settings-page__head">
          <button type="button" className="button" onClick={props.onBack}>
            ← {t('settings.backToApp')}
          </button>
          <h1 id="settings-title">{t('settings.title')}</h1>
        </header>
        <div className="settings-body">
          {props.phoneLayout ? (phoneDetail ? content : nav) : (
            <>
              {nav}
              {content}
            </>
          )}
        </div>
        {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
        <Toast text={toastText} />
      </main>
    </SettingsModelProvider>
  );
}

// The label of the row that shows a record key, for the failure line.
const keyRows: Record<string, string> = {
  composerPrefsScope: 'general.prefsScope',
  storeApiKeysInKeychain: 'general.keychain',
  twoPassCompactionEnabled: 'general.twoPassCompaction',
  subagentsEnabled: 'general.subagents',
  subagentWorktreeSnapshotEnabled: 'general.subagentWorktreeSnapshot',
  autoWakeEnabled: 'general.autoWake',
  planEnabled: 'general.plan',
  todoGateEnabled: 'general.todoGate',
  todoGateMaxFiresPerPrompt: 'general.todoGateMaxFires',
  backgroundWaitTimeoutSec: 'general.backgroundWaitTimeout',
  locale: 'general.language',
  defaultOpenTarget: 'general.openTarget',
  theme: 'appearance.theme',
  manualCliPath: 'runtime.cliPath',
  allowUnverifiedCliInstall: 'runtime.allowUnverifiedCli',
  acpServerAddr: 'runtime.acp',
  proxyMode: 'runtime.proxy',
  maxConcurrentAgents: 'runtime.maxConcurrent',
  agentIdleMinutes: 'runtime.idle',
  streamStallSeconds: 'runtime.stall',
};

function labelFor(key: string, t: (k: string) => string): string {
  const id = keyRows[key] ?? [`general.${key}`, `runtime.${key}`].find((k) => entryById.has(k));
  const entry = id ? entryById.get(id) : undefined;
  return entry ? t(entry.labelKey) : key;
}

