// The MCP servers the agent tool sees: each with its switch (the live chat's list is swapped at
// once), its health from the last doctor run and, for a remote server that asks for it, the
// OAuth sign-in; local servers are added here and any server removed.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { isDesktopHost } from '../../client/host';
import { extensionsEnableAllMcp, extensionsSetMcp, inspectMcp, mcpAdd, mcpDoctor, mcpRemove } from '../../generated/commands';
import { Switch } from '../../settings/kit';
import { authActionOf, lookupStatus, parseEnvLines, redactMcpText, serverStatusMap, toneBadge, toneTextKey, type McpAuthAction, type McpServerStatus } from '../mcp/health';
import McpOauthWizard, { type McpDoctorRun } from '../mcp/McpOauthWizard';
import type { McpListEntry } from '../mcp/statusDialog';
import '../../settings/settings.css';
import '../mcp/mcp.css';
import '../../texts/sections/extensions';

type McpServerRow = McpListEntry;

interface DoctorReport {
  ok?: boolean;
  summary?: { total?: number; healthy?: number; unhealthy?: number };
  servers?: { name: string; transport?: string; target?: string; healthy?: boolean; checks?: { label: string; passed: boolean; detail?: string; hint?: string }[] }[];
  sources?: { path: string; status: string; serverCount?: number }[];
  rawText?: string;
}

const errorText = (e: unknown) => redactMcpText(e instanceof Error ? e.message : String(e));
const isRemote = (row: McpServerRow) => row.transport === 'http' || row.transport === 'sse' || /^https?:\/\//i.test(row.target ?? '');
const fromPlugin = (row: McpServerRow) =>
  row.fromPlugin === true ||
  (row.vendor ?? '').toLowerCase().includes('plugin') || /plugin:|\/plugins\//i.test(`${row.vendor ?? ''} ${row.target ?? ''} ${row.name}`);

export default function McpTab() {
  const { t, language } = useTexts();
  const host = isDesktopHost();
  const [servers, setServers] = useState<McpServerRow[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<Map<string, McpServerStatus>>(new Map());
  const [lastRun, setLastRun] = useState<Date | null>(null);
  const [switching, setSwitching] = useState(false);
  const [busy, setBusy] = useState(false);
  const [openRow, setOpenRow] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [doctor, setDoctor] = useState<{ server: string | null; running: boolean; report: DoctorReport | null; error: string | null } | null>(null);
  const [wizard, setWizard] = useState<{ action: McpAuthAction; reason: string | null } | null>(null);
  const [query, setQuery] = useState('');

  const load = useCallback(async () => {
    if (!host) {
      setServers([]);
      return;
    }
    try {
      const answer = (await inspectMcp({ projectPath: null })) as { servers?: McpServerRow[]; error?: string };
      setServers(answer.servers ?? []);
      setLoadError(answer.error ? redactMcpText(answer.error) : null);
    } catch (e) {
      setServers([]);
      setLoadError(errorText(e));
    }
  }, [host]);
  useEffect(() => {
    void load();
  }, [load]);

  const toggle = async (row: McpServerRow, enabled: boolean) => {
    if (!host || switching) return;
    setSwitching(true);
    setServers((list) => list?.map((s) => (s.name === row.name ? { ...s, enabled } : s)) ?? null);
    try {
      await extensionsSetMcp({ name: row.name, enabled });
      setWarning(null);
    } catch (e) {
      setServers((list) => list?.map((s) => (s.name === row.name ? { ...s, enabled: !enabled } : s)) ?? null);
      setWarning(errorText(e));
    } finally {
      setSwitching(false);
    }
  };

  const enableAll = async () => {
    if (!host || !servers) return;
    setServers(servers.map((s) => ({ ...s, enabled: true })));
    try {
      await extensionsEnableAllMcp({ names: servers.map((s) => s.name) });
    } catch (e) {
      setWarning(errorText(e));
    }
    await load();
  };

  // A run from the wizard shows no dialog of its own: the wizard reads the report.
  const runDoctor = useCallback(async (server: string | null, show = true): Promise<McpDoctorRun> => {
    const showing = (state: { server: string | null; running: boolean; report: DoctorReport | null; error: string | null }) => {
      if (show) setDoctor(state);
    };
    showing({ server, running: true, report: null, error: null });
    try {
      const report = (await mcpDoctor({ name: server })) as DoctorReport;
      const found = serverStatusMap(report);
      setStatuses((known) => (server ? new Map([...known, ...found]) : found));
      setLastRun(new Date());
      showing({ server, running: false, report, error: null });
      return { report, error: null };
    } catch (e) {
      showing({ server, running: false, report: null, error: errorText(e) });
      return { report: null, error: errorText(e) };
    }
  }, []);

  const remove = (row: McpServerRow) =>
    setConfirm({
      title: t('ext.mcp.removeTitle'),
      message: t('ext.mcp.removeConfirm', { name: row.name }),
      confirmLabel: t('ext.mcp.remove'),
      danger: true,
      onConfirm: () => {
        setBusy(true);
        mcpRemove({ name: row.name })
          .then(() => load())
          .catch((e) => setActionError(errorText(e)))
          .finally(() => setBusy(false));
      },
    });

  const signIn = (row: McpServerRow) => {
    const status = lookupStatus(statuses, row.name);
    const action = authActionOf(status, row.name) ?? { kind: status?.tone === 'auth_expired' ? 'retry' : 'authorize', authUrls: [], preferredUrl: null, server: row.name, isRetry: status?.tone === 'auth_expired' };
    setWizard({ action: action as McpAuthAction, reason: status?.reason ?? null });
  };

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return (servers ?? []).filter((s) => !q || [s.name, s.target, s.transport, s.vendor].some((v) => (v ?? '').toLowerCase().includes(q)));
  }, [servers, query]);
  const own = shown.filter((s) => !fromPlugin(s));
  const plugin = shown.filter(fromPlugin);
  const lastAt = lastRun
    ? new Intl.DateTimeFormat(language.startsWith('zh') ? 'zh-CN' : 'en-US', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' }).format(lastRun)
    : null;

  const renderRow = (row: McpServerRow, readOnly: boolean) => {
    const status = lookupStatus(statuses, row.name);
    const meta = [row.transport, row.compatibilityStatus, row.vendor].filter(Boolean).join(' · ') || row.target || '—';
    const labelId = `mcp-row-${row.name.replace(/[^A-Za-z0-9_-]/g, '_')}`;
    const canSignIn = isRemote(row) && (!status || status.needsAuthRefresh || ['error', 'unknown'].includes(status.tone));
    return (
      <li key={row.name} className="mcp-row" data-testid="mcp-row">
        <div className="mcp-row__main">
          <div className="mcp-row__text">
            <span id={labelId} className="mcp-row__name">
              {row.name}
            </span>
            <span className="mcp-row__meta">{meta}</span>
          </div>
          {status ? (
            <span className={`ext-badge ext-badge--${toneBadge[status.tone]}`} data-testid="mcp-status">
              <span className={`mcp-lamp mcp-lamp--${toneBadge[status.tone]}`} aria-hidden="true" />
              {t(toneTextKey[status.tone])}
            </span>
          ) : null}
          {readOnly ? null : (
            <>
              <button
                type="button"
                className="icon-button"
                aria-expanded={openRow === row.name}
                aria-label={`${t('ext.mcp.serverSettings')} · ${row.name}`}
                onClick={() => setOpenRow(openRow === row.name ? null : row.name)}
              >
                ⚙
              </button>
              <Switch checked={row.enabled} labelledBy={labelId} disabled={!host || switching} onChange={(v) => void toggle(row, v)} />
            </>
          )}
        </div>
        {openRow === row.name && !readOnly ? (
          <div className="mcp-row__extra">
            {status?.needsAuthRefresh ? <p className="mcp-row__hint">{t(status.tone === 'auth_expired' ? 'ext.mcp.auth.expiredHint' : 'ext.mcp.auth.requiredHint')}</p> : null}
            {canSignIn ? (
              <button type="button" className="button button--primary" onClick={() => signIn(row)}>
                {status?.tone === 'auth_expired' ? t('mcpModal.oauth.retry') : t('mcpModal.oauth.authorize')}
              </button>
            ) : null}
            <button type="button" className="button" disabled={!host || busy || doctor?.running} onClick={() => void runDoctor(row.name)}>
              {t('ext.mcp.doctor')}
            </button>
            <button type="button" className="button button--danger" disabled={!host || busy} onClick={() => remove(row)}>
              {t('ext.mcp.remove')}
            </button>
          </div>
        ) : null}
      </li>
    );
  };

  return (
    <div className="mcp-tab" data-testid="mcp-tab">
      <div className="mcp-tab__head">
        <h2 className="mcp-tab__title">
          {t('ext.mcp.title')} {servers ? <span className="mcp-tab__count">{servers.length}</span> : null}
        </h2>
        <input type="search" className="input mcp-tab__search" placeholder={t('ext.mcp.search')} aria-label={t('ext.mcp.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
        {lastAt ? <span className="mcp-tab__last">{t('ext.mcp.doctorLastAt', { time: lastAt })}</span> : null}
        <div className="mcp-tab__actions">
          <button type="button" className="button" disabled={!host || busy || doctor?.running} onClick={() => void runDoctor(null)}>
            {t('ext.mcp.doctor')}
          </button>
          <button type="button" className="button button--primary" disabled={!host} onClick={() => setAdding(true)}>
            {t('ext.mcp.add')}
          </button>
          {servers?.some((s) => !s.enabled) ? (
            <button type="button" className="button" disabled={!host} onClick={() => void enableAll()}>
              {t('ext.mcp.enableAll')}
            </button>
          ) : null}
        </div>
      </div>
      {!host ? <p className="mcp-tab__note">{t('ext.mcp.needDesktopHost')}</p> : null}
      {warning ? (
        <p className="mcp-tab__warning" role="alert">
          {warning}
        </p>
      ) : null}
      {actionError ? (
        <div className="mcp-tab__alert" role="alert">
          <strong>{t('ext.mcp.actionError')}</strong> <span>{actionError}</span>
          <button type="button" className="button" onClick={() => setActionError(null)}>
            {t('common.close')}
          </button>
        </div>
      ) : null}
      {loadError ? <p className="mcp-tab__note">{loadError}</p> : null}
      {servers === null ? <p className="mcp-tab__note">{t('ext.mcp.loading')}</p> : null}
      {servers && own.length === 0 ? <p className="mcp-tab__note">{query ? t('ext.mcp.filterEmpty') : t('ext.mcp.empty')}</p> : null}
      <ul className="mcp-list" aria-label={t('ext.mcp.title')}>
        {own.map((row) => renderRow(row, false))}
      </ul>
      {plugin.length ? (
        <>
          <h3 className="mcp-tab__subtitle">{t('ext.mcp.fromPluginsTitle')}</h3>
          <ul className="mcp-list" aria-label={t('ext.mcp.fromPluginsTitle')}>
            {plugin.map((row) => renderRow(row, true))}
          </ul>
        </>
      ) : null}
      {adding ? (
        <AddServerDialog
          onClose={() => setAdding(false)}
          onAdded={() => {
            setAdding(false);
            void load();
          }}
        />
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
      {doctor ? (
        <DoctorDialog state={doctor} statuses={statuses} onRerun={() => void runDoctor(doctor.server)} onClose={() => !doctor.running && setDoctor(null)} onSignIn={(name) => {
            setDoctor(null);
            signIn({ name, transport: 'http', target: null, vendor: null, compatibilityStatus: null, enabled: true });
          }}
        />
      ) : null}
      {wizard ? <McpOauthWizard action={wizard.action} statusReason={wizard.reason} onClose={() => setWizard(null)} onRefreshDoctor={(name) => runDoctor(name, false)} /> : null}
    </div>
  );
}

function AddServerDialog({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const { t } = useTexts();
  const [name, setName] = useState('');
  const [command, setCommand] = useState('');
  const [args, setArgs] = useState('');
  const [env, setEnv] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    try {
      const variables = parseEnvLines(env);
      await mcpAdd({ name: name.trim(), command: command.trim(), args: args.split(/\s+/).filter(Boolean), ...(Object.keys(variables).length ? { env: variables } : {}) });
      onAdded();
    } catch (e) {
      // The form stays as typed, with the reason above its buttons.
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t('ext.mcp.addTitle')} onClose={onClose} testId="mcp-add-dialog">
      <form
        className="mcp-add"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          {t('ext.mcp.name')}
          <input className="input" value={name} placeholder="e.g. playwright" onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          {t('ext.mcp.command')}
          <input className="input" value={command} placeholder="e.g. npx" onChange={(e) => setCommand(e.target.value)} />
        </label>
        <label>
          {t('ext.mcp.args')}
          <input className="input" value={args} placeholder="e.g. -y @playwright/mcp@latest" onChange={(e) => setArgs(e.target.value)} />
          <span className="mcp-add__hint">{t('ext.mcp.argsHint')}</span>
        </label>
        <label>
          {t('ext.mcp.env')}
          <textarea className="input" rows={3} value={env} placeholder="KEY=value (one per line)" onChange={(e) => setEnv(e.target.value)} />
          <span className="mcp-add__hint">{t('ext.mcp.envHint')}</span>
        </label>
        {error ? (
          <p className="mcp-wizard__error" role="alert">
            <strong>{t('ext.mcp.actionError')}</strong> {error}
          </p>
        ) : null}
        <div className="modal__actions">
          <button type="button" className="button" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button button--primary" disabled={busy || !name.trim() || !command.trim()}>
            {t('ext.mcp.addConfirm')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function DoctorDialog({
  state,
  statuses,
  onRerun,
  onClose,
  onSignIn,
}: {
  state: { server: string | null; running: boolean; report: DoctorReport | null; error: string | null };
  statuses: Map<string, McpServerStatus>;
  onRerun: () => void;
  onClose: () => void;
  onSignIn: (name: string) => void;
}) {
  const { t } = useTexts();
  const report = state.report;
  const title = t('ext.mcp.doctorTitle') + (state.server ? ` · ${state.server}` : '');
  return (
    <Modal title={title} onClose={onClose} testId="mcp-doctor-dialog" className="modal--lg">
      {state.running ? <p aria-live="polite">{t('ext.mcp.doctorRunning')}</p> : null}
      {state.error ? (
        <p className="mcp-wizard__error" role="alert">
          {state.error}
        </p>
      ) : null}
      {report ? (
        <>
          <p data-testid="mcp-doctor-summary">
            {t('ext.mcp.doctorSummary', { healthy: String(report.summary?.healthy ?? 0), unhealthy: String(report.summary?.unhealthy ?? 0), total: String(report.summary?.total ?? 0) })}
          </p>
          {report.sources?.length ? (
            <>
              <h3>{t('ext.mcp.doctorSources')}</h3>
              <ul className="mcp-doctor__sources">
                {report.sources.map((s) => (
                  <li key={s.path}>
                    {s.path} · {s.status}
                    {s.serverCount !== undefined ? ` · ${s.serverCount}` : ''}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          <ul className="mcp-doctor__servers">
            {(report.servers ?? []).map((server) => {
              const status = lookupStatus(statuses, server.name);
              return (
                <li key={server.name} className="mcp-doctor__server">
                  <strong>{server.name}</strong>{' '}
                  {status ? (
                    <span className={`ext-badge ext-badge--${toneBadge[status.tone]}`}>{t(toneTextKey[status.tone])}</span>
                  ) : (
                    <span className="ext-badge">{server.healthy ? t('ext.mcp.doctorHealthy') : t('ext.mcp.doctorUnhealthy')}</span>
                  )}{' '}
                  <span className="mcp-row__meta">{[server.transport, (server.target ?? '').slice(0, 72)].filter(Boolean).join(' · ')}</span>
                  {status?.needsAuthRefresh ? (
                    <div className="mcp-row__extra">
                      <span className="mcp-row__hint">{t(status.tone === 'auth_expired' ? 'ext.mcp.auth.expiredHint' : 'ext.mcp.auth.requiredHint')}</span>
                      <button type="button" className="button button--primary" onClick={() => onSignIn(server.name)}>
                        {status.tone === 'auth_expired' ? t('mcpModal.oauth.retry') : t('mcpModal.oauth.authorize')}
                      </button>
                    </div>
                  ) : null}
                  <ul className="mcp-doctor__checks">
                    {(server.checks ?? []).map((check, i) => (
                      <li key={i}>
                        {check.passed ? '✓' : '✗'} {check.label}
                        {check.detail ? ` — ${redactMcpText(check.detail)}` : ''}
                        {check.hint ? <span className="mcp-row__hint"> {t('ext.mcp.doctorHint', { hint: check.hint })}</span> : null}
                      </li>
                    ))}
                  </ul>
                </li>
              );
            })}
          </ul>
          {!report.servers?.length ? <p>{report.rawText ? redactMcpText(report.rawText) : t('ext.mcp.doctorEmpty')}</p> : null}
        </>
      ) : null}
      <div className="modal__actions">
        <button type="button" className="button" disabled={state.running} onClick={onRerun}>
          {t('ext.mcp.doctorRerun')}
        </button>
        <button type="button" className="button button--primary" disabled={state.running} onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}
