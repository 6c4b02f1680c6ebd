// General › Permissions: the default permission policy of new turns and the agent tool's
// --permission-mode it maps onto, the sandbox profile of the agent process, the automatic
// time-outs of unanswered requests, and the agent tool's compact permission rules (allow /
// ask / deny in the agent home's config.toml) with a simulator that previews which rule would
// decide a call.
import { useEffect, useState } from 'react';
import { invokeCommand } from '../ipc';
import { hasHost } from '../client/host';
import { composerPrefsResolve, sessionSetPolicy } from '../generated/commands';
import { getWorkspace } from '../chat/seam/live';
import { policyAppliedEvent } from '../chat/composer/prefs';
import { Card, Note, Row, Select, usePref, useRecord, useSettingsModel } from './kit';
import { isMissingCommand, versionAtLeast } from './model';
import {
  effectiveSandbox,
  explicitSandbox,
  isPolicy,
  modeIds,
  modeOfPolicy,
  platformOf,
  policyIds,
  policyIsOneToOne,
  policyOfMode,
  sandboxIds,
  sandboxMinVersion,
  sandboxWarning,
  timeoutOptions,
  type ModeId,
  type PolicyId,
  type SandboxId,
} from './permissionsPolicy';
import { decide, matchSummary, ruleLists, ruleProblem, shownRules, withRule, withoutRule, type RuleAction, type RuleLists } from './permissionRules';

type Load = { kind: 'loading' } | { kind: 'ok'; lists: RuleLists; path: string } | { kind: 'unavailable'; reason: string };

const samples: [string, string][] = [
  ['git status', 'Bash(git status)'],
  ['rm', 'Bash(rm -rf /tmp/x)'],
  ['edit', 'Edit(src/app.ts)'],
];

const policyLabelKey: Record<PolicyId, string> = {
  ask: 'ask',
  accept_edits: 'acceptEdits',
  allow_for_session: 'allowForSession',
  auto: 'auto',
  dont_ask: 'dontAsk',
  always_approve: 'alwaysApprove',
};

export function PermissionsTab() {
  const { t } = useSettingsModel();
  return (
    <>
      <Card title={t('settings.permissions.title')}>
        <PolicyRows />
        <SandboxRow />
        <TimeoutRow name="permissionTimeout" prefKey="pelmor.permissionTimeoutSec" />
        <TimeoutRow name="askUserTimeout" prefKey="pelmor.askUserTimeoutSec" />
      </Card>
      <Note tone="muted">{t('settings.permissionRules.intro')}</Note>
      <Card>
        <Row name="permissionRules" stacked>
          {() => <RulesEditor />}
        </Row>
      </Card>
    </>
  );
}

// The policy of new turns for the current project and chat, as the composer resolves it, and
// the agent tool's mode it maps onto.
function PolicyRows() {
  const { t, toast, confirm } = useSettingsModel();
  const [policy, setPolicy] = useState<PolicyId>('ask');
  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    const ws = getWorkspace();
    composerPrefsResolve({ projectId: ws.currentProjectId ?? null, sessionId: ws.viewedSessionId ?? null })
      .then((r) => {
        const v = (r ?? {}) as Record<string, unknown>;
        if (live && isPolicy(v.permissionPolicy)) setPolicy(v.permissionPolicy);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const apply = (next: PolicyId) => {
    if (!hasHost()) {
      setPolicy(next);
      return;
    }
    const ws = getWorkspace();
    void sessionSetPolicy({ policy: next, projectId: ws.currentProjectId ?? null, sessionId: ws.viewedSessionId ?? null })
      .then(() => {
        setPolicy(next);
        window.dispatchEvent(new CustomEvent(policyAppliedEvent, { detail: next }));
      })
      .catch((e: unknown) => toast(e instanceof Error ? e.message : String(e), 4000));
  };
  const pick = (next: string) => {
    if (!isPolicy(next) || next === policy) return;
    if (next !== 'always_approve') return apply(next);
    confirm({
      title: t('chat.composer.policy.alwaysApprove'),
      message: t('chat.composer.fullAccess.first'),
      confirmLabel: t('common.confirm'),
      danger: true,
      onConfirm: () =>
        confirm({
          title: t('chat.composer.policy.alwaysApprove'),
          message: t('chat.composer.fullAccess.second'),
          confirmLabel: t('settings.permissions.full'),
          danger: true,
          onConfirm: () => apply(next),
        }),
    });
  };
  const mode = modeOfPolicy(policy);
  return (
    <>
      <Row
        name="defaultPolicy"
        hint={
          <span data-testid="permission-mode-line">
            {t('settings.permissions.modeLine', { mode })}
            {policyIsOneToOne(policy) ? '' : ` ${t('settings.permissions.hostOnlyTier')}`}
          </span>
        }
      >
        {(id) => (
          <Select
            value={policy}
            labelledBy={id}
            testId="default-policy"
            options={policyIds.map((p) => [p, t(`chat.composer.policy.${policyLabelKey[p]}`)])}
            onChange={pick}
          />
        )}
      </Row>
      <Row name="permissionMode" hint={t('settings.permissions.spawnHint', { mode })}>
        {(id) => (
          <Select
            value={mode}
            labelledBy={id}
            options={modeIds.map((m) => [m, t(`settings.permissions.mode.${m}`)])}
            onChange={(v) => {
              // Plan mode is chosen in the composer, not here.
              if (v !== 'plan' && (modeIds as readonly string[]).includes(v)) pick(policyOfMode(v as ModeId));
            }}
          />
        )}
      </Row>
    </>
  );
}

// Text keys hold no "-".
const textKeyOf = (id: SandboxId) => (id === 'read-only' ? 'readOnly' : id);

function SandboxRow() {
  const { t, tool, confirm } = useSettingsModel();
  const [stored, setStored] = useRecord<string | null>('sandboxProfile', null);
  const profile = effectiveSandbox(stored);
  const warning = sandboxWarning(profile, tool.found, versionAtLeast(tool.version, sandboxMinVersion), platformOf(navigator.userAgent));
  const choose = (next: string) => {
    const id = explicitSandbox(next);
    if (!id || id === profile) return;
    // The settings model shows the change at once and goes back to the saved profile (with
    // a toast) when the save fails.
    const save = () => void setStored(id);
    if (id === 'off' || id === 'devbox')
      confirm({
        title: t('settings.permissions.sandboxConfirmTitle'),
        message: t(`settings.permissions.sandboxConfirm.${id}`),
        confirmLabel: t('common.confirm'),
        danger: true,
        onConfirm: save,
      });
    else save();
  };
  return (
    <Row name="sandboxProfile" stacked>
      {(id) => (
        <div className="settings-stack">
          <Select
            value={profile}
            labelledBy={id}
            testId="sandbox-profile"
            options={sandboxIds.map((p: SandboxId) => [p, t(`settings.permissions.sandbox.${textKeyOf(p)}`)])}
            onChange={choose}
          />
          <Note tone="muted">{t(`settings.permissions.sandboxHelp.${textKeyOf(profile)}`)}</Note>
          {profile === 'workspace' ? <Note tone="muted">{t('settings.permissions.sandboxTip')}</Note> : null}
          {warning ? <Note tone="warn">{t(`settings.permissions.sandboxWarn.${warning}`)}</Note> : null}
        </div>
      )}
    </Row>
  );
}

function TimeoutRow({ name, prefKey }: { name: string; prefKey: string }) {
  const { t } = useSettingsModel();
  const [seconds, setSeconds] = usePref<number>(prefKey);
  const label = (s: number) => ({ 0: t('settings.permissions.timeout.off'), 30: t('settings.permissions.timeout.30'), 60: t('settings.permissions.timeout.60'), 120: t('settings.permissions.timeout.120'), 300: t('settings.permissions.timeout.300') })[s] ?? `${s}s`;
  return (
    <Row name={name}>
      {(id) => (
        <Select
          value={String(seconds)}
          labelledBy={id}
          options={timeoutOptions(seconds).map((s) => [String(s), label(s)])}
          onChange={(v) => setSeconds(Number(v))}
        />
      )}
    </Row>
  );
}

function RulesEditor() {
  const { t, toast, confirm } = useSettingsModel();
  const [load, setLoad] = useState<Load>({ kind: 'loading' });
  const [filter, setFilter] = useState('');
  const [action, setAction] = useState<RuleAction>('allow');
  const [pattern, setPattern] = useState('');
  const [saving, setSaving] = useState(false);
  const [call, setCall] = useState('Bash(git status)');
  const [copied, setCopied] = useState(false);

  const reload = () => {
    if (!hasHost()) {
      setLoad({ kind: 'unavailable', reason: t('settings.desktopOnly') });
      return Promise.resolve();
    }
    return invokeCommand<Record<string, unknown>>('permission_rules_get', {}).then(
      (v) => setLoad({ kind: 'ok', lists: ruleLists(v), path: String(v.configPath ?? '') }),
      (e: unknown) => {
        const message = e instanceof Error ? e.message : String(e);
        if (isMissingCommand(e)) setLoad({ kind: 'unavailable', reason: t('settings.missingHost') });
        else {
          setLoad({ kind: 'unavailable', reason: message });
          toast(message, 3200);
        }
      },
    );
  };
  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (load.kind === 'loading') return <Note tone="muted">{t('settings.permissionRules.loading')}</Note>;
  if (load.kind === 'unavailable') return <Note tone="warn">{load.reason}</Note>;
  const lists = load.lists;

  const save = (next: RuleLists) => {
    setSaving(true);
    return invokeCommand<Record<string, unknown>>('permission_rules_set', { allow: next.allow, deny: next.deny, ask: next.ask })
      .then((v) => {
        setLoad({ kind: 'ok', lists: ruleLists(v), path: String(v.configPath ?? load.path) });
        return true;
      })
      .catch((e: unknown) => {
        toast(e instanceof Error && e.message ? e.message : t('settings.permissionRules.saveFailed'), 3200);
        // What the page shows is what the file holds.
        void reload();
        return false;
      })
      .finally(() => setSaving(false));
  };

  const problem = ruleProblem(pattern);
  const add = () => {
    if (problem || saving) return;
    void save(withRule(lists, action, pattern)).then((ok) => ok && setPattern(''));
  };
  const actionLabel = (a: RuleAction) => t(`settings.permissionRules.action.${a}`);
  const shown = shownRules(lists, filter);
  const total = lists.allow.length + lists.ask.length + lists.deny.length;
  const verdict = call.trim() ? decide(lists, call) : null;

  return (
    <div className="settings-stack">
      <Note tone="muted">{t('settings.permissionRules.config', { path: load.path })}</Note>
      <div className="settings-inline" aria-live="polite">
        {(['deny', 'ask', 'allow'] as const).map((a) => (
          <span key={a} className="badge">
            {actionLabel(a)} · {lists[a].length}
          </span>
        ))}
      </div>
      {total > 0 ? (
        <div className="settings-inline">
          <input
            className="settings-input settings-grow"
            type="search"
            aria-label={t('settings.permissionRules.filter')}
            placeholder={t('settings.permissionRules.filter')}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          {filter ? (
            <button type="button" className="button" onClick={() => setFilter('')}>
              {t('settings.permissionRules.clearFilter')}
            </button>
          ) : null}
        </div>
      ) : null}
      {total === 0 ? (
        <Note tone="muted">
          {t('settings.permissionRules.empty')} {t('settings.permissionRules.emptyHint')}
        </Note>
      ) : shown.length === 0 ? (
        <Note tone="muted">{t('settings.permissionRules.noMatch')}</Note>
      ) : (
        <ul className="settings-list" aria-label={t('settings.row.general.permissionRules.label')}>
          {shown.map(({ action: a, rule }) => (
            <li key={`${a}:${rule}`} className="settings-inline settings-between">
              <span className="settings-inline">
                <span className="badge">{actionLabel(a)}</span>
                <code className="settings-code">{rule}</code>
              </span>
              <button
                type="button"
                className="button"
                disabled={saving}
                aria-label={t('settings.permissionRules.removeNamed', { action: actionLabel(a), rule })}
                onClick={() =>
                  confirm({
                    title: t('settings.permissionRules.removeTitle'),
                    message: t('settings.permissionRules.removeMessage', { action: actionLabel(a), rule }),
                    confirmLabel: t('settings.permissionRules.remove'),
                    danger: true,
                    onConfirm: () => void save(withoutRule(lists, a, rule)),
                  })
                }
              >
                {t('settings.permissionRules.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="settings-inline">
        <span id="permission-rule-action" className="settings-visually-hidden">
          {t('settings.permissionRules.actionLabel')}
        </span>
        <Select
          value={action}
          labelledBy="permission-rule-action"
          options={(['deny', 'ask', 'allow'] as const).map((a) => [a, actionLabel(a)])}
          onChange={(v) => setAction(v as RuleAction)}
        />
        <input
          className="settings-input settings-grow"
          aria-label={t('settings.permissionRules.pattern')}
          placeholder={t('settings.permissionRules.patternPlaceholder')}
          value={pattern}
          aria-invalid={pattern.trim() !== '' && problem !== null}
          onChange={(e) => setPattern(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
        />
        <button type="button" className="button button--primary" disabled={problem !== null || saving} onClick={add}>
          {saving ? t('settings.permissionRules.saving') : t('settings.permissionRules.add')}
        </button>
      </div>
      {pattern.trim() !== '' && problem ? <Note tone="warn">{t(`settings.permissionRules.problem.${problem}`)}</Note> : null}

      <strong>{t('settings.permissionRules.simTitle')}</strong>
      <Note tone="muted">{t('settings.permissionRules.simHint')}</Note>
      <div className="settings-inline">
        {samples.map(([label, sample]) => (
          <button key={label} type="button" className={`settings-chip ${call === sample ? 'settings-chip--on' : ''}`} aria-pressed={call === sample} onClick={() => setCall(sample)}>
            {label}
          </button>
        ))}
      </div>
      <input
        className="settings-input"
        aria-label={t('settings.permissionRules.simCall')}
        placeholder={t('settings.permissionRules.simPlaceholder')}
        value={call}
        onChange={(e) => setCall(e.target.value)}
      />
      {verdict ? (
        <div className="settings-stack" role="status" aria-live="polite" data-testid="permission-verdict">
          <strong>{t(`settings.permissionRules.verdict.${verdict.decision}`)}</strong>
          {verdict.rule ? <Note tone="muted">{t('settings.permissionRules.matched', { rule: verdict.rule })}</Note> : null}
          <Note tone="muted">{t(`settings.permissionRules.honesty.${verdict.decision}`)}</Note>
          <div className="settings-actions">
            <button
              type="button"
              className="button"
              onClick={() =>
                navigator.clipboard
                  ?.writeText(matchSummary(call, verdict))
                  .then(() => {
                    setCopied(true);
                    setTimeout(() => setCopied(false), 1600);
                  })
                  .catch(() => {})
              }
            >
              {copied ? t('settings.copied') : t('settings.permissionRules.copySummary')}
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
