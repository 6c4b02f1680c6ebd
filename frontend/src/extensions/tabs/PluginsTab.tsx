// The plugins tab: the installed plugins (switch, details, uninstall), the discover list that
// merges the maker's catalogue with what the configured marketplaces offer (install asks first:
// a plugin runs its own code), and the dialog of marketplace sources.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { invokeCommand } from '../../ipc';
import {
  catalogLocale,
  discoverPage,
  installedKeys,
  isInstalled,
  loadWebsiteCatalog,
  mergeCatalog,
  pluginGlyph,
  websiteEntry,
  type AvailablePlugin,
  type CatalogEntry,
  type HostCatalogAnswer,
  type InstalledPlugin,
} from '../plugins/catalog';
import '../plugins/plugins.css';
import '../../texts/sections/extensions';

interface Source {
  name: string;
  kind: string;
  url?: string;
  path?: string;
  branch?: string;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function useCatalog(language: string) {
  const [installed, setInstalled] = useState<InstalledPlugin[]>([]);
  const [entries, setEntries] = useState<CatalogEntry[]>([]);
  const [sources, setSources] = useState<Source[]>([]);
  const [errors, setErrors] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const load = useCallback(async (force = false) => {
    setLoading(true);
    const found: string[] = [];
    const locale = catalogLocale(language);
    const [list, site, market, offered] = await Promise.all([
      invokeCommand<{ plugins: InstalledPlugin[]; error?: string }>('plugins_list').catch((e) => ({ plugins: [], error: errorText(e) })),
      loadWebsiteCatalog(locale, (l, etag) => invokeCommand<HostCatalogAnswer>('marketplace_website_catalog', { locale: l, etag }), { force }),
      invokeCommand<{ sources: Source[]; error?: string }>('marketplace_list').catch((e) => ({ sources: [], error: errorText(e) })),
      invokeCommand<{ plugins: AvailablePlugin[]; error?: string }>('marketplace_available').catch((e) => ({ plugins: [], error: errorText(e) })),
    ]);
    for (const e of [list.error, site.error, market.error, offered.error]) if (e) found.push(e);
    const website = site.catalog.plugins.map(websiteEntry).filter((e): e is CatalogEntry => e !== null);
    setInstalled(list.plugins ?? []);
    setSources(market.sources ?? []);
    setEntries(mergeCatalog(website, offered.plugins ?? []));
    setErrors(found);
    setLoading(false);
  }, [language]);
  useEffect(() => {
    void load();
  }, [load]);
  return { installed, entries, sources, errors, loading, load };
}

function SourcesDialog(props: {
  sources: Source[];
  onClose: () => void;
  changed: () => Promise<void>;
  confirm: (r: ConfirmRequest) => void;
  install: (source: string) => void;
}) {
  const { t } = useTexts();
  const [field, setField] = useState('');
  const [installField, setInstallField] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const run = async (key: string, name: string, args: object) => {
    setBusy(key);
    setNote(null);
    try {
      await invokeCommand(name, args);
      await props.changed();
      return true;
    } catch (e) {
      setNote(errorText(e));
      return false;
    } finally {
      setBusy(null);
    }
  };
  const add = async () => {
    const source = field.trim();
    if (!source) return setNote(t('ext.market.addEmpty'));
    if (await run('add', 'marketplace_add', { source })) setField('');
  };
  return (
    <Modal title={t('ext.plugins.sourcesModalTitle')} onClose={props.onClose} testId="plugin-sources-dialog">
      <p className="ext-muted">{t('ext.plugins.sourcesModalLead')}</p>
      {note ? (
        <p className="ext-alert ext-alert--err" role="alert">
          {note}
        </p>
      ) : null}
      <h3>{t('ext.plugins.sourcesListTitle')}</h3>
      {props.sources.length === 0 ? <p className="ext-muted">{t('ext.market.empty')}</p> : null}
      <ul className="ext-sources" aria-label={t('ext.plugins.sourcesListTitle')}>
        {props.sources.map((s) => (
          <li key={s.name}>
            <strong>{s.name}</strong>
            <span className="ext-chip">{s.kind}</span>
            <span className="ext-sources__where">{s.url ?? s.path ?? ''}</span>
            <button type="button" className="button" disabled={busy !== null} aria-label={`${t('ext.market.update')} ${s.name}`} onClick={() => void run(`u:${s.name}`, 'marketplace_update', { name: s.name })}>
              {t('ext.market.update')}
            </button>
            <button
              type="button"
              className="button button--danger"
              disabled={busy !== null}
              aria-label={`${t('ext.market.remove')} ${s.name}`}
              onClick={() =>
                props.confirm({
                  title: t('ext.market.removeTitle'),
                  message: t('ext.market.removeConfirm', { name: s.name }),
                  confirmLabel: t('ext.market.remove'),
                  danger: true,
                  onConfirm: () => void run(`r:${s.name}`, 'marketplace_remove', { nameOrUrl: s.url || s.path || s.name }),
                })
              }
            >
              {t('ext.market.remove')}
            </button>
          </li>
        ))}
      </ul>
      <label htmlFor="ext-market-add">{t('ext.market.addLabel')}</label>
      <div className="ext-row">
        <input
          id="ext-market-add"
          type="text"
          className="field"
          value={field}
          placeholder={t('ext.market.addPlaceholder')}
          onChange={(e) => setField(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void add();
            }
          }}
        />
        <button type="button" className="button button--primary" disabled={busy !== null} onClick={() => void add()}>
          {busy === 'add' ? t('ext.market.adding') : t('ext.market.add')}
        </button>
      </div>
      <div className="modal__actions">
        <button type="button" className="button" disabled={busy !== null} onClick={() => void run('all', 'marketplace_update', { name: null })}>
          {t('ext.market.updateAll')}
        </button>
      </div>
      <details>
        <summary>{t('ext.plugins.advancedInstall')}</summary>
        <label htmlFor="ext-plugin-source-modal">{t('ext.plugins.installLabel')}</label>
        <div className="ext-row">
          <input
            id="ext-plugin-source-modal"
            type="text"
            className="field"
            value={installField}
            placeholder={t('ext.plugins.installPlaceholder')}
            aria-describedby="ext-plugin-source-hint"
            onChange={(e) => setInstallField(e.target.value)}
          />
          <button
            type="button"
            className="button button--primary"
            disabled={busy !== null}
            onClick={() => {
              const source = installField.trim();
              if (!source) return setNote(t('ext.plugins.installEmpty'));
              props.install(source);
            }}
          >
            {t('ext.plugins.install')}
          </button>
        </div>
        <p id="ext-plugin-source-hint" className="ext-muted">
          {t('ext.plugins.installHint')}
        </p>
      </details>
    </Modal>
  );
}

export default function PluginsTab() {
  const { t, language } = useTexts();
  const { installed, entries, sources, errors, loading, load } = useCatalog(language);
  const [busy, setBusy] = useState<string | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [details, setDetails] = useState<{ name: string; text: string } | null>(null);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState(1);
  const keys = useMemo(() => installedKeys(installed), [installed]);
  const page = useMemo(() => discoverPage(entries, query, pages), [entries, query, pages]);

  const act = async (key: string, name: string, args: object) => {
    setBusy(key);
    setAlert(null);
    try {
      await invokeCommand(name, args);
      await load();
    } catch (e) {
      setAlert(`${t('ext.plugins.actionError')}: ${errorText(e)}`);
    } finally {
      setBusy(null);
    }
  };
  const askInstall = (title: string, source: string, key: string) =>
    setConfirm({
      title: t('ext.plugins.installTitle'),
      message: t('ext.plugins.installConfirm', { name: title, source }),
      confirmLabel: t('ext.plugins.install'),
      onConfirm: () => void act(key, 'plugin_install', { source, trustConfirmed: true }),
    });
  const askInstallEntry = (entry: CatalogEntry) =>
    askInstall(entry.title, entry.installSource || (entry.name.includes('@') ? entry.name : `${entry.name}@${entry.marketplace}`), `i:${entry.key}`);
  const showDetails = async (name: string) => {
    setBusy(`d:${name}`);
    try {
      const got = await invokeCommand<{ details: string }>('plugin_details', { name });
      setDetails({ name, text: got.details });
    } catch (e) {
      setDetails({ name, text: errorText(e) });
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="ext-plugins" data-testid="ext-plugins">
      {alert ? (
        <p className="ext-alert ext-alert--err" role="alert">
          {alert}
        </p>
      ) : null}
      {errors.length > 0 && !loading ? <p className="ext-alert" role="status">{errors.join('; ')}</p> : null}
      <section className="ext-section" aria-labelledby="ext-installed-title">
        <div className="ext-section__head">
          <h2 id="ext-installed-title">{t('ext.plugins.installedTitle', { count: installed.length })}</h2>
          <button type="button" className="button" onClick={() => setSourcesOpen(true)}>
            {t('ext.plugins.sources')}
          </button>
          <button type="button" className="button" disabled={loading} onClick={() => void load(true)}>
            {loading ? t('ext.refreshing') : t('ext.refresh')}
          </button>
        </div>
        {installed.length === 0 && !loading ? <p className="ext-muted">{t('ext.plugins.noneInstalled')}</p> : null}
        <ul className="ext-list" aria-label={t('ext.plugins.installedList')}>
          {installed.map((p) => (
            <li key={`${p.name}:${p.repoKey ?? ''}`} className={`ext-card${p.enabled ? '' : ' ext-card--off'}`} data-testid="installed-plugin">
              <div className="ext-card__top">
                <span className="ext-card__glyph" aria-hidden="true">
                  {pluginGlyph(p.name)}
                </span>
                <span className="ext-card__name">{p.name}</span>
                <span className={`ext-chip${p.enabled ? ' ext-chip--on' : ''}`}>{p.enabled ? t('ext.plugins.enabled') : t('ext.plugins.disabled')}</span>
              </div>
              <span className="ext-card__meta">{[p.version, p.marketplace].filter(Boolean).join(' · ')}</span>
              <div className="ext-card__actions">
                <button
                  type="button"
                  className="button"
                  disabled={busy !== null}
                  aria-label={`${p.enabled ? t('ext.plugins.disable') : t('ext.plugins.enable')} ${p.name}`}
                  onClick={() => void act(`s:${p.name}`, p.enabled ? 'plugin_disable' : 'plugin_enable', { name: p.name })}
                >
                  {p.enabled ? t('ext.plugins.disable') : t('ext.plugins.enable')}
                </button>
                <button type="button" className="button" disabled={busy !== null} aria-label={`${t('ext.plugins.details')} ${p.name}`} onClick={() => void showDetails(p.name)}>
                  {t('ext.plugins.details')}
                </button>
                <button
                  type="button"
                  className="button button--danger"
                  disabled={busy !== null}
                  aria-label={`${t('ext.plugins.uninstall')} ${p.name}`}
                  onClick={() =>
                    setConfirm({
                      title: t('ext.plugins.uninstallTitle'),
                      message: t('ext.plugins.uninstallConfirm', { name: p.name }),
                      confirmLabel: t('ext.plugins.uninstall'),
                      danger: true,
                      onConfirm: () => void act(`u:${p.name}`, 'plugin_uninstall', { name: p.name }),
                    })
                  }
                >
                  {t('ext.plugins.uninstall')}
                </button>
              </div>
            </li>
          ))}
        </ul>
      </section>
      <section className="ext-section" aria-labelledby="ext-discover-title">
        <div className="ext-section__head">
          <h2 id="ext-discover-title">{t('ext.plugins.discoverTitle')}</h2>
          <input
            type="search"
            className="field"
            aria-label={t('ext.plugins.search')}
            placeholder={t('ext.plugins.search')}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setPages(1);
            }}
          />
        </div>
        {loading && entries.length === 0 ? <p className="ext-muted">{t('ext.market.availableLoading')}</p> : null}
        {!loading && entries.length === 0 ? (
          <p className="ext-alert" role="status">
            {t('ext.market.emptyCatalog')}{' '}
            <button type="button" className="button" onClick={() => void load(true)}>
              {t('ext.market.retry')}
            </button>
          </p>
        ) : null}
        {!loading && entries.length > 0 && page.shown.length === 0 ? <p className="ext-muted">{t('ext.market.availableEmpty')}</p> : null}
        <ul className="ext-list" aria-label={t('ext.plugins.discoverTitle')}>
          {page.shown.map((e) => {
            const has = isInstalled(e, keys);
            return (
              <li key={e.key} className="ext-card" data-testid="discover-plugin">
                <div className="ext-card__top">
                  <span className="ext-card__glyph" aria-hidden="true">
                    {pluginGlyph(e.title)}
                  </span>
                  <span className="ext-card__name">{e.title}</span>
                  {e.marketplace ? <span className="ext-chip">{e.marketplace}</span> : null}
                </div>
                {e.description ? <span className="ext-card__meta">{e.description}</span> : null}
                {e.provides ? <span className="ext-card__meta">{e.provides}</span> : null}
                <div className="ext-card__actions">
                  {has ? (
                    <span className="ext-chip ext-chip--on">{t('ext.plugins.installed')}</span>
                  ) : (
                    <button type="button" className="button button--primary" disabled={busy !== null} aria-label={`${t('ext.plugins.install')} ${e.title}`} onClick={() => askInstallEntry(e)}>
                      {busy === `i:${e.key}` ? t('ext.plugins.installing') : t('ext.plugins.install')}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
        {page.more ? (
          <button type="button" className="button" onClick={() => setPages((n) => n + 1)}>
            {t('ext.plugins.showMore')}
          </button>
        ) : null}
      </section>
      {sourcesOpen ? <SourcesDialog sources={sources} onClose={() => setSourcesOpen(false)} changed={load} confirm={setConfirm} install={(source) => askInstall(source, source, `i:${source}`)} /> : null}
      {details ? (
        <Modal title={t('ext.plugins.detailsTitle', { name: details.name })} onClose={() => setDetails(null)} testId="plugin-details">
          <pre className="ext-details">{details.text}</pre>
        </Modal>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </div>
  );
}
