// Account › Extras: the Model layers block. The four auxiliary model slots of the agent home's
// config.toml (image description, web search, session summary, prompt suggestion), each a
// picker of the choices the back end offers; "Save Dovu" points all four at the recommended
// model that sees images, "Reset" lets them follow the main model again, and the health line
// says whether images in a prompt can be described. Every change recycles the agents (the
// back end does), so the next turn reads the new configuration. In shared mode the block is
// read-only and says so.
import { useEffect, useId, useState } from 'react';
import { invokeCommand } from '../ipc';
import { hasHost } from '../client/host';
import { Card, Note, useSettingsModel } from './kit';
import { isMissingCommand } from './model';
import './modelLayers.css';
import { healthLine, readAuxView, slotChoice, slotKeys, slotOptions, type AuxView, type SlotKey } from './modelLayers';

type Load = { kind: 'loading' } | { kind: 'ok'; view: AuxView } | { kind: 'unavailable'; reason: string };

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function ModelLayersBlock() {
  const { t } = useSettingsModel();
  const [load, setLoad] = useState<Load>({ kind: 'loading' });
  const reload = () => {
    if (!hasHost()) {
      setLoad({ kind: 'unavailable', reason: t('settings.desktopOnly') });
      return;
    }
    invokeCommand<unknown>('models_aux_get', {}).then(
      (raw) => setLoad({ kind: 'ok', view: readAuxView(raw) }),
      (e: unknown) => setLoad({ kind: 'unavailable', reason: isMissingCommand(e) ? t('settings.missingHost') : errorText(e) }),
    );
  };
  useEffect(reload, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Card title={t('settings.modelLayers.title')}>
      <p className="settings-note settings-note--muted model-layers__intro">{t('settings.modelLayers.intro')}</p>
      {load.kind === 'loading' ? (
        <div className="settings-stack model-layers">
          <Note tone="muted">{t('settings.modelLayers.loading')}</Note>
        </div>
      ) : load.kind === 'unavailable' ? (
        <div className="settings-stack model-layers">
          <Note tone="warn">{load.reason}</Note>
        </div>
      ) : (
        <ModelLayersEditor first={load.view} onReload={reload} />
      )}
    </Card>
  );
}

function ModelLayersEditor({ first, onReload }: { first: AuxView; onReload: () => void }) {
  const { t, toast } = useSettingsModel();
  const [view, setView] = useState(first);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setView(first), [first]);
  const disabled = !view.writable || busy;
  const dovuHintId = useId();
  const health = healthLine(view);

  const run = (command: string, args: object, done: string) => {
    setBusy(true);
    setError(null);
    invokeCommand<unknown>(command, args).then(
      (raw) => {
        setView(readAuxView(raw));
        setBusy(false);
        toast(done);
      },
      (e: unknown) => {
        setBusy(false);
        setError(errorText(e));
      },
    );
  };
  const choose = (key: SlotKey, id: string) => run('models_aux_set', { [key]: id }, t('settings.modelLayers.saved'));

  return (
    <div className="settings-stack model-layers" aria-busy={busy}>
      <ul className="settings-list model-layers__list" aria-label={t('settings.modelLayers.title')}>
        {slotKeys.map((key) => (
          <SlotRow key={key} slot={key} view={view} disabled={disabled} onChoose={(id) => choose(key, id)} />
        ))}
      </ul>
      <Note tone={health.tone}>{t(health.key)}</Note>
      {view.writable ? (
        <Note tone="muted">{t('settings.modelLayers.file', { path: view.configPath })}</Note>
      ) : (
        <Note tone="muted">{t('settings.modelLayers.readOnly', { path: view.configPath })}</Note>
      )}
      {error ? (
        <div role="alert">
          <Note tone="warn">{error}</Note>
        </div>
      ) : null}
      <div className="settings-actions">
        <button
          type="button"
          className="button button--primary"
          disabled={disabled || !view.saveDovuTarget}
          aria-describedby={dovuHintId}
          onClick={() => run('models_aux_apply_save_dovu', {}, t('settings.modelLayers.savedDovu', { label: view.saveDovuLabel ?? '' }))}
        >
          {t('settings.modelLayers.saveDovu')}
        </button>
        <button type="button" className="button" disabled={disabled} onClick={() => run('models_aux_reset_defaults', {}, t('settings.modelLayers.resetDone'))}>
          {t('settings.modelLayers.reset')}
        </button>
        <button type="button" className="button" disabled={busy} onClick={onReload}>
          {t('settings.refresh')}
        </button>
      </div>
      <span id={dovuHintId}>
        <Note tone="muted">{view.saveDovuLabel ? t('settings.modelLayers.saveDovuHint', { label: view.saveDovuLabel }) : t('settings.modelLayers.saveDovuNone')}</Note>
      </span>
    </div>
  );
}

function SlotRow({ slot, view, disabled, onChoose }: { slot: SlotKey; view: AuxView; disabled: boolean; onChoose: (id: string) => void }) {
  const { t } = useSettingsModel();
  const labelId = useId();
  const hintId = useId();
  const value = slotChoice(view.slots[slot]);
  const options = slotOptions(view, slot, (id) => t('settings.modelLayers.notListed', { id }));
  const chosen = view.options.find((o) => o.id === value);
  return (
    <li className="settings-between">
      <div className="settings-row__text">
        <span className="settings-row__label" id={labelId}>
          {t(`settings.modelLayers.slot.${slot}`)}
        </span>
        <span className="settings-row__desc model-layers__hint" id={hintId}>
          {chosen && chosen.source !== 'auto' && chosen.hint ? chosen.hint : t(`settings.modelLayers.slotHint.${slot}`)}
        </span>
      </div>
      <select
        className="settings-select"
        value={value}
        aria-labelledby={labelId}
        aria-describedby={hintId}
        data-testid={`model-layer-${slot}`}
        disabled={disabled}
        onChange={(e) => onChoose(e.target.value)}
      >
        {options.map(([id, label]) => (
          <option key={id} value={id}>
            {label}
          </option>
        ))}
      </select>
    </li>
  );
}
