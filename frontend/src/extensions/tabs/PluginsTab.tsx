// The plugins tab: the installed plugins (switch, details, uninstall), the recommended preset,
// the discover list that merges the maker's catalogue with what the configured marketplaces offer
// (grouped by category, filtered by source; install asks first: a plugin runs its own code), the
// proposed upkeep of the sources (each change applied only when the user says so), and the dialog
// of marketplace sources.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { hasHost } from '../../client/host';
import { invokeCommand } from '../../ipc';
import {
  catalogLocale,
  installedKeys,
  isInstalled,
  loadWebsiteCatalog,
  mergeCatalog,
  metaIndex,
  searchCatalog,
  websiteEntry,
  withMeta,
  type AvailablePlugin,
  type CatalogEntry,
  type HostCatalogAnswer,
  type InstalledPlugin,
  type PluginMeta,
} from '../plugins/catalog';
import {
  camelFailure,
  changeKey,
  classifyInstallFailure,
  failureAction,
  filterOptions,
  groupEntries,
  groupOf,
  isOfficialSource,
  matchesSource,
  pageGroups,
  presetInstalled,
  proposeSourceChanges,
  recommendedPreset,
  type InstallFailure,
  type Source,
  type SourceChange,
} from '../plugins/discover';
import { cachedListing, clearListing, marketplaceCatalogKey, marketplaceCatalogTtlMs, pluginsListKey, pluginsListTtlMs, updateListing } from '../plugins/listCache';
import { FieldList } from '../plugins/FieldList';
import { PluginIcon } from '../plugins/PluginIcon';
import '../plugins/plugins.css';
import '../../texts/sections/extensions';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Entry = CatalogEntry & { logoPath?: string };

interface Loaded {
  installed: InstalledPlugin[];
  installedError?: string;
  entries: Entry[];
  meta: Map<string, PluginMeta>;
  sources: Source[];
  websiteError?: string;
  marketError?: string;
}

// Only entries that are records with a name: a host answer or a stored copy of another shape
// shows nothing rather than breaking the tab.
function named<T extends { name: string }>(list: unknown): T[] {
  return Array.isArray(list) ? list.filter((p): p is T => !!p && typeof p === 'object' && typeof (p as { name?: unknown }).name === 'string') : [];
}

const openRuntime = () => {
  window.location.hash = '#/settings/runtime/cli';
};

// A host answer of `ok` false counts as a failure, with its reason as the code.
class ActionFailure extends Error {
  constructor(message: string, readonly code?: string) {
    super(message);
  }
}

async function runAction(name: string, args: object): Promise<unknown> {
  const got = await invokeCommand<{ ok?: boolean; error?: string; message?: string; reason?: string; code?: string } | null>(name, args);
  if (got && typeof got === 'object' && got.ok === false) throw new ActionFailure(got.error || got.message || name, got.code || got.reason);
  return got;
}

function useCatalog(language: string) {
  const [data, setData] = useState<Loaded>({ installed: [], entries: [], meta: new Map(), sources: [] });
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const load = useCallback(
    async (force = false) => {
      const mine = ++generation.current;
      setLoading(true);
      if (force) {
        clearListing(marketplaceCatalogKey);
        clearListing(pluginsListKey);
      }
      const locale = catalogLocale(language);
      const [list, site, market, index] = await Promise.all([
        cachedListing(pluginsListKey, pluginsListTtlMs, () =>
          invokeCommand<{ plugins: InstalledPlugin[]; error?: string }>('plugins_list').catch((e) => ({ plugins: [] as InstalledPlugin[], error: errorText(e) })),
        { force, valid: (v) => Array.isArray(v.plugins) }),
        loadWebsiteCatalog(locale, (l, etag) => invokeCommand<HostCatalogAnswer>('marketplace_website_catalog', { locale: l, etag }), { force }),
        cachedListing(marketplaceCatalogKey, marketplaceCatalogTtlMs, async () => {
          const [sources, available] = await Promise.all([
            invokeCommand<{ sources: Source[]; error?: string }>('marketplace_list').catch((e) => ({ sources: [] as Source[], error: errorText(e) })),
            invokeCommand<{ plugins: AvailablePlugin[]; error?: string }>('marketplace_available').catch((e) => ({ plugins: [] as AvailablePlugin[], error: errorText(e) })),
          ]);
          const error = [sources.error, available.error].filter(Boolean).join('; ');
          return { sources: named<Source>(sources.sources), available: named<AvailablePlugin>(available.plugins), ...(error ? { error } : {}) };
        }, { force, valid: (v) => Array.isArray(v.sources) && Array.isArray(v.available) }),
        invokeCommand<{ plugins: unknown }>('marketplace_plugin_meta_index').then((r) => metaIndex(r?.plugins), () => new Map<string, PluginMeta>()),
      ]);
      if (mine !== generation.current) return;
      const website = (Array.isArray(site.catalog.plugins) ? site.catalog.plugins : []).map(websiteEntry).filter((e): e is CatalogEntry => e !== null);
      const entries = mergeCatalog(website, named<AvailablePlugin>(market.value.available)).map((e) => withMeta(e, index.get(e.name.toLowerCase())));
      setData({
        installed: named<InstalledPlugin>(list.value.plugins),
        installedError: list.value.error,
        entries,
        meta: index,
        sources: named<Source>(market.value.sources),
        websiteError: site.error,
        marketError: (market.value as { error?: string }).error,
      });
      setLoading(false);
    },
    [language],
  );
  useEffect(() => {
    void load();
  }, [load]);
  return { ...data, loading, load };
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
      await runAction(name, args);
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


// The proposed changes of the sources: nothing happens until the user applies one. Removing
// drops a source the user had; adding lets a third-party code source in, so each is its own step.
function UpkeepDialog(props: { changes: SourceChange[]; onClose: () => void; changed: () => Promise<void> }) {
  const { t } = useTexts();
  const [busy, setBusy] = useState<string | null>(null);
  const [done, setDone] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<string[]>([]);
  const apply = async (c: SourceChange) => {
    const key = changeKey(c);
    setBusy(key);
    try {
      if (c.kind === 'remove') await runAction('marketplace_remove', { nameOrUrl: c.target });
      else await runAction('marketplace_add', { source: c.url });
      setDone((d) => new Set(d).add(key));
      await props.changed();
    } catch (e) {
      setErrors((list) => [...list, errorText(e)]);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal title={t('ext.plugins.upkeepTitle')} onClose={props.onClose} testId="plugin-upkeep-dialog">
      <p className="ext-muted">{t('ext.plugins.upkeepLead')}</p>
      {errors.length > 0 ? (
        <div className="ext-alert" role="alert">
          <strong>{t('ext.plugins.ensureOpenaiFailed')}</strong> {errors.join('; ')}
          <div className="ext-muted">{t('ext.plugins.ensureOpenaiFailedHint')}</div>
        </div>
      ) : null}
      <ul className="ext-sources" aria-label={t('ext.plugins.upkeepTitle')}>
        {props.changes.map((c) => {
          const key = changeKey(c);
          const label = c.kind === 'remove' ? t('ext.plugins.upkeepRemove', { name: c.source.name }) : t(c.which === 'official' ? 'ext.plugins.upkeepAddOfficial' : 'ext.plugins.upkeepAddOpenai');
          return (
            <li key={key}>
              <span className="ext-sources__where">
                <strong>{label}</strong>
                <br />
                {c.kind === 'remove' ? c.target : c.url}
                {c.kind === 'add' ? <span className="ext-muted"> — {t('ext.market.installTrustNote')}</span> : null}
              </span>
              {done.has(key) ? (
                <span className="ext-chip ext-chip--on">{t('ext.plugins.upkeepDone')}</span>
              ) : (
                <button type="button" className={`button${c.kind === 'remove' ? ' button--danger' : ''}`} disabled={busy !== null} aria-label={`${t('ext.plugins.upkeepApply')}: ${label}`} onClick={() => void apply(c)}>
                  {t('ext.plugins.upkeepApply')}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <div className="modal__actions">
        <button type="button" className="button" onClick={props.onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}

function EntryDialog(props: {
  entry: Entry;
  meta?: PluginMeta;
  installed?: InstalledPlugin;
  busy: boolean;
  onClose: () => void;
  install: () => void;
  toggle: (p: InstalledPlugin) => void;
}) {
  const { t } = useTexts();
  const { entry, meta, installed } = props;
  const fields: [string, string | undefined][] = [
    [t('ext.market.field.marketplace'), entry.marketplace || t('ext.market.field.unknown')],
    [t('ext.market.field.version'), entry.version],
    [t('ext.market.field.category'), entry.categoryLabel || t(`ext.plugins.category.${entry.category}`)],
    [t('ext.market.field.author'), meta?.author],
    [t('ext.market.field.homepage'), entry.homepage || meta?.homepage],
    [t('ext.market.field.repository'), meta?.repository],
    [t('ext.market.field.license'), meta?.license],
    [t('ext.market.componentsLabel'), entry.provides],
    [t('ext.market.field.keywords'), meta?.keywords?.join(', ')],
  ];
  return (
    <Modal title={entry.title || t('ext.market.detailTitle')} onClose={props.onClose} testId="plugin-entry-dialog">
      <div className="ext-card__top">
        <PluginIcon name={entry.title} iconUrl={entry.iconUrl} logoPath={entry.logoPath} />
        <span>{entry.description || '—'}</span>
      </div>
      <FieldList fields={fields} />
      {meta?.longDescription ? <p className="ext-details">{meta.longDescription}</p> : null}
      {!installed ? <p className="ext-alert">{t('ext.market.installTrustNote')}</p> : null}
      <div className="modal__actions">
        <button type="button" className="button" onClick={props.onClose}>
          {t('common.close')}
        </button>
        {!installed ? (
          <button type="button" className="button button--primary" disabled={props.busy || !entry.known} onClick={props.install}>
            {t('ext.market.install')}
          </button>
        ) : (
          <button type="button" className="button" disabled={props.busy} onClick={() => props.toggle(installed)}>
            {installed.enabled ? t('ext.plugins.disable') : t('ext.plugins.enable')}
          </button>
        )}
      </div>
    </Modal>
  );
}

export default function PluginsTab() {
  const { t, language } = useTexts();
  const { installed, installedError, entries, meta, sources, websiteError, marketError, loading, load } = useCatalog(language);
  const host = hasHost();
  const [busy, setBusy] = useState<string | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [details, setDetails] = useState<{ plugin: InstalledPlugin; text: string | null } | null>(null);
  const [entryOpen, setEntryOpen] = useState<Entry | null>(null);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  const [upkeepOpen, setUpkeepOpen] = useState<SourceChange[] | null>(null);
  const [upkeepHidden, setUpkeepHidden] = useState(false);
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState(1);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [failures, setFailures] = useState<Map<string, InstallFailure>>(new Map());
  const filters = useMemo(() => filterOptions(sources), [sources]);
  const [filterChoice, setFilterChoice] = useState<string | null>(null);
  const filter = filterChoice !== null && filters.options.some((o) => o.value === filterChoice) ? filterChoice : filters.initial;
  const keys = useMemo(() => installedKeys(installed), [installed]);
  const upkeep = useMemo(() => (host && !loading && !installedError ? proposeSourceChanges(sources) : []), [host, loading, installedError, sources]);
  const listFailure = installedError ? classifyInstallFailure(undefined, installedError) : null;
  const marketFailure = marketError ? classifyInstallFailure(undefined, marketError) : null;

  const labelOf = useCallback((e: Entry) => {
    const g = groupOf(e.categoryLabel, e.category);
    return g.startsWith('label:') ? g.slice('label:'.length) : t(`ext.plugins.category.${g}`);
  }, [t]);
  const bySource = useMemo(() => entries.filter((e) => matchesSource(e.marketplace, filter, sources)), [entries, filter, sources]);
  const matching = useMemo(() => searchCatalog(bySource, query, labelOf), [bySource, query, labelOf]);
  const grouped = useMemo(() => groupEntries(matching, (e) => groupOf(e.categoryLabel, e.category)), [matching]);
  const page = useMemo(() => pageGroups(grouped, expanded, pages), [grouped, expanded, pages]);

  // The paging marker: within 120 px of the view it brings the next page, and it is looked at
  // again after each page (a short page leaves it in view).
  const marker = useRef<HTMLDivElement>(null);
  const more = page.shown < page.total;
  useEffect(() => {
    const el = marker.current;
    if (!el || !more) return;
    const near = () => el.getBoundingClientRect().top - window.innerHeight <= 120;
    if (near()) {
      setPages((n) => n + 1);
      return;
    }
    if (typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((items) => {
      if (items.some((i) => i.isIntersecting)) setPages((n) => n + 1);
    }, { rootMargin: '0px 0px 120px 0px' });
    seen.observe(el);
    return () => seen.disconnect();
  }, [more, page.shown]);

  const act = async (key: string, name: string, args: object, after: () => Promise<void>) => {
    setBusy(key);
    setAlert(null);
    try {
      await runAction(name, args);
      await after();
    } catch (e) {
      setAlert(`${t('ext.plugins.actionError')}: ${errorText(e)}`);
    } finally {
      setBusy(null);
    }
  };
  const toggle = (p: InstalledPlugin) =>
    void act(`s:${p.name}`, p.enabled ? 'plugin_disable' : 'plugin_enable', { name: p.name }, async () => {
      updateListing<{ plugins: InstalledPlugin[] }>(pluginsListKey, (v) => ({ ...v, plugins: (v.plugins ?? []).map((q) => (q.name === p.name ? { ...q, enabled: !p.enabled } : q)) }));
      await load();
    });
  const installNow = async (key: string, source: string, entry?: Entry) => {
    setBusy(key);
    setAlert(null);
    try {
      await runAction('plugin_install', { source, trustConfirmed: true });
      if (entry) setFailures((m) => {
        const next = new Map(m);
        next.delete(entry.key);
        return next;
      });
      await load(true);
    } catch (e) {
      if (entry) {
        const failure = classifyInstallFailure(e instanceof ActionFailure ? e.code : undefined, errorText(e));
        setFailures((m) => new Map(m).set(entry.key, failure));
      } else setAlert(`${t('ext.plugins.actionError')}: ${errorText(e)}`);
    } finally {
      setBusy(null);
    }
  };
  const askInstall = (title: string, source: string, key: string, entry?: Entry) =>
    setConfirm({
      title: t('ext.plugins.installTitle'),
      message: t('ext.plugins.installConfirm', { name: title, source }),
      confirmLabel: t('ext.plugins.install'),
      onConfirm: () => void installNow(key, source, entry),
    });
  const sourceOf = (e: Entry) => e.installSource || (e.name.includes('@') || !e.marketplace ? e.name : `${e.name}@${e.marketplace}`);
  const askInstallEntry = (e: Entry) => askInstall(e.title, sourceOf(e), `i:${e.key}`, e);
  const showDetails = async (plugin: InstalledPlugin) => {
    setDetails({ plugin, text: null });
    try {
      const got = await invokeCommand<{ details: string }>('plugin_details', { name: plugin.name });
      setDetails({ plugin, text: got.details });
    } catch (e) {
      setDetails({ plugin, text: errorText(e) });
    }
  };
  const installedFor = (e: Entry) => installed.find((p) => isInstalled(e, installedKeys([p])));

  const emptyState = (() => {
    if (loading && entries.length === 0) return { text: t('ext.market.availableLoading') };
    if (loading) return null;
    if (listFailure?.kind === 'cli_missing') return { text: t('ext.market.emptyCli'), action: [t('ext.error.openRuntime'), openRuntime] as const };
    if (marketFailure?.kind === 'cli_missing' || marketFailure?.kind === 'cli_too_old') return { text: t('ext.market.emptyCliTooOld'), action: [t('ext.market.openRuntimeCli'), openRuntime] as const };
    if (marketFailure?.kind === 'offline' || marketFailure?.kind === 'network') return { text: t('ext.market.emptyOffline'), action: [t('ext.market.retry'), () => void load(true)] as const };
    if (entries.length === 0 && (marketFailure || websiteError)) return { text: `${t('ext.market.emptyError')} ${[websiteError, marketError].filter(Boolean).join('; ')}`, action: [t('ext.market.retry'), () => void load(true)] as const };
    if (entries.length === 0 && host && sources.length === 0) return { text: t('ext.market.empty'), action: [t('ext.plugins.sourcesAndInstall'), () => setSourcesOpen(true)] as const };
    if (entries.length === 0) return { text: t('ext.market.emptyCatalog'), action: [t('ext.refresh'), () => void load(true)] as const };
    if (query.trim() && matching.length === 0) return { text: `${t('ext.market.availableEmpty')} ${t('ext.market.emptyQueryHint')}`, action: [t('ext.market.clearFilters'), () => { setQuery(''); setFilterChoice('all'); setPages(1); }] as const };
    if (bySource.length === 0) return { text: t('ext.market.emptyFilterHint'), action: [t('ext.market.filterAll'), () => setFilterChoice('all')] as const };
    return null;
  })();
  const warning = !loading && entries.length > 0 ? [websiteError, marketError].filter(Boolean).join('; ') : '';
  const showPreset = host && !loading && !installedError && !presetInstalled(installed);
  // The preset comes from the maker's marketplace: without that source the tool cannot find it.
  const presetReachable = sources.some(isOfficialSource);

  const tile = (e: Entry) => {
    const has = isInstalled(e, keys);
    const failure = failures.get(e.key);
    const action = failure ? failureAction(failure.kind) : null;
    return (
      <li key={e.key} className="ext-card" data-testid="discover-plugin">
        <div className="ext-card__top">
          <PluginIcon name={e.title} iconUrl={e.iconUrl} logoPath={e.logoPath} />
          <button type="button" className="ext-card__name ext-card__open" aria-label={`${t('ext.market.detailTitle')}: ${e.title}`} onClick={() => setEntryOpen(e)}>
            {e.title}
          </button>
          {e.marketplace ? <span className="ext-chip">{e.marketplace}</span> : null}
        </div>
        <span className="ext-card__meta">{e.description || meta.get(e.name.toLowerCase())?.longDescription || e.provides || e.marketplace || '—'}</span>
        {e.description && e.provides ? <span className="ext-card__meta">{e.provides}</span> : null}
        {failure ? (
          <div className={`ext-alert${failure.soft ? '' : ' ext-alert--err'}`} role="alert" data-testid="install-failure">
            <strong>{t(`ext.market.err.${camelFailure(failure.kind)}`)}</strong>
            <div className="ext-muted">{t(`ext.market.err.hint.${camelFailure(failure.kind)}`)}</div>
            <div className="ext-card__meta">{failure.message}</div>
          </div>
        ) : null}
        <div className="ext-card__actions">
          {has ? (
            <span className="ext-chip ext-chip--on">{t('ext.market.installedBadge')}</span>
          ) : failure && (action === 'openRuntime' || action === 'openRuntimeCli') ? (
            <button type="button" className="button" onClick={openRuntime}>
              {action === 'openRuntime' ? t('ext.error.openRuntime') : t('ext.market.openRuntimeCli')}
            </button>
          ) : (
            <button
              type="button"
              className="button button--primary"
              disabled={busy !== null || !e.known}
              title={e.known ? undefined : t('ext.market.installUnknown')}
              aria-label={`${failure ? (action === 'reinstall' ? t('ext.market.reinstall') : t('ext.market.retry')) : t('ext.market.install')} ${e.title}`}
              onClick={() => askInstallEntry(e)}
            >
              {busy === `i:${e.key}` ? t('ext.market.installing') : failure ? (action === 'reinstall' ? t('ext.market.reinstall') : t('ext.market.retry')) : t('ext.market.install')}
            </button>
          )}
        </div>
      </li>
    );
  };

  return (
    <div className="ext-plugins" data-testid="ext-plugins">
      {alert ? (
        <p className="ext-alert ext-alert--err" role="alert">
          {alert}
        </p>
      ) : null}
      <section className="ext-section" aria-labelledby="ext-installed-title">
        <div className="ext-section__head">
          <h2 id="ext-installed-title">{t('ext.plugins.installedTitle', { count: installed.length })}</h2>
        </div>
        {loading && installed.length === 0 ? <p className="ext-muted">{t('ext.plugins.loading')}</p> : null}
        {!loading && installedError ? (
          <p className="ext-alert" role="status">
            {listFailure?.kind === 'cli_missing' ? t('ext.plugins.emptyCli') : installedError}
          </p>
        ) : null}
        {installed.length === 0 && !loading && !installedError ? <p className="ext-muted">{t('ext.plugins.noneInstalled')}</p> : null}
        <ul className="ext-list" aria-label={t('ext.plugins.installedList')}>
          {installed.map((p) => (
            <li key={`${p.name}:${p.repoKey ?? ''}`} className={`ext-card${p.enabled ? '' : ' ext-card--off'}`} data-testid="installed-plugin">
              <div className="ext-card__top">
                <PluginIcon name={p.displayName || p.name} logoPath={p.logoPath} />
                <span className="ext-card__name">{p.displayName || p.name}</span>
                <span className={`ext-chip${p.enabled ? ' ext-chip--on' : ''}`}>{p.enabled ? t('ext.plugins.enabled') : t('ext.plugins.disabled')}</span>
              </div>
              <span className="ext-card__meta">{[p.version, p.marketplace].filter(Boolean).join(' · ')}</span>
              {p.description ? <span className="ext-card__meta">{p.description}</span> : null}
              <div className="ext-card__actions">
                <button type="button" className="button" disabled={busy !== null} aria-label={`${p.enabled ? t('ext.plugins.disable') : t('ext.plugins.enable')} ${p.name}`} onClick={() => toggle(p)}>
                  {p.enabled ? t('ext.plugins.disable') : t('ext.plugins.enable')}
                </button>
                <button type="button" className="button" disabled={busy !== null} aria-label={`${t('ext.plugins.details')} ${p.name}`} onClick={() => void showDetails(p)}>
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
                      onConfirm: () => void act(`u:${p.name}`, 'plugin_uninstall', { name: p.name }, () => load(true)),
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
      {showPreset ? (
        <section className="ext-section" aria-labelledby="ext-recommended-title">
          <div className="ext-section__head">
            <h2 id="ext-recommended-title">{t('ext.plugins.recommendedTitle')}</h2>
          </div>
          <div className="ext-card ext-card--preset" data-testid="plugin-preset">
            <div className="ext-card__top">
              <PluginIcon name={t('ext.plugins.recommended.name')} />
              <span className="ext-card__name">{t('ext.plugins.recommended.name')}</span>
            </div>
            <span className="ext-card__meta">{t('ext.plugins.recommended.description')}</span>
            {presetReachable ? null : (
              <span className="ext-card__meta" id="ext-preset-needs">
                {t('ext.plugins.recommended.needsOfficial')}
              </span>
            )}
            <div className="ext-card__actions">
              <button
                type="button"
                className="button button--primary"
                disabled={busy !== null || !presetReachable}
                aria-describedby={presetReachable ? undefined : 'ext-preset-needs'}
                aria-label={`${t('ext.plugins.recommended.install')} ${t('ext.plugins.recommended.name')}`}
                onClick={() =>
                  setConfirm({
                    title: t('ext.plugins.installTitle'),
                    message: `${t('ext.plugins.installConfirm', { name: t('ext.plugins.recommended.name'), source: recommendedPreset.installSource })} ${t('ext.market.installTrustNote')}`,
                    confirmLabel: t('ext.plugins.install'),
                    onConfirm: () => void installNow('preset', recommendedPreset.installSource),
                  })
                }
              >
                {busy === 'preset' ? t('ext.market.installing') : t('ext.plugins.recommended.install')}
              </button>
            </div>
          </div>
        </section>
      ) : null}
      <section className="ext-section" aria-labelledby="ext-discover-title">
        <div className="ext-section__head">
          <h2 id="ext-discover-title">{`${t('ext.plugins.discoverTitle')} · ${matching.length}`}</h2>
          <button type="button" className="button" disabled={loading} onClick={() => void load(true)}>
            {loading ? t('ext.refreshing') : t('ext.refresh')}
          </button>
          <button type="button" className="button" aria-label={t('ext.plugins.sourcesAndInstall')} title={t('ext.plugins.sourcesAndInstall')} onClick={() => setSourcesOpen(true)}>
            <span aria-hidden="true">⚙</span>
          </button>
        </div>
        <div className="ext-row ext-discover__tools">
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
          <label className="ext-discover__filter">
            <span>{t('ext.market.filterLabel')}</span>
            <select
              className="field"
              value={filter}
              onChange={(e) => {
                setFilterChoice(e.target.value);
                setPages(1);
              }}
            >
              {filters.options.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.value === 'all' ? t('ext.market.filterAll') : o.official ? `${o.value} · ${t('ext.market.filterOfficial')}` : o.value}
                </option>
              ))}
            </select>
          </label>
        </div>
        {upkeep.length > 0 && !upkeepHidden ? (
          <div className="ext-alert" role="status" data-testid="plugin-upkeep">
            {t('ext.plugins.upkeepNotice', { count: upkeep.length })}{' '}
            <button type="button" className="button" onClick={() => setUpkeepOpen(upkeep)}>
              {t('ext.plugins.upkeepReview')}
            </button>{' '}
            <button type="button" className="button" onClick={() => setUpkeepHidden(true)}>
              {t('ext.plugins.upkeepLater')}
            </button>
          </div>
        ) : null}
        {warning ? (
          <p className="ext-alert" role="status">
            {warning}{' '}
            <button type="button" className="button" onClick={() => void load(true)}>
              {t('ext.market.retry')}
            </button>
          </p>
        ) : null}
        {emptyState ? (
          <p className={emptyState.action ? 'ext-alert' : 'ext-muted'} role="status">
            {emptyState.text}{' '}
            {emptyState.action ? (
              <button type="button" className="button" onClick={emptyState.action[1]}>
                {emptyState.action[0]}
              </button>
            ) : null}
          </p>
        ) : null}
        <div role="group" aria-label={t('ext.plugins.discoverTitle')} className="ext-discover">
          {page.groups.map((g) => {
            const label = g.group.startsWith('label:') ? g.group.slice('label:'.length) : t(`ext.plugins.category.${g.group}`);
            return (
              <div key={g.group} className="ext-discover__group">
                <h3>{label}</h3>
                <ul className="ext-list" aria-label={label}>
                  {g.items.map(tile)}
                  {g.hidden.length > 0 ? (
                    <li className="ext-card ext-card--more">
                      <button type="button" className="ext-more" title={t('ext.plugins.groupMoreHint')} onClick={() => setExpanded((s) => new Set(s).add(g.group))}>
                        <span className="ext-more__icons" aria-hidden="true">
                          {g.hidden.slice(0, 4).map((h) => (
                            <PluginIcon key={h.key} name={h.title} iconUrl={h.iconUrl} logoPath={h.logoPath} small />
                          ))}
                        </span>
                        {t('ext.plugins.groupMore', { n: g.hidden.length })}
                      </button>
                    </li>
                  ) : null}
                </ul>
              </div>
            );
          })}
        </div>
        {more ? (
          <div ref={marker} className="ext-discover__marker">
            <span className="ext-muted">
              {page.shown} / {page.total}
            </span>
            <button type="button" className="button" onClick={() => setPages((n) => n + 1)}>
              {t('ext.plugins.showMore')}
            </button>
          </div>
        ) : null}
      </section>
      {sourcesOpen ? (
        <SourcesDialog sources={sources} onClose={() => setSourcesOpen(false)} changed={() => load(true)} confirm={setConfirm} install={(source) => askInstall(source, source, `i:${source}`)} />
      ) : null}
      {upkeepOpen ? <UpkeepDialog changes={upkeepOpen} onClose={() => setUpkeepOpen(null)} changed={() => load(true)} /> : null}
      {entryOpen ? (
        <EntryDialog
          entry={entryOpen}
          meta={meta.get(entryOpen.name.toLowerCase())}
          installed={installedFor(entryOpen)}
          busy={busy !== null}
          onClose={() => setEntryOpen(null)}
          install={() => {
            const e = entryOpen;
            setEntryOpen(null);
            askInstallEntry(e);
          }}
          toggle={(p) => toggle(p)}
        />
      ) : null}
      {details ? (
        <Modal title={t('ext.plugins.detailsTitle', { name: details.plugin.name })} onClose={() => setDetails(null)} testId="plugin-details">
          <p className="ext-row">
            <span>{details.plugin.marketplace || t('ext.market.field.unknown')}</span>
            {details.plugin.version ? <span className="ext-chip">v{details.plugin.version}</span> : null}
            {details.plugin.provides?.skills ? <span className="ext-chip">{t('ext.market.badge.skillsCount', { n: details.plugin.provides.skills })}</span> : null}
            {details.plugin.provides?.hooks ? <span className="ext-chip">{t('ext.market.badge.hooks')}</span> : null}
            {details.plugin.provides?.agents ? <span className="ext-chip">{t('ext.market.badge.agents')}</span> : null}
            {details.plugin.provides?.mcpServers ? <span className="ext-chip">{t('ext.market.badge.mcp')}</span> : null}
          </p>
          {details.text === null ? <p className="ext-muted">{t('ext.plugins.detailsLoading')}</p> : <pre className="ext-details">{details.text}</pre>}
        </Modal>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </div>
  );
}
