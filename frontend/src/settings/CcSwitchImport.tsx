// "Import from CC Switch": the profiles the CC Switch tool keeps for the agent tool, each with
// what it would become and whether it can be imported, a choice for ids already taken, and the
// outcome of the import. The CC Switch database is only read; the import writes provider
// tables of the agent home.
import { useCallback, useEffect, useId, useState } from 'react';
import { useTexts } from '../app/context';
import { Modal } from '../app/ui';
import { providersCcSwitchImport, providersCcSwitchScan } from '../generated/commands';
import './ccSwitchImport.css';

export interface CcSwitchItem {
  sourceId: string;
  name: string;
  websiteUrl?: string;
  category?: string;
  isCurrent: boolean;
  suggestedId: string;
  model: string;
  baseUrl: string;
  apiBackend: string;
  hasApiKey: boolean;
  keyHint?: string;
  status: 'importable' | 'exists' | 'proxy_managed' | 'missing_key' | 'invalid' | 'official' | string;
  statusDetail?: string;
}

export interface CcSwitchScan {
  status: 'ok' | 'not_found' | 'error' | string;
  dbPath?: string;
  triedPaths: string[];
  items: CcSwitchItem[];
  error?: string;
}

export interface CcSwitchImportResult {
  imported: number;
  skipped: number;
  failed: { sourceId: string; reason: string }[];
  providers?: unknown;
}

// Profiles that the import would refuse are shown but cannot be picked.
export function ccSwitchSelectable(item: CcSwitchItem): boolean {
  return item.status === 'importable' || item.status === 'exists' || item.status === 'proxy_managed';
}

// What is ticked at first: every profile that imports as it is.
export function ccSwitchInitialSelection(items: CcSwitchItem[]): Set<string> {
  return new Set(items.filter((i) => i.status === 'importable').map((i) => i.sourceId));
}

type Phase = { kind: 'scanning' } | { kind: 'scanned'; scan: CcSwitchScan } | { kind: 'failed'; error: string };

export default function CcSwitchImport({
  onClose,
  onImported,
}: {
  onClose: () => void;
  // After an import that wrote or activated something: the provider list as it stands now.
  onImported?: (result: CcSwitchImportResult) => void;
}) {
  const { t } = useTexts();
  const [phase, setPhase] = useState<Phase>({ kind: 'scanning' });
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [onConflict, setOnConflict] = useState<'overwrite' | 'rename' | 'skip'>('overwrite');
  const [importing, setImporting] = useState(false);
  const [result, setResult] = useState<CcSwitchImportResult | null>(null);
  const [importError, setImportError] = useState<string | null>(null);
  const policyId = useId();
  const listId = useId();

  const scan = useCallback(() => {
    setPhase({ kind: 'scanning' });
    setResult(null);
    setImportError(null);
    providersCcSwitchScan().then(
      (value) => {
        const scanned = value as CcSwitchScan;
        setPhase({ kind: 'scanned', scan: scanned });
        setSelected(ccSwitchInitialSelection(scanned.items ?? []));
      },
      (error: unknown) => setPhase({ kind: 'failed', error: String(error) }),
    );
  }, []);
  useEffect(scan, [scan]);

  const toggle = (id: string) =>
    setSelected((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const runImport = (items: CcSwitchItem[]) => {
    const sourceIds = items.filter((i) => selected.has(i.sourceId)).map((i) => i.sourceId);
    if (sourceIds.length === 0) return;
    setImporting(true);
    setImportError(null);
    providersCcSwitchImport({ body: { sourceIds, onConflict, activateId: null } }).then(
      (value) => {
        const outcome = value as CcSwitchImportResult;
        setResult(outcome);
        setImporting(false);
        if (outcome.imported > 0) onImported?.(outcome);
      },
      (error: unknown) => {
        setImportError(String(error));
        setImporting(false);
      },
    );
  };

  // Status names as the scan sends them, and their text keys.
  const statusKeys: Record<string, string> = {
    importable: 'importable',
    exists: 'exists',
    proxy_managed: 'proxyManaged',
    missing_key: 'missingKey',
    invalid: 'invalid',
    official: 'official',
  };
  const statusText = (item: CcSwitchItem) => t(`settings.ccSwitch.status.${statusKeys[item.status] ?? 'invalid'}`);
  const scanned = phase.kind === 'scanned' ? phase.scan : null;
  const items = scanned?.status === 'ok' ? scanned.items : [];

  return (
    <Modal title={t('settings.ccSwitch.title')} onClose={onClose} className="modal--cc-switch" testId="cc-switch-import">
      <p className="cc-switch__intro">{t('settings.ccSwitch.intro')}</p>
      <div role="status" aria-live="polite" className="cc-switch__state">
        {phase.kind === 'scanning' && t('settings.ccSwitch.scanning')}
        {phase.kind === 'failed' && <span className="cc-switch__error">{phase.error}</span>}
        {scanned?.status === 'not_found' && t('settings.ccSwitch.notFound')}
        {scanned?.status === 'error' && (
          <span className="cc-switch__error">{t('settings.ccSwitch.readError', { detail: scanned.error ?? '' })}</span>
        )}
        {scanned?.status === 'ok' && t(items.length === 1 ? 'settings.ccSwitch.foundOne' : 'settings.ccSwitch.found', { count: items.length, path: scanned.dbPath ?? '' })}
      </div>
      {scanned && scanned.status !== 'ok' && scanned.triedPaths.length > 0 && (
        <details className="cc-switch__tried">
          <summary>{t('settings.ccSwitch.triedPaths')}</summary>
          <ul>
            {scanned.triedPaths.map((p) => (
              <li key={p}>
                <code>{p}</code>
              </li>
            ))}
          </ul>
        </details>
      )}
      {items.length > 0 && (
        <>
          <ul className="cc-switch__list" id={listId} aria-label={t('settings.ccSwitch.profiles')}>
            {items.map((item) => {
              const selectable = ccSwitchSelectable(item);
              const checkId = `${listId}-${item.sourceId}`;
              return (
                <li key={item.sourceId} className={`cc-switch__item cc-switch__item--${item.status}`}>
                  <input
                    type="checkbox"
                    id={checkId}
                    checked={selected.has(item.sourceId)}
                    disabled={!selectable || importing}
                    onChange={() => toggle(item.sourceId)}
                    aria-describedby={`${checkId}-status`}
                  />
                  <label htmlFor={checkId} className="cc-switch__label">
                    <span className="cc-switch__name">
                      {item.name.trim() || item.sourceId}
                      {item.isCurrent && <span className="cc-switch__current"> · {t('settings.ccSwitch.current')}</span>}
                    </span>
                    <span className="cc-switch__meta">
                      {t('settings.ccSwitch.asId', { id: item.suggestedId })}
                      {item.model && <> · {item.model}</>}
                      {item.baseUrl && <> · {item.baseUrl}</>}
                      {item.keyHint && <> · {t('settings.ccSwitch.key', { hint: item.keyHint })}</>}
                    </span>
                  </label>
                  <span id={`${checkId}-status`} className={`cc-switch__badge cc-switch__badge--${item.status}`}>
                    {statusText(item)}
                    {item.statusDetail && <span className="cc-switch__detail"> — {item.statusDetail}</span>}
                  </span>
                </li>
              );
            })}
          </ul>
          <div className="cc-switch__policy">
            <label htmlFor={policyId}>{t('settings.ccSwitch.onConflict')}</label>
            <select
              id={policyId}
              className="settings-select"
              value={onConflict}
              disabled={importing}
              onChange={(e) => setOnConflict(e.target.value as 'overwrite' | 'rename' | 'skip')}
            >
              <option value="overwrite">{t('settings.ccSwitch.overwrite')}</option>
              <option value="rename">{t('settings.ccSwitch.rename')}</option>
              <option value="skip">{t('settings.ccSwitch.skip')}</option>
            </select>
          </div>
        </>
      )}
      {result && (
        <div role="status" className="cc-switch__result" data-testid="cc-switch-result">
          <p>{t('settings.ccSwitch.result', { imported: result.imported, skipped: result.skipped })}</p>
          {result.failed.length > 0 && (
            <ul aria-label={t('settings.ccSwitch.failures')}>
              {result.failed.map((f, i) => (
                <li key={`${f.sourceId}-${i}`}>
                  <strong>{f.sourceId}</strong>: {f.reason}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {importError && (
        <p role="alert" className="cc-switch__error">
          {t('settings.ccSwitch.importFailed', { detail: importError })}
        </p>
      )}
      <div className="modal__actions">
        <button type="button" className="button" onClick={scan} disabled={phase.kind === 'scanning' || importing}>
          {t('settings.ccSwitch.rescan')}
        </button>
        <button type="button" className="button" onClick={onClose}>
          {t('common.close')}
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={importing || items.filter((i) => selected.has(i.sourceId)).length === 0}
          onClick={() => runImport(items)}
        >
          {importing ? t('settings.ccSwitch.importing') : t('settings.ccSwitch.import', { count: items.filter((i) => selected.has(i.sourceId)).length })}
        </button>
      </div>
    </Modal>
  );
}
