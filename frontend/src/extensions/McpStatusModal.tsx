// The MCP status dialog, opened by the /mcp command and by turn errors that point at an MCP
// server: the servers the agent tool's inspection finds, each classed from that entry and the
// last doctor report, with a status filter, a search, copies, the doctor for all or one server,
// its findings, and the sign-in wizard for a server that needs OAuth. The outer component owns
// the data (inspect_mcp, mcp_doctor); the dialog only shows it and calls back.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../app/context';
import { Modal } from '../app/ui';
import { isDesktopHost } from '../client/host';
import { inspectMcp, mcpDoctor } from '../generated/commands';
import {
  authActionOf,
  doctorFindings,
  findingAuthAction,
  findingCounts,
  lookupStatus,
  redactMcpText,
  searchFindings,
  serverStatusMap,
  toneBadge,
  toneTextKey,
  type McpAuthAction,
} from './mcp/health';
import McpOauthWizard, { type McpDoctorRun } from './mcp/McpOauthWizard';
import {
  classCounts,
  classifyEntries,
  classifyMcpError,
  errorKindKey,
  filterEntries,
  hasAuthTone,
  serverClasses,
  summaryText,
  type McpListEntry,
  type McpServerClass,
  type McpStatusFilter,
} from './mcp/statusDialog';
import './mcp/mcp.css';
import '../texts/sections/extensions';

const classBadge: Record<McpServerClass, string> = { ok: 'ok', error: 'fail', oauth: 'auth', disabled: 'disabled', unknown: 'muted' };
const classText: Record<McpServerClass, string> = {
  ok: 'ext.mcp.status.ok',
  error: 'ext.mcp.status.error',
  oauth: 'ext.mcp.status.oauth',
  disabled: 'ext.mcp.status.disabled',
  unknown: 'ext.mcp.status.unknown',
};
const cut = (text: string, n: number) => (text.length > n ? text.slice(0, n) : text);
const failure = (e: unknown) => redactMcpText(e instanceof Error ? e.message : String(e));

export interface McpStatusDialogProps {
  servers: McpListEntry[];
  error: string | null;
  loading: boolean;
  onClose: () => void;
  onManage?: () => void;
  onRefresh?: () => void;
  doctorReport: unknown;
  doctorError: string | null;
  doctorLoading: boolean;
  doctorFocus: string | null;
  onRunDoctor?: (server: string | null) => void;
  onRefreshDoctor?: (server: string) => Promise<McpDoctorRun>;
}

export default function McpStatusModal({ onClose }: { onClose: () => void }) {
  const host = isDesktopHost();
  const { t } = useTexts();
  const [servers, setServers] = useState<McpListEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [doctor, setDoctor] = useState<{ report: unknown; error: string | null; loading: boolean; focus: string | null }>({
    report: null,
    error: null,
    loading: false,
    focus: null,
  });
  const doctorRuns = useRef(0);

  const refresh = useCallback(async () => {
    if (!host) {
      setServers([]);
      setError(t('ext.mcp.needDesktopHost'));
      setLoading(false);
      return;
    }
    setLoading(true);
    try {
      const answer = (await inspectMcp({ projectPath: null })) as { servers?: McpListEntry[]; error?: string };
      setServers(Array.isArray(answer?.servers) ? answer.servers : []);
      setError(answer?.error ? answer.error : null);
    } catch (e) {
      setServers([]);
      setError(failure(e));
    } finally {
      setLoading(false);
    }
  }, [host, t]);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  // Only the newest run's answer is kept.
  const runDoctor = useCallback(
    async (server: string | null): Promise<McpDoctorRun> => {
      const focus = server?.trim() || null;
      const run = ++doctorRuns.current;
      if (!host) {
        const text = t('ext.mcp.needDesktopHost');
        setDoctor({ report: null, error: text, loading: false, focus });
        return { report: null, error: text };
      }
      setDoctor((d) => ({ ...d, loading: true, focus }));
      try {
        const report = await mcpDoctor({ name: focus });
        if (run === doctorRuns.current) setDoctor({ report, error: null, loading: false, focus });
        return { report, error: null };
      } catch (e) {
        if (run === doctorRuns.current) setDoctor({ report: null, error: failure(e), loading: false, focus });
        return { report: null, error: failure(e) };
      }
    },
    [host, t],
  );

  return (
    <McpStatusDialog
      servers={servers}
      error={error}
      loading={loading}
      onClose={onClose}
      onManage={() => {
        window.location.hash = '#/plugins/mcp';
      }}
      onRefresh={() => void refresh()}
      doctorReport={doctor.report}
      doctorError={doctor.error}
      doctorLoading={doctor.loading}
      doctorFocus={doctor.focus}
      onRunDoctor={(name) => void runDoctor(name)}
      onRefreshDoctor={runDoctor}
    />
  );
}

export function McpStatusDialog(props: McpStatusDialogProps) {
  const { t } = useTexts();
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<McpStatusFilter>('all');
  const [copied, setCopied] = useState<string | null>(null);
  const [findingsServer, setFindingsServer] = useState<string | null>(null);
  const [findingsSearch, setFindingsSearch] = useState('');
  const [wizard, setWizard] = useState<{ action: McpAuthAction; reason: string | null } | null>(null);
  const copyTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(copyTimer.current), []);

  const statuses = useMemo(() => serverStatusMap(props.doctorReport), [props.doctorReport]);
  const all = useMemo(() => classifyEntries(props.servers, statuses), [props.servers, statuses]);
  const counts = classCounts(all);
  const shown = filterEntries(all, filter, search);
  const filtering = filter !== 'all' || search.trim() !== '';
  const classLabel = (cls: McpServerClass) => t(classText[cls]);

  const copy = (key: string, text: string) => {
    void navigator.clipboard
      ?.writeText(text)
      .then(() => {
        setCopied(key);
        window.clearTimeout(copyTimer.current);
        copyTimer.current = window.setTimeout(() => setCopied((now) => (now === key ? null : now)), 1600);
      })
      .catch(() => {});
  };

  const findings = useMemo(() => doctorFindings(props.doctorReport, findingsServer), [props.doctorReport, findingsServer]);
  const findingsShown = searchFindings(findings, findingsSearch);
  const findingCount = findingCounts(findings);
  const findingServers = useMemo(() => {
    const names = [...new Set(doctorFindings(props.doctorReport).flatMap((f) => (f.server ? [f.server] : [])))];
    const listed = props.servers.map((s) => s.name).filter((n) => names.some((m) => m.toLowerCase() === n.toLowerCase()));
    return [...new Set([...listed, ...names.filter((n) => !listed.some((l) => l.toLowerCase() === n.toLowerCase()))])];
  }, [props.doctorReport, props.servers]);

  const signInButton = (action: McpAuthAction, reason: string | null, label?: string) => (
    <button type="button" className="button button--primary" disabled={wizard !== null} aria-label={label} onClick={() => setWizard({ action, reason })}>
      {action.preferredUrl ? (
        <svg className="mcp-modal__link" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
          <path d="M10 13a5 5 0 0 0 7.07 0l3-3a5 5 0 0 0-7.07-7.07l-1 1" />
          <path d="M14 11a5 5 0 0 0-7.07 0l-3 3a5 5 0 0 0 7.07 7.07l1-1" />
        </svg>
      ) : null}
      {t(action.isRetry ? 'mcpModal.oauth.retry' : 'mcpModal.oauth.authorize')}
    </button>
  );

  const hostText = t('ext.mcp.needDesktopHost');
  const listError = props.error && !props.servers.length && !props.loading ? classifyMcpError(props.error, hostText) : null;
  const doctorFailure = props.doctorError ? classifyMcpError(props.doctorError, hostText) : null;
  const hasDoctorRun = props.doctorReport !== null && props.doctorReport !== undefined;

  return (
    <Modal title={t('mcpModal.title')} onClose={props.onClose} testId="chunk-McpStatusModal" className="mcp-modal">
      <p className="mcp-modal__hint">{t('mcpModal.hint')}</p>
      <div className="mcp-modal__toolbar">
        <input
          type="search"
          className="input mcp-modal__search"
          placeholder={t('mcpModal.searchPlaceholder')}
          aria-label={t('mcpModal.searchPlaceholder')}
          value={search}
          disabled={props.loading && !props.servers.length}
          onChange={(e) => setSearch(e.target.value)}
        />
        {props.onRefresh ? (
          <button type="button" className="button" disabled={props.loading} onClick={props.onRefresh}>
            {t(props.loading ? 'mcpModal.refreshing' : 'mcpModal.refresh')}
          </button>
        ) : null}
        {props.onRunDoctor ? (
          <button
            type="button"
            className="button"
            disabled={props.doctorLoading}
            onClick={() => {
              setFindingsServer(null);
              props.onRunDoctor?.(null);
            }}
          >
            {t(props.doctorLoading ? 'mcpModal.doctor.running' : hasDoctorRun || props.doctorError ? 'mcpModal.doctor.rerun' : 'mcpModal.doctor.run')}
          </button>
        ) : null}
        {props.servers.length ? (
          <button type="button" className="button" onClick={() => copy('summary', summaryText(shown, t('mcpModal.summary', { n: String(shown.length) }), classLabel))}>
            {t(copied === 'summary' ? 'mcpModal.copied' : 'mcpModal.copySummary')}
          </button>
        ) : null}
      </div>
      {props.servers.length || filtering ? (
        <div className="mcp-modal__chips" role="group" aria-label={t('mcpModal.filter.statusLabel')}>
          {(['all', ...serverClasses] as McpStatusFilter[])
            .filter((c) => c === 'all' || counts[c] > 0 || c === filter)
            .map((c) => (
              <button key={c} type="button" className={`mcp-chip${filter === c ? ' is-active' : ''}`} aria-pressed={filter === c} onClick={() => setFilter(c)}>
                {c === 'all' ? t('mcpModal.filter.all') : classLabel(c)} <span className="mcp-chip__count">{c === 'all' ? all.length : counts[c]}</span>
              </button>
            ))}
        </div>
      ) : null}
      {!props.loading && props.servers.length ? (
        <p className="mcp-modal__summary" data-testid="mcp-modal-summary">
          {filtering ? t('mcpModal.summaryFiltered', { shown: String(shown.length), total: String(all.length) }) : t('mcpModal.summary', { n: String(all.length) })}
        </p>
      ) : null}
      {props.loading && !props.servers.length ? <p className="mcp-modal__state">{t('mcpModal.loading')}</p> : null}
      {listError ? (
        <div className={`mcp-modal__state${listError.soft ? ' is-soft' : ' is-error'}`} role="alert">
          <strong>{t(listError.soft ? 'mcpModal.emptyErrorSoft' : 'mcpModal.emptyError')}</strong>
          <p>{t(listError.soft ? 'mcpModal.emptyErrorSoftHint' : 'mcpModal.emptyErrorHint')}</p>
          <p className="mcp-modal__detail">{cut(redactMcpText(props.error ?? ''), 240)}</p>
        </div>
      ) : null}
      {!props.loading && !props.error && !props.servers.length ? (
        <div className="mcp-modal__state">
          <strong>{t('mcpModal.empty')}</strong>
          <p>{t('mcpModal.emptyHint')}</p>
        </div>
      ) : null}
      {props.servers.length && !shown.length ? (
        <div className="mcp-modal__state">
          <strong>{t('mcpModal.filterEmpty')}</strong>
          <p>{t('mcpModal.filterEmptyHint')}</p>
          <button
            type="button"
            className="button"
            onClick={() => {
              setSearch('');
              setFilter('all');
            }}
          >
            {t('mcpModal.clearFilters')}
          </button>
        </div>
      ) : null}
      {props.error && props.servers.length ? (
        <p className="mcp-tab__warning" role="alert">
          {cut(redactMcpText(props.error), 240)}
        </p>
      ) : null}
      {shown.length ? (
        <ul className="mcp-list" aria-label={t('mcpModal.title')}>
          {shown.map(({ entry, status, cls }, at) => {
            const action = authActionOf(status, entry.name);
            const definite = status && status.tone !== 'unknown';
            const tooltip = status?.reason ?? entry.compatibilityStatus ?? undefined;
            return (
              <li key={`${entry.name}-${at}`} className={`mcp-row mcp-modal__item${cls === 'disabled' ? ' mcp-modal__item--disabled' : ''}`} data-testid="mcp-modal-item">
                <div className="mcp-row__main">
                  <span className={`mcp-modal__dot mcp-modal__dot--${cls}`} aria-hidden="true" />
                  <div className="mcp-row__text">
                    <span className="mcp-row__name">{entry.name}</span>
                    <span className="mcp-row__meta">{[entry.transport, entry.compatibilityStatus, entry.vendor].filter(Boolean).join(' · ')}</span>
                    {entry.target ? <span className="mcp-row__meta">{entry.target}</span> : null}
                  </div>
                  <span className={`ext-badge ext-badge--${definite ? toneBadge[status.tone] : classBadge[cls]}`} title={tooltip} data-testid="mcp-modal-badge">
                    {definite ? t(toneTextKey[status.tone]) : classLabel(cls)}
                  </span>
                </div>
                {status && status.tone !== 'ok' && status.reason ? <p className="mcp-row__hint">{status.reason}</p> : null}
                {action && hasAuthTone(status) ? (
                  <p className="mcp-row__hint">{t(status?.tone === 'auth_expired' ? 'ext.mcp.auth.expiredHint' : 'ext.mcp.auth.requiredHint')}</p>
                ) : null}
                <div className="mcp-row__extra">
                  {action ? signInButton(action, status?.reason ?? null) : null}
                  {props.onRunDoctor ? (
                    <button
                      type="button"
                      className="button"
                      title={t('mcpModal.doctor.runFor', { name: entry.name })}
                      aria-label={t('mcpModal.doctor.runFor', { name: entry.name })}
                      disabled={props.doctorLoading}
                      onClick={() => {
                        setFindingsServer(entry.name);
                        props.onRunDoctor?.(entry.name);
                      }}
                    >
                      {t('mcpModal.doctor.short')}
                    </button>
                  ) : null}
                  <button type="button" className="button" aria-label={`${t('mcpModal.copyName')} · ${entry.name}`} onClick={() => copy(`${entry.name}:name`, redactMcpText(entry.name))}>
                    {t(copied === `${entry.name}:name` ? 'mcpModal.copied' : 'mcpModal.copyName')}
                  </button>
                  {entry.target ? (
                    <button
                      type="button"
                      className="button"
                      aria-label={`${t('mcpModal.copyTarget')} · ${entry.name}`}
                      onClick={() => copy(`${entry.name}:target`, redactMcpText(entry.target ?? ''))}
                    >
                      {t(copied === `${entry.name}:target` ? 'mcpModal.copied' : 'mcpModal.copyTarget')}
                    </button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
      ) : null}
      {props.onRunDoctor ? (
        <section className="mcp-modal__doctor" aria-labelledby="mcp-modal-findings">
          <h3 id="mcp-modal-findings" className="mcp-tab__subtitle">
            {t('mcpModal.doctor.section')}
            {props.doctorFocus ? ` · ${props.doctorFocus}` : ''}
          </h3>
          {props.doctorLoading ? <p aria-live="polite">{t('mcpModal.doctor.running')}</p> : null}
          {doctorFailure ? (
            <div className={`mcp-modal__state${doctorFailure.soft ? ' is-soft' : ' is-error'}`} role="alert">
              <strong>{t(`mcpModal.doctor.err.${errorKindKey[doctorFailure.kind]}`)}</strong>
              <p>{t(`mcpModal.doctor.err.${errorKindKey[doctorFailure.kind]}Hint`)}</p>
              <p className="mcp-modal__detail">{doctorFailure.detail}</p>
            </div>
          ) : null}
          {hasDoctorRun ? (
            <>
              <p data-testid="mcp-findings-summary">
                {t('mcpModal.doctor.summary', { ok: String(findingCount.ok), warn: String(findingCount.warn), fail: String(findingCount.fail) })}
              </p>
              <div className="mcp-modal__chips" role="group" aria-label={t('mcpModal.doctor.filterServer')}>
                {[null, ...findingServers].map((name) => (
                  <button
                    key={name ?? '*'}
                    type="button"
                    className={`mcp-chip${findingsServer === name ? ' is-active' : ''}`}
                    aria-pressed={findingsServer === name}
                    onClick={() => setFindingsServer(name)}
                  >
                    {name ?? t('mcpModal.doctor.filterAll')}
                  </button>
                ))}
              </div>
              <input
                type="search"
                className="input mcp-modal__findings-search"
                placeholder={t('mcpModal.doctor.searchPlaceholder')}
                aria-label={t('mcpModal.doctor.searchPlaceholder')}
                value={findingsSearch}
                onChange={(e) => setFindingsSearch(e.target.value)}
              />
              {findingsShown.length ? (
                <ul className="mcp-modal__findings" aria-label={t('mcpModal.doctor.section')}>
                  {findingsShown.map((finding) => {
                    const action = findingAuthAction(finding);
                    const status = finding.server ? lookupStatus(statuses, finding.server) : undefined;
                    return (
                      <li key={`${finding.id}-${finding.server ?? ''}`} className="mcp-finding" data-testid="mcp-finding">
                        <span className={`ext-badge ext-badge--${finding.level === 'ok' ? 'ok' : finding.level === 'warn' ? 'warn' : 'fail'}`}>{t(`mcpModal.doctor.level.${finding.level}`)}</span>
                        {finding.server ? <span className="mcp-finding__server">{finding.server}</span> : null}
                        <strong className="mcp-finding__title">{finding.title}</strong>
                        {finding.detail ? <span className="mcp-finding__detail">{finding.detail}</span> : null}
                        {action ? (
                          <div className="mcp-row__extra">
                            <span className="mcp-row__hint">{t(action.isRetry ? 'ext.mcp.auth.expiredHint' : 'ext.mcp.auth.requiredHint')}</span>
                            {signInButton(action, status?.reason ?? finding.detail ?? null, `${t(action.isRetry ? 'mcpModal.oauth.retry' : 'mcpModal.oauth.authorize')} · ${finding.server ?? finding.title}`)}
                          </div>
                        ) : null}
                      </li>
                    );
                  })}
                </ul>
              ) : (
                <p className="mcp-modal__state">{t(findings.length ? 'mcpModal.doctor.filterEmpty' : 'mcpModal.doctor.empty')}</p>
              )}
            </>
          ) : null}
          {!hasDoctorRun && !props.doctorError && !props.doctorLoading ? <p className="mcp-modal__state">{t('mcpModal.doctor.idle')}</p> : null}
        </section>
      ) : null}
      <div className="modal__actions">
        {props.onManage ? (
          <button
            type="button"
            className="button"
            onClick={() => {
              props.onManage?.();
              props.onClose();
            }}
          >
            {t('mcpModal.manage')}
          </button>
        ) : null}
        <button type="button" className="button button--primary" onClick={props.onClose}>
          {t('common.close')}
        </button>
      </div>
      {wizard ? (
        <McpOauthWizard
          action={wizard.action}
          statusReason={wizard.reason}
          onClose={() => setWizard(null)}
          onRefreshDoctor={props.onRefreshDoctor}
        />
      ) : null}
    </Modal>
  );
}
