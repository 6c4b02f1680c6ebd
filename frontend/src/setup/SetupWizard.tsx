// The set-up wizard: the full-window screen of a first run, or of a start without the agent
// tool. Three steps: find or install the tool, connect an account (optional), enter.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTexts } from '../app/context';
import { agentTool, type AgentTool } from '../app/logic';
import { ProductMark } from '../app/ui';
import { isDesktopHost } from '../client/host';
import { refreshAccount, signIn as accountSignIn } from '../account/store';
import { accountLoginCancel, cliInstallCommands, cliInstallLatest, importDovuCli, importDovuGo, openExternalUrl, pickCliBinary, probeCli, secretsSet, settingsGet, settingsSet } from '../generated/commands';
import { invokeCommand, listenEvent } from '../ipc';
import {
  classifySetupError,
  completionSettings,
  gradeOfError,
  gradeOfInstall,
  mirrorHost,
  probeRecord,
  progressWidth,
  shownGrade,
  trustGrades,
  type ProbeRecord,
  type SetupError,
  type TrustGrade,
} from './logic';
import './setup.css';

export interface SetupWizardProps {
  tool: AgentTool;
  platform: string;
  customFrame: boolean;
  error: string | null;
  onComplete: (tool: AgentTool) => void;
}

type Step = 'runtime' | 'account' | 'ready';
type Progress = { phase: string; message?: string | null; percent?: number | null; mirror?: string | null };

const steps: Step[] = ['runtime', 'account', 'ready'];
// Where the install instructions live when the host names none.
const fallbackDocsUrl = 'https://pelmor.dev/docs/install';

const record = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

function Spinner() {
  return <span className="setup-spinner" aria-hidden="true" />;
}

export default function SetupWizard({ tool, platform, customFrame, error: bootError, onComplete }: SetupWizardProps) {
  const { t } = useTexts();
  const initial: ProbeRecord = { found: tool.found, path: tool.path, version: tool.version, source: tool.source ?? '', cliAuthPresent: tool.cliAuthPresent };
  const [step, setStep] = useState<Step>(initial.found ? 'account' : 'runtime');
  const [cli, setCli] = useState<ProbeRecord>(initial);
  const [probing, setProbing] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setErrorState] = useState<SetupError | null>(() => (bootError ? classifySetupError(bootError) : null));
  const [status, setStatus] = useState<string | null>(null);
  const [grade, setGrade] = useState<TrustGrade | null>(null);
  const [commands, setCommands] = useState<{ primary: string; docsUrl: string | null } | null>(null);
  const [copied, setCopied] = useState(false);
  const [mode, setMode] = useState<'menu' | 'key' | 'relay'>('menu');
  const [relayUrl, setRelayUrl] = useState('');
  const [relayKey, setRelayKey] = useState('');
  const [relayFormat, setRelayFormat] = useState<'responses' | 'chat_completions' | 'messages'>('responses');
  // The account choice last pressed: its form or the busy line replaces the choices, so when
  // they come back (Cancel, a refused sign-in) the keyboard goes back to it.
  const lastChoice = useRef<string | null>(null);
  const choices = useRef<HTMLUListElement>(null);
  const choose = (name: string, action: () => void) => {
    lastChoice.current = name;
    action();
  };
  const [authOk, setAuthOk] = useState(initial.cliAuthPresent);
  const [officialKey, setOfficialKey] = useState('');
  const installRef = useRef(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  useEffect(() => {
    if (mode !== 'menu' || busy || !lastChoice.current) return;
    choices.current?.querySelector<HTMLElement>(`[data-setup-choice="${lastChoice.current}"]`)?.focus();
    lastChoice.current = null;
  }, [mode, busy]);

  const showError = useCallback((failure: unknown) => {
    const e = classifySetupError(failure);
    const g = gradeOfError(e);
    if (g) setGrade(g);
    setErrorState(e.silent ? null : e);
    return e;
  }, []);

  const probe = useCallback(
    async (manualPath: string | null): Promise<ProbeRecord | null> => {
      setProbing(true);
      setErrorState(null);
      try {
        const found = probeRecord(await probeCli({ manualPath }));
        if (!live.current) return null;
        setCli(found);
        if (found.cliAuthPresent) setAuthOk(true);
        if (found.found) setStatus(null);
        return found;
      } catch (e) {
        if (live.current) showError(e);
        return null;
      } finally {
        if (live.current) setProbing(false);
      }
    },
    [showError],
  );

  // Without a tool, look once at once: it may have been installed since the shell asked.
  useEffect(() => {
    if (step === 'runtime' && !initial.found) void probe(null);
    cliInstallCommands()
      .then((c) => {
        const r = record(c);
        if (live.current && typeof r.primary === 'string') setCommands({ primary: r.primary, docsUrl: typeof r.docsUrl === 'string' ? r.docsUrl : null });
      })
      .catch(() => {});
    // Once, when the screen appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!isDesktopHost()) return;
    let off: (() => void) | null = null;
    let gone = false;
    void listenEvent('setup://cli-install-progress', (p) => {
      if (!gone) setProgress(p as Progress);
    }).then((o) => (gone ? o() : (off = o)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  const install = async (allowUnverified: boolean) => {
    if (installRef.current) return;
    installRef.current = true;
    setInstalling(true);
    setErrorState(null);
    setProgress({ phase: 'resolving', message: t('setup.detecting'), percent: 0 });
    try {
      const answer = record(await cliInstallLatest({ allowUnverified: allowUnverified ? true : null }));
      if (!live.current) return;
      if (answer.ok === false) {
        showError(typeof answer.message === 'string' && answer.message ? answer.message : t('setup.error'));
        return;
      }
      setGrade(gradeOfInstall(answer.checksumVerified, allowUnverified));
      const found = await probe(typeof answer.path === 'string' ? answer.path : null);
      if (found?.found) setStep('account');
      else if (found) showError({ code: 'cli_missing', message: t('setup.cli.missing') });
    } catch (e) {
      if (!live.current) return;
      const shown = showError(e);
      setProgress((p) => ({ ...(p ?? {}), phase: 'error', message: shown.detail || t(shown.titleKey) }));
    } finally {
      installRef.current = false;
      if (live.current) setInstalling(false);
    }
  };

  const pickBinary = async () => {
    try {
      const chosen = await pickCliBinary();
      if (!chosen) return;
      const settings = record(await settingsGet());
      await settingsSet({ settings: { ...settings, manualCliPath: chosen } });
      const found = await probe(chosen);
      if (found?.found) setStep('account');
      else if (found) showError({ code: 'cli_missing', message: t('setup.cli.missing') });
    } catch (e) {
      showError(e);
    }
  };

  const copyCommand = async () => {
    if (!commands) return;
    try {
      await navigator.clipboard.writeText(commands.primary);
      setCopied(true);
      setTimeout(() => live.current && setCopied(false), 1800);
    } catch {
      showError(t('setup.error'));
    }
  };

  const openDocs = () => openExternalUrl({ url: commands?.docsUrl || fallbackDocsUrl }).catch((e) => showError(e));

  // An account action: on success the account counts as connected and the ready step follows;
  // an action may return a note to show instead of "connected" (a saved relay whose test failed).
  const accountAction = async (run: () => Promise<boolean | string>, next = true) => {
    setBusy(true);
    setErrorState(null);
    try {
      const outcome = await run();
      if (outcome) {
        if (!live.current) return;
        setAuthOk(true);
        setStatus(typeof outcome === 'string' ? outcome : t('setup.account.ok'));
        if (next) setStep('ready');
      }
    } catch (e) {
      if (live.current) showError(e);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const saveKey = () =>
    accountAction(async () => {
      await secretsSet({ officialApiKey: officialKey.trim(), relayBaseUrl: null, relayApiKey: null, defaultModel: null });
      setMode('menu');
      setOfficialKey('');
      return true;
    });

  // A custom relay becomes the provider "relay" and the active route; the ping that follows
  // only reports, it never undoes the save.
  const saveRelay = () =>
    accountAction(async () => {
      const baseUrl = relayUrl.trim();
      const apiKey = relayKey.trim();
      await invokeCommand('providers_upsert', { id: 'relay', model: 'default', baseUrl, name: 'Custom relay', apiKey, apiBackend: relayFormat, setAsDefault: true });
      await invokeCommand('secrets_set', { relayBaseUrl: baseUrl, relayApiKey: apiKey }).catch(() => {});
      let failed: string | null = null;
      try {
        const pinged = await invokeCommand<{ ok: boolean; error?: string | null; message?: string }>('providers_ping', { baseUrl, apiKey });
        if (pinged && pinged.ok === false) failed = pinged.error || pinged.message || t('setup.account.pingFailed');
      } catch {
        // A ping that cannot run counts as connected: the route is saved either way.
      }
      setMode('menu');
      setRelayKey('');
      return failed ?? true;
    });

  // Browser sign-in at the maker's account service, through the page's one account state (so
  // the user menu and Settings › Account show it at once); the agent tool's own sign-in found
  // by a fresh probe afterwards counts too.
  const signInWithBrowser = () =>
    accountAction(async () => {
      let told: string | null = null;
      const ui = { t, toast: (text: string) => void (told = text) };
      if (await accountSignIn(ui, 'oauth')) return true;
      const again = await probe(cli.path ?? null);
      if (again?.cliAuthPresent) return true;
      if (live.current && told) setStatus(told);
      return false;
    });

  // The agent tool is signed in already: adopt its installation.
  const reuseCliSignIn = () =>
    accountAction(async () => {
      const result = (await importDovuCli()) as { ok?: boolean; messages?: unknown } | null;
      if (result?.ok === true) {
        void refreshAccount(true);
        return true;
      }
      if (live.current) setStatus(JSON.stringify(result?.messages ?? result));
      return false;
    });

  const importGateway = () =>
    accountAction(async () => {
      await importDovuGo();
      return true;
    });

  const enter = async () => {
    if (!cli.found) return;
    try {
      const settings = record(await settingsGet());
      await settingsSet({ settings: completionSettings(settings, authOk) });
    } catch {
      // Entering never fails on the record: the workbench opens either way.
    }
    onComplete(agentTool({ ...tool, found: true, path: cli.path, version: cli.version, source: cli.source, cliAuthPresent: cli.cliAuthPresent }));
  };

  const stepIndex = steps.indexOf(step);
  const width = progressWidth(progress?.percent, installing);
  const host = mirrorHost(progress?.mirror);
  const showProgress = installing || progress !== null;
  const chip = shownGrade(grade) ? trustGrades[grade] : null;
  const chipHint = grade === 'mismatch' ? t('cliTrust.hint.mismatch') : chip?.hintKey ? t(chip.hintKey) : '';

  const runtimeCard = (
    <section className="setup-card" aria-labelledby="setup-runtime-title" data-setup-step="runtime">
      <h2 id="setup-runtime-title">{cli.found ? t('setup.cli.found') : t('setup.cli.required')}</h2>
      <p className="setup-card__hint">{cli.found ? t('setup.cli.foundHint', { version: cli.version ?? '—' }) : t('setup.cli.requiredHint')}</p>
      {cli.path ? <p className="setup-card__path">{t('setup.cli.path', { path: cli.path })}</p> : null}
      {chip ? (
        <p className="setup-trust">
          <span
            className={`ext-badge ${chip.severity === 'ok' ? 'ext-badge--ok' : chip.severity === 'error' ? 'ext-badge--fail' : 'ext-badge--warn'}`}
            title={chipHint}
            data-testid="setup-trust"
            data-grade={grade ?? undefined}
          >
            {t(chip.titleKey)}
          </span>
          {chipHint ? <span className="setup-trust__hint">{chipHint}</span> : null}
        </p>
      ) : null}
      {showProgress ? (
        <div className="setup-progress" data-testid="setup-progress" data-phase={progress?.phase ?? ''}>
          <div className="setup-progress__bar" role="progressbar" aria-label={t('setup.installing')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={width}>
            <span style={{ width: `${width}%` }} />
          </div>
          <p className="setup-progress__text">
            <span>{progress?.message || (installing ? t('setup.installing') : t('setup.detecting'))}</span>
            <span>{t('setup.progress', { percent: width })}</span>
          </p>
          {host ? <p className="setup-progress__mirror">{t('setup.mirror', { host })}</p> : null}
        </div>
      ) : null}
      {!cli.found && !installing ? <p className="setup-card__hint">{t('setup.manualHint')}</p> : null}
      <div className="setup-actions">
        {cli.found ? (
          <button type="button" className="button button--primary" onClick={() => setStep('account')}>
            {t('setup.continue')}
          </button>
        ) : (
          <>
            <button type="button" className="button button--primary" onClick={() => void install(false)} disabled={installing || probing}>
              {installing ? <Spinner /> : null}
              {installing ? t('setup.installing') : t('setup.install')}
            </button>
            {error?.offerUnverifiedInstall && !installing ? (
              <button type="button" className="button" onClick={() => void install(true)}>
                {t('setup.installUnverified')}
              </button>
            ) : null}
          </>
        )}
        {!cli.found ? (
          <>
            <button type="button" className="button" onClick={() => void probe(cli.path)} disabled={probing || installing}>
              {probing ? <Spinner /> : null}
              {t('setup.recheck')}
            </button>
            <button type="button" className="button" onClick={() => void pickBinary()} disabled={installing}>
              {t('setup.pickBinary')}
            </button>
            <button type="button" className="button" onClick={() => void copyCommand()} disabled={!commands}>
              {copied ? t('setup.copied') : t('setup.copyCmd')}
            </button>
            <button type="button" className="button" onClick={() => void openDocs()}>
              {t('setup.openDocs')}
            </button>
          </>
        ) : null}
      </div>
      {!cli.found && commands ? (
        <pre className="setup-command">
          <code>{commands.primary}</code>
        </pre>
      ) : null}
    </section>
  );

  const accountCard = (
    <section className="setup-card" aria-labelledby="setup-account-title" data-setup-step="account">
      <h2 id="setup-account-title">{t('setup.account.title')}</h2>
      <p className="setup-card__hint">{t('setup.account.hint')}</p>
      {busy ? (
        <p className="setup-busy" role="status">
          <Spinner /> {t('setup.account.busy')}
          <button
            type="button"
            className="button"
            onClick={() => {
              accountLoginCancel().catch(() => {});
              setBusy(false);
            }}
          >
            {t('setup.account.cancelBusy')}
          </button>
        </p>
      ) : mode === 'relay' ? (
        <form
          className="setup-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (relayUrl.trim() && relayKey.trim()) void saveRelay();
          }}
        >
          <label className="setup-form__field">
            <span>{t('setup.account.baseUrl')}</span>
            <input value={relayUrl} placeholder={t('setup.account.basePh')} autoComplete="off" onChange={(e) => setRelayUrl(e.target.value)} autoFocus />
          </label>
          <label className="setup-form__field">
            <span>{t('setup.account.relayKeyPh')}</span>
            <input type="password" value={relayKey} placeholder={t('setup.account.relayKeyPh')} autoComplete="off" onChange={(e) => setRelayKey(e.target.value)} />
          </label>
          <label className="setup-form__field">
            <span>{t('setup.account.protocol')}</span>
            <select value={relayFormat} onChange={(e) => setRelayFormat(e.target.value as typeof relayFormat)}>
              <option value="responses">{t('settings.account.providers.format.responses')}</option>
              <option value="chat_completions">{t('settings.account.providers.format.chat')}</option>
              <option value="messages">{t('settings.account.providers.format.messages')}</option>
            </select>
          </label>
          <div className="setup-actions">
            <button type="button" className="button" onClick={() => setMode('menu')}>
              {t('common.cancel')}
            </button>
            <button type="submit" className="button button--primary" disabled={busy || !relayUrl.trim() || !relayKey.trim()}>
              {t('setup.account.saveRelay')}
            </button>
          </div>
        </form>
      ) : mode === 'key' ? (
        <form
          className="setup-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (officialKey.trim()) void saveKey();
          }}
        >
          <label className="setup-form__field">
            <span>{t('setup.account.key')}</span>
            <input type="password" value={officialKey} placeholder={t('setup.account.keyPh')} autoComplete="off" onChange={(e) => setOfficialKey(e.target.value)} autoFocus />
          </label>
          <div className="setup-actions">
            <button type="button" className="button" onClick={() => setMode('menu')}>
              {t('common.cancel')}
            </button>
            <button type="submit" className="button button--primary" disabled={busy || !officialKey.trim()}>
              {t('setup.account.saveKey')}
            </button>
          </div>
        </form>
      ) : (
        <ul className="setup-options" ref={choices} aria-label={t('setup.account.title')}>
          {cli.cliAuthPresent ? (
            <li className="setup-option is-recommended">
              <button type="button" className="setup-option__button" data-setup-choice="cli" onClick={() => choose('cli', () => void reuseCliSignIn())}>
                <strong>{t('setup.reuseCliAuthTitle')}</strong>
                <span>{t('setup.reuseCliAuthDesc')}</span>
              </button>
            </li>
          ) : null}
          <li className="setup-option">
            <button type="button" className="setup-option__button" data-setup-choice="oauth" onClick={() => choose('oauth', () => void signInWithBrowser())}>
              <strong>{t('setup.account.oauth')}</strong>
              <span>{t('setup.account.oauthHint')}</span>
            </button>
          </li>
          <li className="setup-option">
            <button type="button" className="setup-option__button" data-setup-choice="key" onClick={() => choose('key', () => setMode('key'))}>
              <strong>{t('setup.account.key')}</strong>
              <span>{t('setup.account.keyHint')}</span>
            </button>
          </li>
          <li className="setup-option">
            <button type="button" className="setup-option__button" data-setup-choice="relay" onClick={() => choose('relay', () => setMode('relay'))}>
              <strong>{t('setup.account.relay')}</strong>
              <span>{t('setup.account.relayHint')}</span>
            </button>
          </li>
          <li className="setup-option">
            <button type="button" className="setup-option__button" data-setup-choice="gateway" onClick={() => choose('gateway', () => void importGateway())}>
              <strong>{t('setup.account.importGo')}</strong>
              <span>{t('onboarding.importGoHint')}</span>
            </button>
          </li>
        </ul>
      )}
      <div className="setup-actions setup-actions--footer">
        <button type="button" className="button" disabled={busy} onClick={() => setStep('ready')}>
          {t('setup.account.skip')}
        </button>
        {authOk || mode === 'menu' ? (
          <button type="button" className="button button--primary" disabled={busy} onClick={() => cli.found && setStep('ready')}>
            {t('setup.continue')}
          </button>
        ) : null}
      </div>
    </section>
  );

  const readyCard = (
    <section className="setup-card" aria-labelledby="setup-ready-title" data-setup-step="ready">
      <h2 id="setup-ready-title">{t('setup.ready.title')}</h2>
      {!authOk ? <p className="setup-card__hint">{t('setup.ready.authSoftNote')}</p> : null}
      <ul className="setup-checks">
        <li data-setup-check="cli" className={cli.found ? 'is-ok' : 'is-fail'}>
          <span>{cli.found ? t('setup.ready.cliOk') : t('setup.cli.missing')}</span>
          {cli.found && cli.version ? <span className="setup-checks__meta">{cli.version.trim()}</span> : null}
        </li>
        <li data-setup-check="auth" className={authOk ? 'is-ok' : 'is-soft'}>
          <span>{authOk ? t('setup.ready.authOk') : t('setup.ready.authSkip')}</span>
        </li>
      </ul>
      <div className="setup-actions">
        <button type="button" className="button button--primary" disabled={!cli.found} onClick={() => void enter()} autoFocus>
          {t('setup.ready.enter')}
        </button>
      </div>
    </section>
  );

  return (
    <main
      className={`setup-gate setup-wizard${customFrame ? ' setup-gate--custom-chrome' : ''}`}
      data-platform={platform}
      data-testid="setup-wizard"
      data-step={step}
      aria-labelledby="setup-title"
    >
      <div className="setup-gate__drag drag-region" aria-hidden="true" />
      <div className="setup-wizard__column">
        <header className="setup-hero">
          <div className={`setup-logo ${installing || probing ? 'is-spinning' : 'is-pulsing'}`} aria-hidden="true">
            <ProductMark />
          </div>
          <h1 id="setup-title">{t('setup.title')}</h1>
        </header>
        <ol className="setup-steps" aria-label={t('setup.steps')}>
          {steps.map((s, i) => (
            <li key={s} className={i === stepIndex ? 'is-active' : i < stepIndex ? 'is-done' : ''} aria-current={i === stepIndex ? 'step' : undefined}>
              <span className="setup-steps__dot" aria-hidden="true">
                {i + 1}
              </span>
              {t(`setup.step.${s}`)}
            </li>
          ))}
        </ol>
        {step === 'runtime' ? runtimeCard : step === 'account' ? accountCard : readyCard}
        {error ? (
          <div role="alert" className={`setup-error${error.tone === 'warn' ? ' setup-error--warn' : ''}`} data-setup-error-kind={error.kind}>
            <strong>{t(error.titleKey)}</strong>
            {error.detail ? <p className="setup-error__detail">{error.detail}</p> : null}
            {error.hintKey ? <p className="setup-error__hint">{t(error.hintKey)}</p> : null}
          </div>
        ) : status ? (
          <p className="setup-status" role="status">
            {status}
          </p>
        ) : null}
      </div>
    </main>
  );
}
