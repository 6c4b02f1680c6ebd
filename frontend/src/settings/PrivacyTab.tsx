// Runtime › Privacy: the privacy keys of the agent tool's config.toml. Each key is on, off or
// not set; "not set" is shown as such, never as off, because the agent tool (or its
// environment) then decides. Saving writes only the keys that changed and soft-respawns the
// live agent; in shared mode the tool's own file is shown read-only.
import { useEffect, useState } from 'react';
import { invokeCommand } from '../ipc';
import { hasHost } from '../client/host';
import { Card, Note, Row, useSettingsModel } from './kit';
import { isMissingCommand, type TriState } from './model';
import { otelChecklist, otelEnvTemplate, privacyChanges, privacyDirty, privacyForm, privacyKeys, privacyStatus, toggleTri, type OtelStep, type PrivacyForm, type PrivacyKey } from './privacy';

type View = Record<string, unknown>;
type Load = { kind: 'loading' } | { kind: 'ok'; view: View } | { kind: 'unavailable'; reason: string };

export function PrivacyTab() {
  const { t } = useSettingsModel();
  const [load, setLoad] = useState<Load>({ kind: 'loading' });
  const reload = () => {
    if (!hasHost()) {
      setLoad({ kind: 'unavailable', reason: t('settings.desktopOnly') });
      return;
    }
    invokeCommand<View>('privacy_config_get', {}).then(
      (view) => setLoad({ kind: 'ok', view }),
      (e: unknown) => setLoad({ kind: 'unavailable', reason: isMissingCommand(e) ? t('settings.missingHost') : e instanceof Error ? e.message : String(e) }),
    );
  };
  useEffect(reload, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Card>
      <Row name="privacyKeys" stacked>
        {() =>
          load.kind === 'loading' ? (
            <Note tone="muted">{t('settings.privacy.loading')}</Note>
          ) : load.kind === 'unavailable' ? (
            <Note tone="warn">{load.reason}</Note>
          ) : (
            <PrivacyEditor first={load.view} onReload={reload} />
          )
        }
      </Row>
    </Card>
  );
}

function PrivacyEditor({ first, onReload }: { first: View; onReload: () => void }) {
  const { t, toast } = useSettingsModel();
  const [view, setView] = useState(first);
  const loaded = privacyForm(view);
  const [form, setForm] = useState<PrivacyForm>(loaded);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    setView(first);
    setForm(privacyForm(first));
  }, [first]);
  const shared = view.mode === 'shared';
  const writable = view.writable === true && !shared;
  const status = privacyStatus(view);
  const command = typeof view.cliPrivacyCommand === 'string' && view.cliPrivacyCommand ? view.cliPrivacyCommand : '/privacy';
  const preview = typeof view.redactedPreview === 'string' ? view.redactedPreview : '';
  const badge = (s: TriState) => t(`settings.privacy.badge.${s}`);

  const save = () => {
    setSaving(true);
    invokeCommand<View>('privacy_config_set', privacyChanges(loaded, form))
      .then((v) => {
        setView(v);
        setForm(privacyForm(v));
        setError(null);
        toast(t('settings.privacy.saved'), 2200);
      })
      .catch((e: unknown) => {
        const message = e instanceof Error ? e.message : String(e);
        setError(message);
        toast(message, 4000);
        onReload();
      })
      .finally(() => setSaving(false));
  };

  return (
    <div className="settings-stack">
      <Note tone={status.kind === 'missing' ? 'muted' : undefined}>{t(`settings.privacy.status.${status.kind}`, status)}</Note>
      <Note tone="muted">
        {t('settings.privacy.config', { path: String(view.path ?? '') })} · {String(view.mode ?? '')} · {writable ? t('settings.privacy.editable') : t('settings.privacy.readOnly')}
      </Note>
      {shared ? <Note tone="warn">{t('settings.privacy.sharedNote')}</Note> : null}
      <ul className="settings-list" aria-label={t('settings.privacy.title')}>
        {privacyKeys.map(([key, where]) => (
          <PrivacyKeyRow key={key} name={key} where={where} state={form[key]} disabled={!writable || saving} badge={badge} onToggle={() => setForm({ ...form, [key]: toggleTri(form[key]) })} />
        ))}
      </ul>
      <div className="settings-stack">
        <strong id="privacy-coding-data">{t('settings.privacy.codingData')}</strong>
        <Note tone="muted">{t('settings.privacy.codingDataHint', { cmd: command })}</Note>
        <div className="settings-actions">
          <button
            type="button"
            className="button"
            aria-describedby="privacy-coding-data"
            onClick={() =>
              navigator.clipboard
                ?.writeText(command)
                .then(() => {
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1600);
                })
                .catch(() => {})
            }
          >
            {copied ? t('settings.copied') : t('settings.privacy.copyCommand', { cmd: command })}
          </button>
        </div>
      </div>
      <strong>{t('settings.privacy.previewTitle')}</strong>
      {preview.trim() ? <pre className="settings-code settings-pre">{preview}</pre> : <Note tone="muted">{t('settings.privacy.noPreview')}</Note>}
      <Note tone="muted">{writable ? t('settings.privacy.applyNote') : t('settings.privacy.readOnlyNote')}</Note>
      {error ? <Note tone="warn">{error}</Note> : null}
      <div className="settings-actions">
        <button type="button" className="button" disabled={saving} onClick={onReload}>
          {t('settings.refresh')}
        </button>
        <button type="button" className="button" disabled={saving || !privacyDirty(loaded, form)} onClick={() => setForm(loaded)}>
          {t('settings.privacy.reset')}
        </button>
        <button type="button" className="button button--primary" disabled={!writable || saving || !privacyDirty(loaded, form)} onClick={save}>
          {saving ? t('settings.privacy.saving') : t('settings.privacy.save')}
        </button>
      </div>
      <OtelChecklistBlock preview={preview} />
    </div>
  );
}

// The external OpenTelemetry opt-in, read from the [telemetry] table of the preview: shown,
// never written (collector secrets stay in the user's environment).
function OtelChecklistBlock({ preview }: { preview: string }) {
  const { t } = useSettingsModel();
  const [copied, setCopied] = useState(false);
  const list = otelChecklist(preview);
  const steps: [string, OtelStep][] = [
    ['master', list.master],
    ['exporter', list.exporter],
    ['contentFree', 'done'],
    ['independent', 'done'],
    ['noSecrets', 'done'],
  ];
  return (
    <div className="settings-stack" data-testid="otel-checklist">
      <strong id="privacy-otel-title">{t('settings.privacy.otel.title')}</strong>
      <Note tone={list.status === 'ready' ? 'ok' : list.status === 'incomplete' ? 'warn' : 'muted'}>{t(`settings.privacy.otel.status.${list.status}`)}</Note>
      <ul className="settings-list" aria-labelledby="privacy-otel-title">
        {steps.map(([step, state]) => (
          <li key={step} className="settings-inline settings-between">
            <span>{t(`settings.privacy.otel.step.${step}`)}</span>
            <span className="badge">{t(`settings.privacy.otel.state.${state}`)}</span>
          </li>
        ))}
      </ul>
      <div className="settings-actions">
        <button
          type="button"
          className="button"
          onClick={() =>
            navigator.clipboard
              ?.writeText(otelEnvTemplate)
              .then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 1600);
              })
              .catch(() => {})
          }
        >
          {copied ? t('settings.copied') : t('settings.privacy.otel.copyTemplate')}
        </button>
      </div>
    </div>
  );
}

function PrivacyKeyRow(props: { name: PrivacyKey; where: string; state: TriState; disabled: boolean; badge: (s: TriState) => string; onToggle: () => void }) {
  const { t } = useSettingsModel();
  const labelId = `privacy-${props.name}`;
  return (
    <li className="settings-inline settings-between">
      <span className="settings-stack" style={{ width: 'auto', flex: '1 1 14em' }}>
        <span id={labelId}>{t(`settings.privacy.key.${props.name}`)}</span>
        <code className="settings-note settings-note--muted">{props.where}</code>
        {props.state === 'unset' ? <span className="settings-note settings-note--muted">{t(`settings.privacy.unsetMeans.${props.name}`)}</span> : null}
      </span>
      <span className="settings-inline">
        <span className="badge" data-testid={`privacy-badge-${props.name}`}>
          {props.badge(props.state)}
        </span>
        <button
          type="button"
          role="switch"
          aria-checked={props.state === 'unset' ? 'mixed' : props.state === 'on'}
          aria-labelledby={labelId}
          className={`switch ${props.state === 'on' ? 'switch--on' : ''}`}
          disabled={props.disabled}
          onClick={props.onToggle}
        >
          <span className="switch__knob" />
        </button>
      </span>
    </li>
  );
}
