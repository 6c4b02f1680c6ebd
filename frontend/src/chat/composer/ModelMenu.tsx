// The composer's model menu: one button that opens the rows model, reasoning and context
// window, each leading to its own list. The model list has a search box, so a long list of
// models (official and a custom provider's) is found by typing.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { useTexts } from '../../app/context';
import { documentLanguage } from '../../texts';
import type { PickerState } from './Pickers';
import { matchingModels, modelGroups, type ModelEntry } from './prefs';
import { activeCustomValue, customValue, readWindowTokens } from './customModels';

type Page = 'root' | 'models' | 'effort' | 'context';

const effortKey = (x: string) => `chat.composer.effort.${x === 'max' ? 'xhigh' : x}`;

export function ModelMenu({ state }: { state: PickerState }) {
  const { t, language } = useTexts();
  const { models, modelId, model, effort, offered, pickModel, pickEffort, routes, saveWindow } = state;
  const [page, setPage] = useState<Page | null>(null);
  const [query, setQuery] = useState('');
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const open = page !== null;
  const [place, setPlace] = useState<CSSProperties>({});
  const [tokens, setTokens] = useState('');
  const [windowError, setWindowError] = useState('');
  const errorTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(errorTimer.current), []);

  // Above the button, kept inside the window however narrow it is.
  useLayoutEffect(() => {
    if (!open || !button.current || !panel.current) return;
    const b = button.current.getBoundingClientRect();
    const width = panel.current.offsetWidth;
    setPlace({ left: Math.max(8, Math.min(b.left, window.innerWidth - width - 8)), bottom: window.innerHeight - b.top + 6 });
  }, [open, page]);

  const close = () => {
    setPage(null);
    setQuery('');
    button.current?.focus();
  };

  // A click outside closes the menu.
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!panel.current?.contains(target) && !button.current?.contains(target)) {
        setPage(null);
        setQuery('');
      }
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);

  // Each page takes the focus on its first control: the search box on the model list.
  useEffect(() => {
    if (!page) return;
    const at = panel.current;
    const first = at?.querySelector<HTMLElement>('input') ?? at?.querySelector<HTMLElement>('button[aria-pressed="true"]') ?? at?.querySelector<HTMLElement>('.model-menu__row') ?? at?.querySelector<HTMLElement>('button');
    first?.focus();
  }, [page]);

  const keys = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    if (page === 'root') close();
    else setPage('root');
  };

  // On a custom route the turn goes to that provider's request model, whatever official model
  // the chat keeps for the official route: the button names the one in use.
  const activeProvider = routes?.activeSource === 'custom' ? routes.providers.find((p) => p.id === routes.activeProviderId) : undefined;
  const customModel = activeProvider ? activeProvider.models.find((m) => m.id === activeProvider.model)?.name || activeProvider.model : undefined;
  const modelLabel = customModel || model?.label || modelId;
  const effortLabel = t(effortKey(effort));
  // On a custom route the window is the provider's own, set here; on the official route the
  // agent tool's.
  const windowSize = activeProvider ? activeProvider.contextWindow : model?.contextWindow;
  const windowText = windowSize ? t('chat.composer.modelMenu.tokens', { n: new Intl.NumberFormat(documentLanguage(language)).format(windowSize) }) : '—';
  const typedTokens = readWindowTokens(tokens);
  const submitWindow = async () => {
    if (typedTokens === null) return;
    const failure = await saveWindow(typedTokens);
    window.clearTimeout(errorTimer.current);
    if (failure) {
      setWindowError(failure);
      errorTimer.current = window.setTimeout(() => setWindowError(''), 4000);
      return;
    }
    setWindowError('');
    setTokens('');
  };
  // Each custom provider's models are a group of their own, after the official ones; while a
  // provider's route is active, its model is the one chosen.
  const chosen = activeCustomValue(routes ?? null) ?? modelId;
  const shown = matchingModels(models, query);
  const groups: { key: string; label: string; entries: ModelEntry[] }[] = modelGroups(shown).map((g) => ({ ...g, label: t(`chat.composer.modelMenu.${g.key}`) }));
  for (const p of routes?.providers ?? []) {
    const entries = matchingModels(
      p.models.map((m) => ({ id: customValue(p.id, m.id), label: m.name || m.id, source: 'custom' }) as ModelEntry),
      query,
    );
    if (entries.length) groups.push({ key: `provider-${p.id}`, label: p.name || p.id, entries });
  }
  const first = groups[0]?.entries[0];

  const back = (
    <button type="button" className="model-menu__back" onClick={() => setPage('root')}>
      ‹ {t('common.back')}
    </button>
  );

  return (
    <div className="model-menu">
      <button
        ref={button}
        type="button"
        className="composer__pick model-menu__button"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label={`${t('chat.composer.model')}: ${modelLabel} ${effortLabel}`}
        title={t('chat.composer.model')}
        onClick={() => (open ? close() : setPage('root'))}
      >
        <span className="model-menu__value">{modelLabel}</span>{' '}
        <span className="model-menu__effort">{effortLabel}</span>
      </button>
      {open ? (
        <div ref={panel} className="model-menu__panel" style={place} role="dialog" aria-label={t('chat.composer.model')} onKeyDown={keys}>
          {page === 'root' ? (
            <>
              <button type="button" className="model-menu__row" onClick={() => setPage('models')}>
                <span>{t('chat.composer.model')}</span>
                <span className="model-menu__hint">{modelLabel} ›</span>
              </button>
              <button type="button" className="model-menu__row" onClick={() => setPage('effort')}>
                <span>{t('chat.composer.effort')}</span>
                <span className="model-menu__hint">{effortLabel} ›</span>
              </button>
              <button type="button" className="model-menu__row" onClick={() => setPage('context')}>
                <span>{t('chat.composer.modelMenu.context')}</span>
                <span className="model-menu__hint">{windowText} ›</span>
              </button>
            </>
          ) : null}
          {page === 'models' ? (
            <>
              {back}
              <input
                type="search"
                className="model-menu__search"
                aria-label={t('chat.composer.modelMenu.search')}
                placeholder={t('chat.composer.modelMenu.search')}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={(e) => {
                  // Enter takes the first model that matches.
                  if (e.key === 'Enter' && first) {
                    e.preventDefault();
                    pickModel(first.id);
                    close();
                  }
                }}
              />
              <div className="model-menu__list">
                {groups.map((g) => (
                  <div key={g.key} role="group" aria-label={g.label}>
                    <p className="model-menu__group" aria-hidden="true">
                      {g.label}
                    </p>
                    {g.entries.map((m) => (
                      <button
                        key={m.id}
                        type="button"
                        className="model-menu__item"
                        aria-pressed={m.id === chosen}
                        onClick={() => {
                          pickModel(m.id);
                          close();
                        }}
                      >
                        <span>{m.label}</span>
                        {m.source === 'custom' ? <span className="model-menu__hint">{t('chat.composer.modelMenu.viaCustom')}</span> : null}
                        {m.id === chosen ? <span aria-hidden="true">✓</span> : null}
                      </button>
                    ))}
                  </div>
                ))}
                {first === undefined ? <p className="model-menu__empty">{t('chat.composer.modelMenu.noMatch')}</p> : null}
              </div>
            </>
          ) : null}
          {page === 'effort' ? (
            <>
              {back}
              {offered.map((x) => (
                <button
                  key={x}
                  type="button"
                  className="model-menu__item"
                  aria-pressed={x === effort}
                  onClick={() => {
                    pickEffort(x);
                    setPage('root');
                  }}
                >
                  <span>{t(effortKey(x))}</span>
                  {x === effort ? <span aria-hidden="true">✓</span> : null}
                </button>
              ))}
            </>
          ) : null}
          {page === 'context' ? (
            <>
              {back}
              {activeProvider ? (
                <form
                  className="model-menu__window-form"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void submitWindow();
                  }}
                >
                  <p className="model-menu__window">
                    <strong>{windowText}</strong>
                  </p>
                  <label className="model-menu__window-field">
                    <span>{t('chat.composer.modelMenu.customTokens')}</span>
                    <input
                      type="number"
                      min={1}
                      step={1}
                      inputMode="numeric"
                      className="model-menu__search"
                      placeholder={t('chat.composer.modelMenu.customTokensPlaceholder')}
                      value={tokens}
                      onChange={(e) => setTokens(e.target.value)}
                    />
                  </label>
                  <button type="submit" className="button" disabled={typedTokens === null}>
                    {t('common.save')}
                  </button>
                  {windowError ? (
                    <p className="model-menu__note" role="alert">
                      {windowError}
                    </p>
                  ) : null}
                </form>
              ) : (
                <>
                  <p className="model-menu__window">
                    <strong>{windowText}</strong> <span className="model-menu__hint">{t('chat.composer.modelMenu.fromCli')}</span>
                  </p>
                  <p className="model-menu__note">{t('chat.composer.modelMenu.fromCliNote')}</p>
                </>
              )}
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
