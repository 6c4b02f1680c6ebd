// The hooks tab: the user's and the project's hook scripts and folders (searchable), a try run
// of one script with a sample event on its standard input (the host refuses anything outside
// the hooks folders) with its result in a dialog, and the recent outcomes kept on this device,
// exported masked.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { useWorkspace } from '../../chat/live/hooks';
import { invokeCommand } from '../../ipc';
import {
  activityEvent,
  addActivity,
  clearActivity,
  exportActivity,
  exportFileName,
  exportSummaryText,
  readActivity,
  type ActivityRow,
} from '../hooks/activity';
import { camelKind, canTry, matchHook, outputOf, resultKind, sampleStdin, stdinForRun, summaryOf, timeoutToSend, validateStdin, type TryResult } from '../hooks/tryRun';
import { FieldList } from '../plugins/FieldList';
import '../plugins/plugins.css';
import '../hooks/hooks.css';
import '../../texts/sections/extensions';

interface HookFile {
  name: string;
  path: string;
  scope: string;
  kind: string;
  ext: string;
  size: number;
  mtimeMs: number;
}

interface Listing {
  hooks: HookFile[];
  userDir: string;
  userDirExists: boolean;
  projectDir?: string;
  projectDirExists?: boolean;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function useProjectFolder(): string | null {
  return useWorkspace((s) => {
    const project = s.projects.find((p) => p.id === s.currentProjectId);
    return project && !project.system && typeof project.path === 'string' && project.path.trim() ? project.path : null;
  });
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

const warnKinds = new Set(['refused', 'empty_path', 'path_outside_hooks', 'path_not_absolute', 'not_found', 'not_a_file', 'invalid_path', 'host_only']);

export default function HooksTab() {
  const { t } = useTexts();
  const project = useProjectFolder();
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [path, setPath] = useState('');
  const [stdin, setStdin] = useState(sampleStdin);
  const [timeout, setTimeoutField] = useState('5');
  const [status, setStatus] = useState<string | null>(null);
  const [validation, setValidation] = useState<{ kind: string; text: string } | null>(null);
  const [dialog, setDialog] = useState<'validate' | 'try' | null>(null);
  const [tryOpen, setTryOpen] = useState(true);
  const [query, setQuery] = useState('');
  const [result, setResult] = useState<TryResult | null>(null);
  const [rows, setRows] = useState<ActivityRow[]>(() => readActivity());
  const [filter, setFilter] = useState('all');
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [feedback, setFeedback] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setListing(await invokeCommand<Listing>('hooks_list', { projectPath: project }));
      setError(null);
    } catch (e) {
      setListing(null);
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [project]);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    const changed = () => setRows(readActivity());
    window.addEventListener(activityEvent, changed);
    window.addEventListener('storage', changed);
    return () => {
      window.removeEventListener(activityEvent, changed);
      window.removeEventListener('storage', changed);
    };
  }, []);

  const folder = async (scope: 'user' | 'project', create: boolean) => {
    setBusy(true);
    try {
      await invokeCommand('hooks_open_dir', { scope, projectPath: project, create });
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const validate = () => {
    const check = validateStdin(stdin);
    let text: string;
    if (check.kind === 'ok') text = `${t('ext.hooks.try.validOk')} · ${check.preview}`;
    else if (check.kind === 'invalid_json') text = t('ext.hooks.try.errInvalidJson', { detail: check.detail });
    else text = t(`ext.hooks.try.err.${camelKind(check.kind)}`);
    setStatus(text);
    setValidation({ kind: check.kind, text });
  };

  const run = async () => {
    const script = path.trim();
    if (!script) return setStatus(t('ext.hooks.try.errNoPath'));
    const input = stdinForRun(stdin);
    if (!input.ok) return setStatus(input.kind === 'invalid_json' ? t('ext.hooks.try.errInvalidJson', { detail: input.detail ?? '' }) : t(`ext.hooks.try.err.${camelKind(input.kind)}`));
    setBusy(true);
    setStatus(null);
    try {
      const got = await invokeCommand<TryResult>('hooks_try_run', { path: script, projectPath: project, stdinJson: input.stdin, timeoutSecs: timeoutToSend(timeout) });
      setResult(got);
      setValidation(null);
      const s = summaryOf(got);
      const summary = `${t(s.key, s.values)}${s.tail}`;
      setRows(
        addActivity({
          type: 'TryRun',
          outcome: got.refused ? 'skip' : got.ok ? 'ok' : 'fail',
          source: 'try',
          detail: [summary, t(`ext.hooks.try.kind.${camelKind(resultKind(got))}`), got.path || script, got.stdout.slice(0, 80)].filter(Boolean).join(' · '),
          hookName: script.split(/[\\/]/).pop(),
        }),
      );
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const shownRows = useMemo(() => rows.filter((r) => filter === 'all' || r.outcome === filter), [rows, filter]);
  const exportRows = (how: 'copy' | 'download') => {
    const record = exportActivity(rows, filter);
    if (record.count === 0) return setFeedback(t('ext.hooks.activity.exportEmpty'));
    if (how === 'copy') {
      navigator.clipboard.writeText(exportSummaryText(record)).then(
        () => setFeedback(t('ext.hooks.activity.exportCopied', { count: record.count })),
        () => setFeedback(t('ext.hooks.activity.exportCopyFailed')),
      );
      return;
    }
    try {
      const url = URL.createObjectURL(new Blob([JSON.stringify(record, null, 2)], { type: 'application/json' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = exportFileName(record.generatedAt);
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      setFeedback(t('ext.hooks.activity.exportDownloaded', { count: record.count }));
    } catch {
      setFeedback(t('ext.hooks.activity.exportDownloadFailed'));
    }
  };

  const kind = result ? resultKind(result) : null;
  const severity = kind === 'ok' ? 'ok' : kind && warnKinds.has(kind) ? 'warn' : 'err';
  const summary = result ? summaryOf(result) : null;
  const runnable = (listing?.hooks ?? []).filter(canTry);
  const found = (listing?.hooks ?? []).filter((h) => matchHook(h, query));
  const groups: [string, HookFile[]][] = [
    ['user', found.filter((h) => h.scope === 'user')],
    ['project', found.filter((h) => h.scope === 'project')],
  ];
  const badge = result ? (result.ok ? t('ext.hooks.try.badgeOk') : result.refused ? t('ext.hooks.try.badgeRefused') : result.timedOut ? t('ext.hooks.try.badgeTimeout') : t('ext.hooks.try.badgeFail')) : '';
  const summaryText = summary ? `${t(summary.key, summary.values)}${summary.tail}` : '';

  return (
    <div className="ext-hooks" data-testid="ext-hooks-panel">
      <section className="ext-section" aria-labelledby="ext-hooks-folders">
        <div className="ext-section__head">
          <h2 id="ext-hooks-folders">{t('ext.hooks.locationsTitle')}</h2>
          <button type="button" className="button" disabled={loading} onClick={() => void load()}>
            {loading ? t('ext.refreshing') : t('ext.refresh')}
          </button>
        </div>
        <div className="ext-row">
          <span className="ext-muted">{listing?.userDir}</span>
          <button type="button" className="button" disabled={busy || !listing?.userDirExists} onClick={() => void folder('user', false)}>
            {t('ext.hooks.openUser')}
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => void folder('user', true)}>
            {t('ext.hooks.createUser')}
          </button>
        </div>
        {project ? (
          <div className="ext-row">
            <span className="ext-muted">{listing?.projectDir}</span>
            <button type="button" className="button" disabled={busy || !listing?.projectDirExists} onClick={() => void folder('project', false)}>
              {t('ext.hooks.openProject')}
            </button>
            <button type="button" className="button" disabled={busy} onClick={() => void folder('project', true)}>
              {t('ext.hooks.createProject')}
            </button>
          </div>
        ) : (
          <p className="ext-muted">{t('ext.hooks.emptyProject')}</p>
        )}
      </section>
      {error ? (
        <p className={`ext-alert${/cli not found/i.test(error) ? ' ext-alert--err' : ''}`} role="alert">
          {t('ext.hooks.error')}: {error}
        </p>
      ) : null}
      <section className="ext-section" aria-labelledby="ext-hooks-scripts">
        <div className="ext-section__head">
          <h2 id="ext-hooks-scripts">
            {t('ext.hooks.scriptsTitle')} ({listing?.hooks.length ?? 0})
          </h2>
          <input type="search" className="field" aria-label={t('ext.hooks.search')} placeholder={t('ext.hooks.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
        </div>
        {listing && listing.hooks.length > 0 && found.length === 0 ? <p className="ext-muted">{t('ext.hooks.searchEmpty')}</p> : null}
        {loading && !listing ? <p className="ext-muted">{t('ext.hooks.loading')}</p> : null}
        {listing && listing.hooks.length === 0 ? <p className="ext-muted">{t('ext.hooks.empty')}</p> : null}
        {groups.map(([scope, files]) =>
          files.length === 0 ? null : (
            <div key={scope}>
              <h3>{t(`ext.hooks.group.${scope}`)}</h3>
              <ul className="ext-hooks__rows" aria-label={t(`ext.hooks.group.${scope}`)}>
                {files.map((h) => (
                  <li key={h.path} data-testid="hook-file">
                    <span className="ext-hooks__name">{h.name}</span>
                    <span className="ext-chip">{h.kind === 'dir' ? 'dir' : h.ext || 'file'}</span>
                    <span className="ext-muted">{h.kind === 'dir' ? '' : sizeText(h.size)}</span>
                    <span className="ext-muted">{h.mtimeMs ? new Date(h.mtimeMs).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }) : ''}</span>
                    {canTry(h) ? (
                      <button type="button" className="button" aria-label={`${t('ext.hooks.try.action')} ${h.name}`} onClick={() => {
                          setPath(h.path);
                          setTryOpen(true);
                          document.getElementById('ext-hooks-try')?.scrollIntoView?.({ block: 'nearest' });
                        }}>
                        {t('ext.hooks.try.action')}
                      </button>
                    ) : null}
                    <button type="button" className="button" aria-label={`${t('ext.hooks.reveal')} ${h.name}`} onClick={() => invokeCommand('hooks_reveal', { path: h.path }).catch((e) => setError(errorText(e)))}>
                      {t('ext.hooks.reveal')}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ),
        )}
      </section>
      <details className="ext-section ext-hooks__try" open={tryOpen} onToggle={(e) => setTryOpen((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>
          <h2 id="ext-hooks-try">{t('ext.hooks.try.title')}</h2>
        </summary>
        <div className="ext-hooks__field">
          <label htmlFor="ext-hooks-path">{t('ext.hooks.try.scriptPath')}</label>
          <input id="ext-hooks-path" className="field" type="text" list="ext-hooks-runnable" value={path} placeholder={t('ext.hooks.try.scriptPathPlaceholder')} onChange={(e) => setPath(e.target.value)} />
          <datalist id="ext-hooks-runnable">
            {runnable.map((h) => (
              <option key={h.path} value={h.path} />
            ))}
          </datalist>
        </div>
        <div className="ext-hooks__field">
          <label htmlFor="ext-hooks-stdin">{t('ext.hooks.try.stdin')}</label>
          <textarea id="ext-hooks-stdin" className="field" rows={8} value={stdin} onChange={(e) => setStdin(e.target.value)} />
        </div>
        <div className="ext-hooks__field">
          <label htmlFor="ext-hooks-timeout">{t('ext.hooks.try.timeout')}</label>
          <input id="ext-hooks-timeout" className="field" type="number" min={1} max={60} value={timeout} onChange={(e) => setTimeoutField(e.target.value)} />
        </div>
        <div className="ext-row">
          <button type="button" className="button" onClick={validate}>
            {t('ext.hooks.try.validate')}
          </button>
          <button type="button" className="button button--primary" disabled={busy || !path.trim()} onClick={() => void run()}>
            {busy ? t('ext.hooks.try.running') : t('ext.hooks.try.run')}
          </button>
          <button type="button" className="button" disabled={!result && !validation} onClick={() => setDialog(validation ? 'validate' : 'try')}>
            {t('ext.hooks.try.viewResult')}
          </button>
        </div>
        {status ? (
          <p role="status" className="ext-muted">
            {status}
          </p>
        ) : null}
        {result && summary && kind ? (
          <div className={`ext-hooks__result ext-hooks__result--${severity}`} data-testid="hook-result" role="status">
            <div className="ext-row">
              <span className={`ext-chip ext-chip--${severity}`}>{badge}</span>
              <strong>{summaryText}</strong>
            </div>
            <div className="ext-muted">
              {t(`ext.hooks.try.kind.${camelKind(kind)}`)}
              {typeof result.exitCode === 'number' ? ` · ${t('ext.hooks.try.exitCode', { code: result.exitCode })}` : ''}
              {result.scope ? ` · ${result.scope}` : ''} · {result.durationMs} ms · {result.path}
            </div>
            {kind !== 'ok' ? <div className="ext-muted">{t(`ext.hooks.try.hint.${camelKind(kind)}`)}</div> : null}
            <pre className="ext-hooks__out">{outputOf(result) || t('ext.hooks.try.noOutput')}</pre>
          </div>
        ) : null}
      </details>
      <section className="ext-section" aria-labelledby="ext-hooks-activity">
        <div className="ext-section__head">
          <h2 id="ext-hooks-activity">
            {t('ext.hooks.activity.title')} ({rows.length})
          </h2>
          <button type="button" className="button" title={t('ext.hooks.activity.exportHint')} onClick={() => exportRows('download')}>
            {t('ext.hooks.activity.export')}
          </button>
          <button type="button" className="button" onClick={() => exportRows('copy')}>
            {t('ext.hooks.activity.copySummary')}
          </button>
          <button
            type="button"
            className="button button--danger"
            disabled={rows.length === 0}
            onClick={() =>
              setConfirm({
                title: t('ext.hooks.activity.clearConfirmTitle'),
                message: t('ext.hooks.activity.clearConfirmMessage', { count: rows.length }),
                confirmLabel: t('ext.hooks.activity.clear'),
                danger: true,
                onConfirm: () => {
                  clearActivity();
                  setRows([]);
                  setFilter('all');
                },
              })
            }
          >
            {t('ext.hooks.activity.clear')}
          </button>
        </div>
        <div className="ext-row" role="group" aria-label={t('ext.hooks.activity.filter')}>
          {['all', 'ok', 'fail', 'skip'].map((f) => (
            <button key={f} type="button" className={`ext-chip${filter === f ? ' ext-chip--sel' : ''}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
              {t(`ext.hooks.activity.filter${f[0].toUpperCase()}${f.slice(1)}`)} ({f === 'all' ? rows.length : rows.filter((r) => r.outcome === f).length})
            </button>
          ))}
        </div>
        {feedback ? (
          <p role="status" className="ext-muted">
            {feedback}
          </p>
        ) : null}
        {shownRows.length === 0 ? <p className="ext-muted">{rows.length === 0 ? t('ext.hooks.activity.empty') : t('ext.hooks.activity.emptyFilter')}</p> : null}
        <ul className="ext-hooks__rows" aria-label={t('ext.hooks.activity.title')}>
          {shownRows.map((r) => (
            <li key={r.id}>
              <span className={`ext-chip ext-chip--${r.outcome === 'ok' ? 'ok' : r.outcome === 'fail' ? 'err' : 'warn'}`}>{r.outcome}</span>
              <strong>{r.type}</strong>
              {r.source === 'try' ? <span className="ext-chip">{t('ext.hooks.try.badgeTry')}</span> : null}
              {r.source === 'debug' ? <span className="ext-chip">{t('ext.hooks.activity.sourceDebug')}</span> : null}
              <span className="ext-hooks__name ext-muted">{r.detail}</span>
              <span className="ext-muted">{new Date(r.atMs).toLocaleTimeString()}</span>
            </li>
          ))}
        </ul>
      </section>
      {dialog === 'validate' && validation ? (
        <Modal title={t('ext.hooks.try.resultValidateTitle')} onClose={() => setDialog(null)} className="modal--hook-result" testId="hook-result-dialog">
          <p className="ext-row">
            <span className={`ext-chip ext-chip--${validation.kind === 'ok' ? 'ok' : 'warn'}`}>{t(`ext.hooks.try.kind.${camelKind(validation.kind)}`)}</span>
          </p>
          <p>{validation.text}</p>
          {validation.kind !== 'ok' ? <p className="ext-muted">{t(`ext.hooks.try.hint.${camelKind(validation.kind)}`)}</p> : null}
        </Modal>
      ) : null}
      {dialog === 'try' && result && kind ? (
        <Modal title={t('ext.hooks.try.resultTryTitle')} onClose={() => setDialog(null)} className="modal--hook-result" testId="hook-result-dialog">
          <p className="ext-row">
            <span className={`ext-chip ext-chip--${severity}`}>{t(`ext.hooks.try.kind.${camelKind(kind)}`)}</span>
            {result.refused ? <span className="ext-chip ext-chip--warn">{t('ext.hooks.try.badgeRefused')}</span> : null}
            {result.timedOut ? <span className="ext-chip ext-chip--err">{t('ext.hooks.try.badgeTimeout')}</span> : null}
          </p>
          <p>
            <strong>{summaryText}</strong>
          </p>
          <p className="ext-muted">{t(`ext.hooks.try.hint.${camelKind(kind)}`)}</p>
          <FieldList
            fields={[
              [t('ext.hooks.try.exitCode', { code: '' }).trim(), typeof result.exitCode === 'number' ? String(result.exitCode) : undefined],
              [t('ext.hooks.try.durationLabel'), `${result.durationMs} ms`],
              [t('ext.hooks.try.scopeLabel'), result.scope],
              [t('ext.hooks.try.reason'), result.reason],
              [t('ext.hooks.try.pathLabel'), result.path],
            ]}
          />
          {result.message ? <p className="ext-muted">{result.message}</p> : null}
          <h3>{t('ext.hooks.try.outputLabel')}</h3>
          <pre className="ext-hooks__out">{outputOf(result) || t('ext.hooks.try.noOutput')}</pre>
        </Modal>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </div>
  );
}
