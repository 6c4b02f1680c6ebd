// Settings › Account › Official account: sign-in to the maker's account service in the
// browser, the plan usage, the activity heatmap and recent sessions, saved accounts (save,
// switch, remove) and the import of a chat transcript from a file.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { hasHost } from '../client/host';
import { invokeCommand } from '../ipc';
import { useSettingsModel } from './kit';
import './officialAccount.css';
import {
  accountName,
  heatmapLevels,
  initials,
  usageShares,
  type AccountStatus,
  type SavedAccount,
} from './officialAccount';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface LoginResult {
  ok: boolean;
  message: string;
  deviceUrl?: string | null;
  deviceCode?: string | null;
  timedOut: boolean;
}

export default function OfficialAccountTab() {
  const { t, toast, confirm } = useSettingsModel();
  const desktop = hasHost();
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [profiles, setProfiles] = useState<SavedAccount[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [metric, setMetric] = useState<'requests' | 'tokens'>('requests');
  const [day, setDay] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const reload = useCallback(
    async (refreshBilling: boolean) => {
      if (!desktop) return;
      try {
        const [next, listed] = await Promise.all([
          invokeCommand<AccountStatus>('account_status', { refreshBilling }),
          invokeCommand<{ profiles: SavedAccount[]; activeId: string | null }>('accounts_list'),
        ]);
        if (!live.current) return;
        setStatus(next);
        setProfiles(listed.profiles);
        setActiveId(listed.activeId);
      } catch (e) {
        if (live.current) setHint(errorText(e));
      }
    },
    [desktop],
  );
  useEffect(() => {
    void reload(false).then(() => reload(true));
  }, [reload]);

  const run = async <T,>(what: string, work: () => Promise<T>): Promise<T | null> => {
    setBusy(what);
    try {
      return await work();
    } catch (e) {
      if (live.current) toast(errorText(e), 4000);
      return null;
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const signIn = () =>
    void run('login', async () => {
      setHint(null);
      const result = await invokeCommand<LoginResult>('account_login', { method: 'oauth' });
      if (!live.current) return;
      setHint(result.ok ? null : result.message);
      if (result.ok) toast(result.message, 4000);
      await reload(true);
    });
  const cancel = () => void invokeCommand('account_login_cancel').catch(() => {});
  const signOut = () =>
    void run('logout', async () => {
      await invokeCommand('account_logout');
      await reload(false);
    });
  const save = () =>
    void run('save', async () => {
      await invokeCommand('account_save_current', {});
      toast(t('settings.account.official.saved'));
      await reload(false);
    });
  const switchTo = (profile: SavedAccount) =>
    void run(`switch:${profile.id}`, async () => {
      await invokeCommand('account_switch', { id: profile.id });
      toast(t('settings.account.official.switched', { name: profile.label }));
      await reload(true);
    });
  const remove = (profile: SavedAccount) =>
    confirm({
      title: t('settings.account.official.remove'),
      message: t('settings.account.official.removeBody', { name: profile.label }),
      confirmLabel: t('settings.account.official.remove'),
      danger: true,
      onConfirm: () => {
        void run(`remove:${profile.id}`, async () => {
          await invokeCommand('account_remove', { id: profile.id });
          await reload(false);
        });
      },
    });
  const importFile = () =>
    void run('import', async () => {
      const meta = await invokeCommand<{ id: string; title: string } | null>('session_import_transcript_file', {});
      if (!meta) return;
      toast(t('settings.account.official.imported', { title: meta.title }), 4000);
      window.location.hash = `#/workbench?session=${encodeURIComponent(meta.id)}`;
    });
  const openPage = (command: 'account_open_usage' | 'account_open_subscribe') =>
    void invokeCommand(command).catch((e) => toast(errorText(e), 4000));

  const heatmap = status?.heatmap ?? [];
  const levels = useMemo(() => heatmapLevels(heatmap.map((d) => (metric === 'tokens' ? d.tokens : d.requests))), [heatmap, metric]);
  const calls = (status?.callLogs ?? []).filter((c) => !day || (c.startedAt ?? '').startsWith(day)).slice(0, 12);

  if (!desktop)
    return (
      <div className="settings-card settings-later" role="note">
        <h3 className="settings-card__title">{t('settings.tab.account.official')}</h3>
        <p className="settings-note settings-note--muted">{t('settings.desktopOnly')}</p>
      </div>
    );

  const profile = status?.profile;
  const name = accountName(profile);
  const signedIn = profile?.signedIn === true;
  const shares = usageShares(status?.billing);
  const plan = status?.billing?.subscriptionTier || (status?.channel === 'official_key' ? 'API Key' : 'Pelmor');
  // Sunday-started weeks: the first column is padded to the weekday of the oldest day.
  const firstWeekday = heatmap.length ? new Date(`${heatmap[0].date}T00:00:00Z`).getUTCDay() : 0;

  return (
    <div className="official-account" data-testid="official-account-tab">
      <p className="settings-note settings-note--muted">{t('settings.account.official.hint')}</p>
      <section className="settings-card official-account__card" aria-labelledby="official-account-title">
        <div className="official-account__header">
          <span className="official-account__avatar" aria-hidden="true">
            {initials(name)}
          </span>
          <div>
            <h3 id="official-account-title" className="settings-card__title official-account__name">
              {signedIn ? name ?? t('settings.account.official.local') : t('settings.account.official.notSignedIn')}
            </h3>
            {signedIn && profile?.expired ? <span className="settings-note settings-note--warn">{t('settings.account.official.expired')}</span> : null}
          </div>
        </div>
        {signedIn ? (
          <div className="official-account__usage">
            <div className="official-account__plan">
              <strong>{plan}</strong>
              {shares ? <span>{t('settings.account.official.remaining', { percent: Math.round(shares.remaining) })}</span> : null}
            </div>
            {shares ? (
              <div
                className="official-account__bar"
                role="meter"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={Math.round(shares.used)}
                aria-label={t('settings.account.official.used', { percent: Math.round(shares.used) })}
              >
                <span style={{ width: `${shares.used}%` }} />
              </div>
            ) : (
              <p className="settings-note settings-note--muted">{status?.billing?.message ?? t('settings.account.official.noUsage')}</p>
            )}
            {status?.billing?.resetsAt ? (
              <p className="settings-note settings-note--muted">
                {t('settings.account.official.resets', { date: status.billing.resetsAt.slice(0, 10) })}
              </p>
            ) : null}
          </div>
        ) : null}
        <div className="settings-actions official-account__actions">
          {signedIn ? (
            <>
              <button type="button" className="button" disabled={busy !== null} onClick={() => void run('refresh', () => reload(true))}>
                {busy === 'refresh' ? t('settings.account.official.refreshing') : t('settings.account.official.refresh')}
              </button>
              <button type="button" className="button" disabled={busy !== null} onClick={signOut}>
                {t('settings.account.official.signOut')}
              </button>
            </>
          ) : (
            <>
              <button type="button" className="button button--primary" disabled={busy !== null} onClick={signIn}>
                {busy === 'login' ? t('settings.account.official.waiting') : t('settings.account.official.signIn')}
              </button>
              {busy === 'login' ? (
                <button type="button" className="button" onClick={cancel}>
                  {t('common.cancel')}
                </button>
              ) : null}
            </>
          )}
          <button type="button" className="button" onClick={() => openPage('account_open_usage')}>
            {t('settings.account.official.openUsage')}
          </button>
          <button type="button" className="button" onClick={() => openPage('account_open_subscribe')}>
            {t('settings.account.official.manage')}
          </button>
          <button type="button" className="button" disabled={busy !== null} onClick={importFile}>
            {t('settings.account.official.chooseFile')}
          </button>
        </div>
        {hint ? (
          <p className="settings-note settings-note--warn" role="status">
            {hint}
          </p>
        ) : null}
      </section>

      <section className="settings-card" aria-labelledby="official-accounts-title">
        <h3 id="official-accounts-title" className="settings-card__title">
          {t('settings.account.official.accounts')}
        </h3>
        <p className="settings-note settings-note--muted">{t('settings.account.official.accountsHint')}</p>
        <ul className="official-account__profiles">
          {profiles.map((p) => (
            <li key={p.id} className="official-account__profile">
              <span>
                <strong>{p.label}</strong> {p.email && p.email !== p.label ? <span className="settings-note--muted">{p.email}</span> : null}
              </span>
              {p.id === activeId ? (
                <span className="providers__active">{t('settings.account.providers.active')}</span>
              ) : (
                <button type="button" className="button" disabled={busy !== null} onClick={() => switchTo(p)} aria-label={t('settings.account.official.switchNamed', { name: p.label })}>
                  {t('settings.account.official.switch')}
                </button>
              )}
              <button type="button" className="button" disabled={busy !== null} onClick={() => remove(p)} aria-label={t('settings.account.official.removeNamed', { name: p.label })}>
                {t('settings.account.official.remove')}
              </button>
            </li>
          ))}
        </ul>
        <div className="settings-actions official-account__actions">
          <button type="button" className="button" disabled={busy !== null || !signedIn} onClick={save}>
            {t('settings.account.official.saveCurrent')}
          </button>
        </div>
      </section>

      <section className="settings-card" aria-labelledby="official-activity-title">
        <h3 id="official-activity-title" className="settings-card__title">
          {t('settings.account.official.activity')}
        </h3>
        <div className="settings-actions official-account__actions" role="group" aria-label={t('settings.account.official.metric')}>
          {(['requests', 'tokens'] as const).map((m) => (
            <button key={m} type="button" className="button" aria-pressed={metric === m} onClick={() => setMetric(m)}>
              {t(`settings.account.official.metric.${m}`)}
            </button>
          ))}
        </div>
        <div className="official-account__heatmap" role="group" aria-label={t('settings.account.official.activity')} style={{ gridTemplateRows: 'repeat(7, 10px)' }}>
          {Array.from({ length: firstWeekday }, (_, i) => (
            <span key={`pad-${i}`} className="official-account__cell is-pad" aria-hidden="true" />
          ))}
          {heatmap.map((d, i) => (
            <button
              key={d.date}
              type="button"
              className={`official-account__cell level-${levels[i]}${day === d.date ? ' is-selected' : ''}`}
              title={`${d.date} · ${metric === 'tokens' ? d.tokens : d.requests}`}
              aria-label={t('settings.account.official.dayLabel', { date: d.date, count: metric === 'tokens' ? d.tokens : d.requests })}
              onClick={() => setDay(day === d.date ? null : d.date)}
              tabIndex={day === d.date || (!day && i === heatmap.length - 1) ? 0 : -1}
            />
          ))}
        </div>
        <h4 className="official-account__subtitle">
          {t('settings.account.official.recent')}
          {day ? (
            <>
              {' '}
              · {t('settings.account.official.daySessions', { date: day, count: calls.length })}{' '}
              <button type="button" className="button" onClick={() => setDay(null)}>
                {t('settings.account.official.showAll')}
              </button>
            </>
          ) : null}
        </h4>
        {calls.length ? (
          <ul className="official-account__calls">
            {calls.map((c) => (
              <li key={c.id}>
                <strong>{c.title}</strong>
                <span className="settings-note--muted">
                  {[c.model, c.startedAt?.slice(0, 16).replace('T', ' '), t('settings.account.official.turns', { count: c.turns })].filter(Boolean).join(' · ')}
                </span>
              </li>
            ))}
          </ul>
        ) : (
          <p className="settings-note settings-note--muted">{t('settings.account.official.noSessions')}</p>
        )}
      </section>
    </div>
  );
}
