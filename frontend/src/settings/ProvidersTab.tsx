// Settings › Account › Custom providers: the route list (official and every custom provider,
// with "Use"), the add and edit form with presets, the models fetched from the provider, the
// DeepSeek balance, and the import from CC Switch where this build has it.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { accountRouteChanged } from '../account/store';
import { hasHost } from '../client/host';
import { announceBalance, announceRoutes } from '../chat/composer/customModels';
import { invokeCommand } from '../ipc';
import CcSwitchImport from './CcSwitchImport';
import { useSettingsModel } from './kit';
import {
  defaultEfforts,
  emptyForm,
  formFromEntry,
  formFromPreset,
  formProblem,
  hostOf,
  isDeepSeek,
  providerPresets,
  upsertArgs,
  withModel,
  withName,
  type ApiBackend,
  type ProviderForm,
  type ProviderRoutes,
} from './providers';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
// At most this many fetched models are drawn as buttons at once; the search reaches the rest.
const fetchedShown = 200;

interface Balance {
  ok: boolean;
  isAvailable?: boolean;
  balances?: { currency: string; totalBalance: string; grantedBalance: string; toppedUpBalance: string }[];
  errorKind?: string;
  error?: string;
}

type Pane = { kind: 'empty' } | { kind: 'picker' } | { kind: 'official' } | { kind: 'form'; form: ProviderForm };

export default function ProvidersTab() {
  const { t, toast, confirm } = useSettingsModel();
  const [routes, setRoutes] = useState<ProviderRoutes | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [pane, setPane] = useState<Pane>({ kind: 'empty' });
  const [busy, setBusy] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [fetched, setFetched] = useState<string[] | null>(null);
  const [modelFilter, setModelFilter] = useState('');
  const [balance, setBalance] = useState<Balance | null>(null);
  const [ccOpen, setCcOpen] = useState(false);
  const [hasOfficialKey, setHasOfficialKey] = useState(false);
  const desktop = hasHost();
  const ids = useId();
  // Where the keyboard goes when the pane it was in closes: "Add provider", or the route whose
  // form was open.
  const addButton = useRef<HTMLButtonElement>(null);
  const routeList = useRef<HTMLUListElement>(null);
  const focusBack = (providerId?: string) => {
    const route = providerId ? [...(routeList.current?.querySelectorAll<HTMLElement>('[data-provider-id]') ?? [])].find((e) => e.dataset.providerId === providerId) : undefined;
    (route ?? addButton.current)?.focus();
  };

  const reload = useCallback(async () => {
    if (!desktop) return;
    try {
      const next = await invokeCommand<ProviderRoutes>('providers_list');
      setRoutes(next);
      setLoadError(null);
      return next;
    } catch (e) {
      setLoadError(errorText(e));
      return undefined;
    }
  }, [desktop]);
  useEffect(() => {
    void reload();
  }, [reload]);
  // Whether an official key is stored; a failed read counts as no key.
  const reloadKey = useCallback(() => {
    if (!desktop) return;
    invokeCommand<{ hasOfficialKey?: boolean }>('secrets_get_masked')
      .then((v) => setHasOfficialKey(v?.hasOfficialKey === true))
      .catch(() => setHasOfficialKey(false));
  }, [desktop]);
  useEffect(reloadKey, [reloadKey]);

  const form = pane.kind === 'form' ? pane.form : null;
  // Edits within the open form keep its turn; opening another pane starts a new one, so that
  // models, a balance or a save outcome answered late are not shown in a form they were not
  // asked for.
  const paneTurn = useRef(0);
  const showPane = (next: Pane) => {
    paneTurn.current += 1;
    setPane(next);
  };
  const setForm = (next: ProviderForm) => setPane({ kind: 'form', form: next });
  const openForm = (next: ProviderForm) => {
    setFormError(null);
    setFetched(null);
    setModelFilter('');
    setBalance(null);
    showPane({ kind: 'form', form: next });
  };

  const run = async <T,>(what: string, call: () => Promise<T>): Promise<T | undefined> => {
    setBusy(what);
    try {
      return await call();
    } catch (e) {
      const text = errorText(e);
      toast(text, 4000);
      return undefined;
    } finally {
      setBusy(null);
    }
  };

  const use = async (source: 'official' | 'custom', providerId?: string) => {
    const next = await run('use', () => invokeCommand<ProviderRoutes>('providers_activate', providerId ? { source, providerId } : { source }));
    if (next) {
      setRoutes(next);
      accountRouteChanged(t);
      announceRoutes({ routes: next, reason: 'use', respawned: true });
      toast(source === 'official' ? t('settings.account.providers.usingOfficial') : t('settings.account.providers.using', { name: providerId ?? '' }));
    }
  };

  const save = async () => {
    if (!form) return;
    const problem = formProblem(form);
    if (problem) {
      setFormError(t(`settings.account.providers.problem.${problem}`));
      return;
    }
    setFormError(null);
    setBusy('save');
    const turn = paneTurn.current;
    const attempt = (createOnly: boolean) => {
      const call = invokeCommand<ProviderRoutes>('providers_upsert', upsertArgs(form, createOnly));
      const limit = new Promise<never>((_, reject) => setTimeout(() => reject(new Error(t('settings.account.providers.saveSlow'))), 25000));
      return Promise.race([call, limit]);
    };
    try {
      let next: ProviderRoutes;
      let replaced = false;
      try {
        next = await attempt(!form.editing);
      } catch (e) {
        if (!form.editing && /already exists/.test(errorText(e))) {
          next = await attempt(false);
          replaced = true;
        } else throw e;
      }
      setRoutes(next);
      const id = String(upsertArgs(form, false).id);
      const saved = next.providers.find((p) => p.id === id);
      const inUse = next.activeSource === 'custom' && next.activeProviderId === id;
      announceRoutes({ routes: next, reason: 'save', respawned: inUse });
      // The account button names the provider in use: a rename shows there too.
      if (inUse) accountRouteChanged(t);
      if (replaced) toast(t('settings.account.providers.replaced'), 4000);
      else toast(next.activeProviderId === id ? t('settings.account.providers.savedActive') : t('settings.account.providers.savedOnDisk'), 4000);
      if (saved && paneTurn.current === turn) openForm(formFromEntry(saved));
    } catch (e) {
      const text = errorText(e);
      if (paneTurn.current === turn) setFormError(text);
      toast(text, 4000);
    } finally {
      setBusy(null);
    }
  };

  const remove = (id: string) =>
    confirm({
      title: t('settings.account.providers.deleteTitle', { id }),
      message: t('settings.account.providers.deleteBody'),
      confirmLabel: t('settings.account.providers.delete'),
      danger: true,
      onConfirm: () => {
        void run('delete', () => invokeCommand<ProviderRoutes>('providers_remove', { id })).then((next) => {
          if (!next) return;
          const wasInUse = routes?.activeSource === 'custom' && routes.activeProviderId === id;
          setRoutes(next);
          announceRoutes({ routes: next, reason: 'delete', respawned: true });
          if (wasInUse) accountRouteChanged(t);
          showPane({ kind: 'empty' });
          focusBack();
          toast(t('settings.account.providers.deleted', { id }));
        });
      },
    });

  const fetchModels = async () => {
    if (!form) return;
    const args: Record<string, unknown> = { baseUrl: form.baseUrl.trim() };
    if (form.apiKey.trim()) args.apiKey = form.apiKey.trim();
    if (form.editing) args.providerId = form.id;
    const turn = paneTurn.current;
    const answer = await run('models', () => invokeCommand<{ models: { id: string }[] }>('providers_list_models', args));
    if (answer && paneTurn.current === turn) setFetched(answer.models.map((m) => m.id));
  };

  const checkBalance = async () => {
    if (!form) return;
    const args: Record<string, unknown> = { baseUrl: form.baseUrl.trim(), providerId: form.id.trim() };
    if (form.apiKey.trim()) args.apiKey = form.apiKey.trim();
    const turn = paneTurn.current;
    const answer = await run('balance', () => invokeCommand<Balance>('providers_balance', args));
    if (answer) {
      if (paneTurn.current === turn) setBalance(answer);
      if (answer.ok) announceBalance({ providerId: form.id.trim(), result: answer, fetchedAt: Date.now() });
      if (!answer.ok) toast(answer.error ?? t('settings.account.providers.balanceFailed'), 4000);
    }
  };

  const shownFetched = useMemo(() => {
    if (!fetched) return [];
    const q = modelFilter.trim().toLowerCase();
    return q ? fetched.filter((id) => id.toLowerCase().includes(q)) : fetched;
  }, [fetched, modelFilter]);

  if (!desktop)
    return (
      <div className="settings-card settings-later" role="note">
        <h3 className="settings-card__title">{t('settings.tab.account.providers')}</h3>
        <p className="settings-note settings-note--muted">{t('settings.desktopOnly')}</p>
      </div>
    );

  const official = routes?.activeSource !== 'custom';
  return (
    <div className="providers" data-testid="providers-tab">
      <p className="settings-note settings-note--muted">{t('settings.account.providers.hint')}</p>
      {loadError ? (
        <div className="settings-note settings-note--warn providers__banner" role="alert">
          {loadError}{' '}
          <button type="button" className="button" onClick={() => setLoadError(null)}>
            {t('settings.account.providers.dismiss')}
          </button>
        </div>
      ) : null}
      <div className="providers__layout">
        <nav className="providers__list" aria-label={t('settings.account.providers.listLabel')}>
          <div className="settings-actions">
            <button type="button" ref={addButton} className="button button--primary" onClick={() => showPane({ kind: 'picker' })}>
              {t('settings.account.providers.add')}
            </button>
            <button type="button" className="button" aria-haspopup="dialog" onClick={() => setCcOpen(true)}>
              {t('settings.account.providers.ccImport')}
            </button>
          </div>
          {ccOpen ? <CcSwitchImport onClose={() => setCcOpen(false)} onImported={() => void reload().then((next) => next && announceRoutes({ routes: next, reason: 'import', respawned: false }))} /> : null}
          <ul className="providers__routes" ref={routeList}>
            <li className={`providers__route${official ? ' is-active' : ''}`}>
              <span className="providers__badge" aria-hidden="true">
                P
              </span>
              <button
                type="button"
                className="providers__route-text providers__route-open"
                aria-pressed={pane.kind === 'official'}
                onClick={() => showPane({ kind: 'official' })}
                title={t('settings.account.providers.officialPane')}
              >
                <strong>{t('settings.account.providers.official')}</strong>
                <span className="settings-note settings-note--muted">
                  {hasOfficialKey ? t('settings.account.providers.officialKeyStored') : t('settings.account.providers.officialHint')}
                </span>
              </button>
              {official ? (
                <span className="providers__active">{t('settings.account.providers.active')}</span>
              ) : (
                <button type="button" className="button" disabled={busy !== null} onClick={() => void use('official')} aria-label={t('settings.account.providers.useNamed', { name: t('settings.account.providers.official') })}>
                  {t('settings.account.providers.use')}
                </button>
              )}
            </li>
            {(routes?.providers ?? []).map((p) => {
              const active = routes?.activeSource === 'custom' && routes.activeProviderId === p.id;
              return (
                <li key={p.id} className={`providers__route${active ? ' is-active' : ''}${form?.editing && form.id === p.id ? ' is-selected' : ''}`}>
                  <span className="providers__badge" aria-hidden="true">
                    {(p.name || p.id).slice(0, 1).toUpperCase()}
                  </span>
                  <button
                    type="button"
                    className="providers__route-text providers__route-open"
                    data-provider-id={p.id}
                    onClick={() => openForm(formFromEntry(p))}
                    title={t('settings.account.providers.edit', { name: p.name })}
                  >
                    {/* Names and models come from the user or a relay: each takes its own
                        direction, so a right-to-left name is cut at its end, not its start. */}
                    <strong dir="auto">{p.name}</strong>
                    <span className="settings-note settings-note--muted" dir="auto">
                      {hostOf(p.baseUrl)} · {p.model}
                    </span>
                  </button>
                  {active ? (
                    <span className="providers__active">{t('settings.account.providers.active')}</span>
                  ) : (
                    <button type="button" className="button" disabled={busy !== null} onClick={() => void use('custom', p.id)} aria-label={t('settings.account.providers.useNamed', { name: p.name })}>
                      {t('settings.account.providers.use')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </nav>
        <section className="providers__detail settings-card" aria-label={t('settings.account.providers.detailLabel')}>
          {pane.kind === 'empty' ? <p className="settings-note settings-note--muted providers__empty">{t('settings.account.providers.empty')}</p> : null}
          {pane.kind === 'official' ? <OfficialKeyPane hasKey={hasOfficialKey} onChanged={reloadKey} /> : null}
          {pane.kind === 'picker' ? (
            <div className="providers__picker">
              <h3 className="settings-card__title">{t('settings.account.providers.add')}</h3>
              <ul className="providers__presets">
                <li>
                  <button type="button" className="button" onClick={() => openForm(emptyForm())}>
                    {t('settings.account.providers.custom')}
                  </button>
                </li>
                {providerPresets.map((preset) => (
                  <li key={preset.id}>
                    <button type="button" className="button" onClick={() => openForm(formFromPreset(preset))}>
                      {preset.name}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {form ? (
            <form
              className="providers__form"
              onSubmit={(e) => {
                e.preventDefault();
                void save();
              }}
            >
              <h3 className="settings-card__title" dir="auto">{form.editing ? form.name || form.id : t('settings.account.providers.newTitle')}</h3>
              <label className="providers__field">
                <span>{t('settings.account.providers.name')}</span>
                {/* A new form replaces the picker the keyboard was in: it starts at the name. */}
                <input className="settings-input" value={form.name} autoFocus={!form.editing} onChange={(e) => setForm(withName(form, e.target.value))} />
              </label>
              <label className="providers__field">
                <span>{t('settings.account.providers.id')}</span>
                <input
                  className="settings-input"
                  value={form.id}
                  readOnly={form.editing}
                  onChange={(e) => setForm({ ...form, id: e.target.value, idTouched: true })}
                />
              </label>
              <label className="providers__field">
                <span>{t('settings.account.providers.baseUrl')}</span>
                <input className="settings-input" value={form.baseUrl} placeholder="https://api.example.com/v1" onChange={(e) => setForm({ ...form, baseUrl: e.target.value })} />
              </label>
              <label className="providers__check">
                <input type="checkbox" checked={form.baseUrlFullPath} onChange={(e) => setForm({ ...form, baseUrlFullPath: e.target.checked })} />
                <span>{t('settings.account.providers.fullPath')}</span>
              </label>
              <label className="providers__field">
                <span>{t('settings.account.providers.format')}</span>
                <select className="settings-select" value={form.apiBackend} onChange={(e) => setForm({ ...form, apiBackend: e.target.value as ApiBackend })}>
                  <option value="responses">{t('settings.account.providers.format.responses')}</option>
                  <option value="chat_completions">{t('settings.account.providers.format.chat')}</option>
                  <option value="messages">{t('settings.account.providers.format.messages')}</option>
                </select>
              </label>
              <label className="providers__field">
                <span>{t('settings.account.providers.apiKey')}</span>
                <input
                  className="settings-input"
                  type="password"
                  autoComplete="off"
                  value={form.apiKey}
                  placeholder={form.hasSavedKey ? t('settings.account.providers.keepKey') : ''}
                  onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
                />
              </label>
              {form.keyPage ? (
                <div className="settings-actions">
                  <button type="button" className="button" onClick={() => void run('key', () => invokeCommand('open_external_url', { url: form.keyPage }))}>
                    {t('settings.account.providers.getKey')}
                  </button>
                </div>
              ) : null}
              {isDeepSeek(form.id, form.baseUrl) ? (
                <div className="providers__balance" role="group" aria-label={t('settings.account.providers.balance')}>
                  <button type="button" className="button" disabled={busy !== null} onClick={() => void checkBalance()}>
                    {busy === 'balance' ? t('settings.account.providers.checking') : t('settings.account.providers.checkBalance')}
                  </button>
                  {balance?.ok ? (
                    <div role="status">
                      <strong>{balance.isAvailable ? t('settings.account.providers.available') : t('settings.account.providers.insufficient')}</strong>
                      {(balance.balances ?? []).map((b) => (
                        <p key={b.currency} className="settings-note">
                          {b.currency}: {t('settings.account.providers.total')} {b.totalBalance} · {t('settings.account.providers.granted')} {b.grantedBalance || '0'} ·{' '}
                          {t('settings.account.providers.toppedUp')} {b.toppedUpBalance || '0'}
                        </p>
                      ))}
                    </div>
                  ) : balance ? (
                    <p className="settings-note settings-note--warn" role="status">
                      {balance.errorKind === 'unsupported' ? t('settings.account.providers.balanceUnsupported') : balance.error}
                    </p>
                  ) : null}
                </div>
              ) : null}

              <fieldset className="providers__group">
                <legend>{t('settings.account.providers.models')}</legend>
                <div className="settings-actions">
                  <button type="button" className="button" disabled={busy !== null || !form.baseUrl.trim()} onClick={() => void fetchModels()}>
                    {busy === 'models' ? t('settings.account.providers.fetching') : t('settings.account.providers.fetch')}
                  </button>
                  <button type="button" className="button" onClick={() => setForm({ ...form, models: [...form.models, { id: '', name: '' }] })}>
                    {t('settings.account.providers.addModel')}
                  </button>
                </div>
                {fetched && fetched.length === 0 ? <p className="settings-note settings-note--muted">{t('settings.account.providers.noModels')}</p> : null}
                {fetched && fetched.length > 0 ? (
                  <div className="providers__fetched">
                    {fetched.length >= 8 ? (
                      <input
                        className="settings-input"
                        aria-label={t('settings.account.providers.searchModels')}
                        placeholder={t('settings.account.providers.searchModels')}
                        value={modelFilter}
                        onChange={(e) => setModelFilter(e.target.value)}
                      />
                    ) : null}
                    {shownFetched.length > fetchedShown ? (
                      <p className="settings-note settings-note--muted" role="status">
                        {t('settings.account.providers.fetchedMore', { shown: fetchedShown, total: shownFetched.length })}
                      </p>
                    ) : null}
                    <ul className="settings-chips" aria-label={t('settings.account.providers.fetchedLabel')}>
                      {shownFetched.slice(0, fetchedShown).map((id) => (
                        <li key={id}>
                          <button
                            type="button"
                            className="button"
                            disabled={form.models.some((m) => m.id === id)}
                            onClick={() => setForm(withModel(form, id))}
                            aria-label={t('settings.account.providers.addNamed', { id })}
                          >
                            + {id}
                          </button>
                        </li>
                      ))}
                    </ul>
                  </div>
                ) : null}
                <ul className="providers__rows">
                  {form.models.map((m, i) => (
                    <li key={i} className="settings-inline">
                      <input
                        className="settings-input"
                        aria-label={t('settings.account.providers.modelName', { n: i + 1 })}
                        placeholder={t('settings.account.providers.displayName')}
                        value={m.name}
                        onChange={(e) => setForm({ ...form, models: form.models.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)) })}
                      />
                      <input
                        className="settings-input"
                        aria-label={t('settings.account.providers.modelId', { n: i + 1 })}
                        placeholder="model-id"
                        value={m.id}
                        onChange={(e) =>
                          setForm({
                            ...form,
                            models: form.models.map((x, j) => (j === i ? { id: e.target.value, name: !x.name || x.name === x.id ? e.target.value : x.name } : x)),
                          })
                        }
                      />
                      <button type="button" className="button" aria-label={t('settings.account.providers.removeModel', { n: i + 1 })} onClick={() => setForm({ ...form, models: form.models.filter((_, j) => j !== i) })}>
                        ×
                      </button>
                    </li>
                  ))}
                </ul>
              </fieldset>

              <fieldset className="providers__group">
                <legend>{t('settings.account.providers.levels')}</legend>
                <ul className="providers__rows">
                  {form.efforts.map((level, i) => (
                    <li key={i} className="settings-inline">
                      <input
                        className="settings-input"
                        aria-label={t('settings.account.providers.levelName', { n: i + 1 })}
                        value={level.name}
                        onChange={(e) => setForm({ ...form, efforts: form.efforts.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)) })}
                      />
                      <input
                        className="settings-input"
                        aria-label={t('settings.account.providers.levelId', { n: i + 1 })}
                        value={level.id}
                        onChange={(e) => setForm({ ...form, efforts: form.efforts.map((x, j) => (j === i ? { ...x, id: e.target.value } : x)) })}
                      />
                      <label className="providers__check">
                        <input
                          type="radio"
                          name={`${ids}-default-level`}
                          checked={level.isDefault}
                          onChange={() => setForm({ ...form, efforts: form.efforts.map((x, j) => ({ ...x, isDefault: j === i })) })}
                        />
                        <span>{t('settings.account.providers.defaultLevel')}</span>
                      </label>
                      <button type="button" className="button" aria-label={t('settings.account.providers.removeLevel', { n: i + 1 })} onClick={() => setForm({ ...form, efforts: form.efforts.filter((_, j) => j !== i) })}>
                        ×
                      </button>
                    </li>
                  ))}
                </ul>
                <div className="settings-actions">
                  <button type="button" className="button" onClick={() => setForm({ ...form, efforts: [...form.efforts, { id: '', name: '', isDefault: form.efforts.length === 0 }] })}>
                    {t('settings.account.providers.addLevel')}
                  </button>
                  <button type="button" className="button" onClick={() => setForm({ ...form, efforts: defaultEfforts.map((e) => ({ ...e })) })}>
                    {t('settings.account.providers.pelmorLevels')}
                  </button>
                </div>
              </fieldset>

              {formError ? (
                <p className="settings-note settings-note--warn" role="alert">
                  {formError}
                </p>
              ) : null}
              <div className="settings-actions">
                <button type="submit" className="button button--primary" disabled={busy !== null}>
                  {busy === 'save' ? t('settings.account.providers.saving') : t('settings.account.providers.save')}
                </button>
                <button
                  type="button"
                  className="button"
                  onClick={() => {
                    showPane({ kind: 'empty' });
                    focusBack(form.editing ? form.id : undefined);
                  }}
                >
                  {t('common.cancel')}
                </button>
                {form.editing ? (
                  <button type="button" className="button button--danger" disabled={busy !== null} onClick={() => remove(form.id)}>
                    {t('settings.account.providers.delete')}
                  </button>
                ) : null}
              </div>
            </form>
          ) : null}
        </section>
      </div>
    </div>
  );
}

// The official route's pane: the official API key, stored by the host (never shown again once
// saved), replaced or removed here.
function OfficialKeyPane({ hasKey, onChanged }: { hasKey: boolean; onChanged: () => void }) {
  const { t, toast } = useSettingsModel();
  const [key, setKey] = useState('');
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const fieldId = useId();
  const store = async (value: string, done: string) => {
    setBusy(true);
    try {
      await invokeCommand('secrets_set', { officialApiKey: value });
      setKey('');
      setError(null);
      toast(done, 4000);
      onChanged();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="providers__form"
      data-testid="official-key-pane"
      onSubmit={(e) => {
        e.preventDefault();
        if (key.trim() && !busy) void store(key.trim(), t('settings.account.providers.officialKeySaved'));
      }}
    >
      <h3 className="settings-card__title">{t('settings.account.providers.officialPane')}</h3>
      <label className="providers__field" htmlFor={fieldId}>
        <span>{t('settings.account.providers.officialKey')}</span>
      </label>
      <div className="settings-inline">
        <input
          id={fieldId}
          className="settings-input settings-grow"
          type={shown ? 'text' : 'password'}
          autoComplete="off"
          spellCheck={false}
          value={key}
          placeholder={hasKey ? t('settings.account.providers.keepKey') : ''}
          onChange={(e) => setKey(e.target.value)}
        />
        <button type="button" className="button" aria-pressed={shown} onClick={() => setShown(!shown)}>
          {shown ? t('settings.account.providers.hideKey') : t('settings.account.providers.showKey')}
        </button>
      </div>
      <div className="settings-actions">
        <button type="submit" className="button button--primary" disabled={busy || !key.trim()}>
          {t('settings.account.providers.saveKey')}
        </button>
        {hasKey ? (
          <button type="button" className="button button--danger" disabled={busy} onClick={() => void store('', t('settings.account.providers.officialKeyRemoved'))}>
            {t('settings.account.providers.removeKey')}
          </button>
        ) : null}
      </div>
      {error ? (
        <p className="settings-note settings-note--warn" role="alert">
          {error}
        </p>
      ) : null}
      <p className="settings-note settings-note--muted">{t('settings.account.providers.officialVoiceNote')}</p>
    </form>
  );
}
