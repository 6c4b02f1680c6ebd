// The sign-in dialog for a remote MCP server: the host's in-app OAuth (PKCE over a loopback
// callback) opens the provider's consent page, the dialog follows the sign-in and then proves
// the result with a fresh MCP doctor report. Success is only ever read from that report.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { Modal } from '../../app/ui';
import { isDesktopHost } from '../../client/host';
import { mcpDoctor, mcpOauthStart, mcpOauthStatus, openExternalUrl } from '../../generated/commands';
import { authActionOf, doctorFindings, findingAuthAction, lookupStatus, redactMcpText, sanitizeAuthUrl, serverStatusMap, type McpAuthAction } from './health';
import '../../texts/sections/extensions';

export type WizardStep = 'intro' | 'auth' | 'waiting' | 'refreshing' | 'success' | 'fail';
type SoftFail = 'none' | 'no_url' | 'open_url_failed' | 'doctor_failed' | 'still_needs_auth';

const stepNumber: Record<WizardStep, number> = { intro: 1, auth: 2, waiting: 3, refreshing: 4, success: 5, fail: 5 };
const stepKey: Record<WizardStep, string> = {
  intro: 'mcpOauth.wizard.step.intro',
  auth: 'mcpOauth.wizard.step.auth',
  waiting: 'mcpOauth.wizard.step.waiting',
  refreshing: 'mcpOauth.wizard.step.refreshing',
  success: 'mcpOauth.wizard.step.success',
  fail: 'mcpOauth.wizard.step.fail',
};
const softKey: Record<SoftFail, string> = {
  none: 'mcpOauth.wizard.soft.none',
  no_url: 'mcpOauth.wizard.soft.noUrl',
  open_url_failed: 'mcpOauth.wizard.soft.openUrlFailed',
  doctor_failed: 'mcpOauth.wizard.soft.doctorFailed',
  still_needs_auth: 'mcpOauth.wizard.soft.stillNeedsAuth',
};

const cut = (text: string, n: number) => (text.length > n ? text.slice(0, n) : text);
const errorText = (e: unknown) => cut(redactMcpText(e instanceof Error ? e.message : String(e)), 280);

export interface McpDoctorRun {
  report: unknown;
  error: string | null;
}

// Whether a fresh doctor report still asks the server to sign in, and why.
export function judgeDoctorRun(run: McpDoctorRun, server: string): { stillNeedsAuth: boolean; reason: string | null; doctorError: string | null } {
  if (run.error) return { stillNeedsAuth: true, reason: null, doctorError: run.error };
  if (!run.report) return { stillNeedsAuth: true, reason: 'Doctor report missing', doctorError: null };
  const status = lookupStatus(serverStatusMap(run.report), server);
  if (status) {
    const action = authActionOf(status, server);
    return { stillNeedsAuth: action !== null, reason: action ? status.reason : null, doctorError: null };
  }
  // No status for the server: its first finding that is not ok and asks for a sign-in decides.
  const asking = doctorFindings(run.report, server).find((f) => f.level !== 'ok' && findingAuthAction(f, server));
  if (asking) return { stillNeedsAuth: true, reason: asking.detail || asking.title, doctorError: null };
  return { stillNeedsAuth: false, reason: null, doctorError: null };
}

export default function McpOauthWizard({
  action,
  statusReason,
  onClose,
  onRefreshDoctor,
}: {
  action: McpAuthAction;
  statusReason: string | null;
  onClose: () => void;
  onRefreshDoctor?: (server: string) => Promise<McpDoctorRun>;
}) {
  const { t } = useTexts();
  const server = action.server;
  const [step, setStep] = useState<WizardStep>('intro');
  const [authUrl, setAuthUrl] = useState<string | null>(action.preferredUrl);
  const [softFail, setSoftFail] = useState<SoftFail>('none');
  const [error, setError] = useState<string | null>(null);
  const [reason, setReason] = useState<string | null>(statusReason);
  const [busy, setBusy] = useState(false);
  const [urlOpened, setUrlOpened] = useState(false);
  const refreshing = useRef(false);

  const openUrl = useCallback(async (url: string) => {
    try {
      if (isDesktopHost()) await openExternalUrl({ url });
      else window.open(url, '_blank', 'noopener,noreferrer');
      setUrlOpened(true);
      setSoftFail('none');
      setError(null);
      setStep('waiting');
    } catch (e) {
      setSoftFail('open_url_failed');
      setError(errorText(e).slice(0, 240));
    }
  }, []);

  const refreshDoctor = useCallback(async () => {
    if (refreshing.current) return;
    refreshing.current = true;
    setStep('refreshing');
    setSoftFail('none');
    let run: McpDoctorRun;
    try {
      if (onRefreshDoctor) run = await onRefreshDoctor(server);
      else if (isDesktopHost()) run = { report: await mcpDoctor({ name: server }), error: null };
      else run = { report: null, error: t('ext.mcp.needDesktopHost') };
    } catch (e) {
      run = { report: null, error: errorText(e) };
    }
    const verdict = judgeDoctorRun(run, server);
    if (verdict.doctorError) {
      setStep('fail');
      setSoftFail('doctor_failed');
      setError(cut(redactMcpText(verdict.doctorError), 280));
    } else if (verdict.stillNeedsAuth) {
      setStep('fail');
      setSoftFail('still_needs_auth');
      setError(cut(redactMcpText(verdict.reason ?? 'OAuth still required after refresh'), 280));
      if (verdict.reason) setReason(verdict.reason);
    } else {
      setStep('success');
      setError(null);
    }
    console.info('mcp oauth wizard', { step: 'done', server, stillNeedsAuth: verdict.stillNeedsAuth, hasUrl: Boolean(authUrl) });
    refreshing.current = false;
  }, [authUrl, onRefreshDoctor, server, t]);

  const startBrowser = useCallback(async () => {
    if (!server) {
      setError(t('mcpOauth.wizard.hostNoServer'));
      return;
    }
    if (!isDesktopHost()) {
      setError(t('ext.mcp.needDesktopHost'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const reply = (await mcpOauthStart({ name: server })) as { authUrl?: string; message?: string };
      const url = reply.authUrl ? (sanitizeAuthUrl(reply.authUrl) ?? reply.authUrl.trim()) : '';
      if (!url) {
        setError(reply.message || t('mcpOauth.wizard.hostNoUrl'));
        setSoftFail('no_url');
        return;
      }
      setAuthUrl(url);
      setStep('auth');
      await openUrl(url);
    } catch (e) {
      console.warn('mcp oauth start failed', redactMcpText(String(e)).slice(0, 160));
      setError(`${t('mcpOauth.wizard.hostStartFailed')}: ${cut(errorText(e), 320)}`);
    } finally {
      setBusy(false);
    }
  }, [openUrl, server, t]);

  // The sign-in starts by itself when the dialog opens.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void startBrowser();
  }, [startBrowser]);

  // While the browser step is open, the host's sign-in status is followed.
  useEffect(() => {
    if (!isDesktopHost() || (step !== 'auth' && step !== 'waiting')) return;
    let stopped = false;
    const poll = async () => {
      try {
        const status = (await mcpOauthStatus({ name: server })) as { phase?: string; message?: string; error?: string };
        if (stopped) return;
        if (status.phase === 'success') void refreshDoctor();
        else if (status.phase === 'error') {
          setStep('fail');
          setSoftFail('still_needs_auth');
          setError(cut(redactMcpText(status.message || status.error || 'OAuth failed'), 280));
        }
      } catch {
        // the next poll tries again
      }
    };
    void poll();
    const timer = window.setInterval(() => void poll(), 1500);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [refreshDoctor, server, step]);

  const title = action.isRetry ? t('mcpModal.oauth.retryTitle', { name: server || t('mcpModal.oauth.unknownServer') }) : t('mcpModal.oauth.authorizeTitle', { name: server || t('mcpModal.oauth.unknownServer') });
  const n = stepNumber[step];
  const close = () => {
    if (step !== 'refreshing') onClose();
  };
  return (
    <Modal title={title} onClose={close} className="mcp-oauth-wizard" testId="mcp-oauth-wizard">
      <div className="mcp-wizard__progress" aria-live="polite">
        <span>{t('mcpOauth.wizard.progress', { n: String(n), total: '5' })}</span> · <strong>{t(stepKey[step])}</strong>
        <span className="mcp-wizard__dots" aria-hidden="true">
          {[1, 2, 3, 4, 5].map((i) => (
            <span key={i} className={`mcp-wizard__dot ${i <= n ? 'is-active' : ''} ${i === n ? 'is-current' : ''} ${i === 5 && step === 'success' ? 'is-ok' : ''} ${i === 5 && step === 'fail' ? 'is-fail' : ''}`} />
          ))}
        </span>
      </div>
      {busy ? <p className="mcp-wizard__note">{t('mcpOauth.wizard.hostBooting')}</p> : null}
      {softFail !== 'none' ? (
        <p className={`ext-badge ${softFail === 'doctor_failed' ? 'ext-badge--fail' : 'ext-badge--warn'}`} role="status">
          {t(softKey[softFail])}
        </p>
      ) : null}
      {error ? (
        <p className="mcp-wizard__error" role="alert">
          {error}
        </p>
      ) : null}
      <dl className="mcp-wizard__facts">
        <dt>{t('mcpOauth.wizard.serverLabel')}</dt>
        <dd>{server}</dd>
        {reason ? (
          <>
            <dt>{t('mcpOauth.wizard.reasonLabel')}</dt>
            <dd>{redactMcpText(reason)}</dd>
          </>
        ) : null}
        {authUrl ? (
          <>
            <dt>{t('mcpModal.oauth.urlLabel')}</dt>
            <dd className="mcp-wizard__url">{authUrl}</dd>
          </>
        ) : null}
      </dl>
      {step === 'intro' || step === 'auth' ? (
        <>
          <p>{authUrl ? t('mcpOauth.wizard.authLeadUrl') : action.isRetry ? t('mcpModal.oauth.retryLead') : t('mcpModal.oauth.authorizeLead')}</p>
          {urlOpened ? <p>{t('mcpOauth.wizard.urlOpened')}</p> : null}
          <p className="mcp-wizard__hint">{t('mcpModal.oauth.stepBrowser')}</p>
          <div className="modal__actions">
            <button type="button" className="button" onClick={onClose}>
              {t('common.cancel')}
            </button>
            {authUrl ? (
              <button type="button" className="button" onClick={() => void openUrl(authUrl)}>
                {t('mcpModal.oauth.openUrl')}
              </button>
            ) : null}
            <button type="button" className="button button--primary" disabled={busy} onClick={() => void startBrowser()}>
              {busy ? t('mcpOauth.wizard.openingUrl') : t('mcpOauth.wizard.startBrowser')}
            </button>
          </div>
        </>
      ) : null}
      {step === 'waiting' ? (
        <>
          <p>{t('mcpOauth.wizard.waitingLeadBrowser')}</p>
          <p className="mcp-wizard__hint">{t('mcpOauth.wizard.waitingHint')}</p>
          <div className="modal__actions">
            <button type="button" className="button" onClick={() => setStep('auth')}>
              {t('mcpOauth.wizard.back')}
            </button>
            {authUrl ? (
              <button type="button" className="button" onClick={() => void openUrl(authUrl)}>
                {t('mcpModal.oauth.openUrl')}
              </button>
            ) : null}
            <button type="button" className="button button--primary" onClick={() => void refreshDoctor()}>
              {t('mcpOauth.wizard.iAuthorized')}
            </button>
          </div>
        </>
      ) : null}
      {step === 'refreshing' ? (
        <>
          <p>{t('mcpOauth.wizard.refreshingDetail', { name: server })}</p>
          <div className="modal__actions">
            <button type="button" className="button" disabled>
              {t('mcpOauth.wizard.refreshing')}
            </button>
          </div>
        </>
      ) : null}
      {step === 'success' ? (
        <>
          <p data-testid="mcp-oauth-success">{t('mcpOauth.wizard.successLead', { name: server })}</p>
          <div className="modal__actions">
            <button type="button" className="button button--primary" onClick={onClose}>
              {t('common.close')}
            </button>
          </div>
        </>
      ) : null}
      {step === 'fail' ? (
        <>
          <p data-testid="mcp-oauth-fail">{softFail === 'doctor_failed' ? t('mcpOauth.wizard.failDoctor') : t('mcpOauth.wizard.failStillAuth', { name: server })}</p>
          <ol className="mcp-wizard__steps">
            <li>{t('mcpModal.oauth.stepTui')}</li>
            <li>{t('ext.mcp.auth.stepReadd')}</li>
            <li>{t('mcpModal.oauth.stepDoctor')}</li>
          </ol>
          <p className="mcp-wizard__hint">{t('mcpModal.oauth.noCliHelper')}</p>
          <div className="modal__actions">
            <button type="button" className="button" onClick={() => setStep('auth')}>
              {t('mcpOauth.wizard.retryAuth')}
            </button>
            <button type="button" className="button" onClick={() => setStep('waiting')}>
              {t('mcpOauth.wizard.retryRefresh')}
            </button>
            <button type="button" className="button" onClick={() => void refreshDoctor()}>
              {t('mcpOauth.wizard.iAuthorized')}
            </button>
            <button type="button" className="button button--primary" onClick={onClose}>
              {t('common.close')}
            </button>
          </div>
        </>
      ) : null}
    </Modal>
  );
}
