// Settings › Account › Official account: sign-in to the maker's account service in the
// browser, the plan usage, the activity heatmap and recent sessions, saved accounts (save,
// switch, remove) and the import of a chat transcript from a file.
import { useEffect, useMemo, useState } from 'react';
import {
  addAccount,
  cancelSignIn,
  importChatFromFile,
  openAccountPage,
  refreshAccount,
  removeAccount,
  saveCurrentAccount,
  signIn,
  signOut,
  submitVerificationCode,
  switchAccount,
  useAccount,
  type AccountUi,
} from '../account/store';
import { displayName, initialsOf, planLabel, remainingPercent, resetLabel, usageLevel, usedPercent, type SavedAccount } from '../account/usage';
import { Modal } from '../app/ui';
import { hasHost } from '../client/host';
import { useSettingsModel } from './kit';
import './officialAccount.css';
import { heatmapLevels } from './officialAccount';

export default function OfficialAccountTab() {
  const { t, toast, confirm } = useSettingsModel();
  const desktop = hasHost();
  const account = useAccount();
  const { status, profiles, activeId, hint } = account;
  const [refreshing, setRefreshing] = useState(false);
  const [metric, setMetric] = useState<'requests' | 'tokens'>('requests');
  const [day, setDay] = useState<string | null>(null);
  const [accountsOpen, setAccountsOpen] = useState(false);
  const [pasteOpen, setPasteOpen] = useState(false);
  const [code, setCode] = useState('');
  const ui: AccountUi = { t, toast };
  const busy = account.busy;
  const signingIn = busy === 'login';

  useEffect(() => {
    if (desktop) void refreshAccount(true);
  }, [desktop]);
  // The paste field belongs to one sign-in.
  useEffect(() => {
    if (!signingIn) {
      setPasteOpen(false);
      setCode('');
    }
  }, [signingIn]);

  const submitCode = async () => {
    const text = code.trim();
    if (!text) return;
    if (await submitVerificationCode(ui, text)) setCode('');
  };
  const remove = (profile: SavedAccount) =>
    confirm({
      title: t('settings.account.official.remove'),
      message: t('settings.account.official.removeBody', { name: profile.label }),
      confirmLabel: t('settings.account.official.remove'),
      danger: true,
      onConfirm: () => void removeAccount(ui, profile),
    });
  const importFile = async () => {
    const meta = await importChatFromFile(ui);
    if (!meta) return;
    toast(t('settings.account.official.imported', { title: meta.title }), 4000);
    window.location.hash = `#/workbench?session=${encodeURIComponent(meta.id)}`;
  };
  const refreshQuota = async () => {
    setRefreshing(true);
    try {
      await refreshAccount(true);
    } finally {
      setRefreshing(false);
    }
  };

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
  const signedIn = profile?.signedIn === true;
  const used = usedPercent(status?.billing);
  const remaining = remainingPercent(status?.billing);
  const reset = resetLabel(status?.billing?.resetsAt);
  const products = (status?.billing?.products ?? []).filter((p) => (p.usedPercent ?? 0) > 0 || p.productId === 1 || p.productId === 2);
  const switchLabel = profiles.length ? t('settings.account.official.switchAccountCount', { count: profiles.length }) : t('settings.account.official.switchAccount');
  // Sunday-started weeks: the first column is padded to the weekday of the oldest day.
  const firstWeekday = heatmap.length ? new Date(`${heatmap[0].date}T00:00:00Z`).getUTCDay() : 0;

  return (
    <div className="official-account" data-testid="official-account-tab">
      <p className="settings-note settings-note--muted">{t('settings.account.official.hint')}</p>
      <section className="settings-card official-account__card" aria-labelledby="official-account-title">
        <div className="official-account__header">
          <span className="official-account__avatar" aria-hidden="true">
            {initialsOf(profile)}
          </span>
          <div>
            <h3 id="official-account-title" className="settings-card__title official-account__name">
              {signedIn ? displayName(profile, t) : t('settings.account.official.notSignedIn')}
            </h3>
            {signedIn && profile?.expired ? <span className="settings-note settings-note--warn">{t('settings.account.official.expired')}</span> : null}
          </div>
        </div>
        {signedIn ? (
          <div className="official-account__usage">
            <div className="official-account__plan">
              <strong>{planLabel(status?.billing, status?.channel)}</strong>
              {remaining != null ? <span>{t('settings.account.official.remaining', { percent: Math.round(remaining) })}</span> : null}
            </div>
            {used != null ? (
              <div
                className={`official-account__bar ${usageLevel(used)}`}
                role="meter"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={Math.round(Math.min(100, used))}
                aria-label={t('settings.account.official.used', { percent: Math.round(used) })}
              >
                <span style={{ width: `${Math.min(100, used)}%` }} />
              </div>
            ) : (
              <p className="settings-note settings-note--muted">{status?.billing?.message ?? t('settings.account.official.noUsage')}</p>
            )}
            {reset ? <p className="settings-note settings-note--muted">{t('settings.account.official.resets', { date: reset })}</p> : null}
            {products.length ? (
              <ul className="official-account__products">
                {products.map((p) => (
                  <li key={p.productId}>{t('settings.account.official.product', { label: p.label, percent: Math.round(p.usedPercent ?? 0) })}</li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : null}
        <div className="settings-actions official-account__actions">
          {signedIn ? (
            <>
              <button type="button" className="button" onClick={() => setAccountsOpen(true)}>
                {switchLabel}
              </button>
              <button type="button" className="button" disabled={busy !== null || refreshing} onClick={() => void refreshQuota()}>
                {refreshing ? t('settings.account.official.refreshing') : t('settings.account.official.refresh')}
              </button>
              <button type="button" className="button" disabled={busy !== null} onClick={() => void signOut(ui)}>
                {t('settings.account.official.signOut')}
              </button>
            </>
          ) : (
            <>
              <button type="button" className="button button--primary" disabled={busy !== null} onClick={() => void signIn(ui, 'oauth')}>
                {signingIn ? t('settings.account.official.waiting') : t('settings.account.official.signIn')}
              </button>
              <button type="button" className="button" disabled={busy !== null} onClick={() => void signIn(ui, 'device')}>
                {t('settings.account.official.deviceCode')}
              </button>
              {signingIn ? (
                <button type="button" className="button" onClick={() => void cancelSignIn()}>
                  {t('common.cancel')}
                </button>
              ) : null}
              {profiles.length ? (
                <button type="button" className="button" onClick={() => setAccountsOpen(true)}>
                  {switchLabel}
                </button>
              ) : null}
            </>
          )}
          <button type="button" className="button" onClick={() => void openAccountPage(ui, 'usage')}>
            {t('settings.account.official.openUsage')}
          </button>
          <button type="button" className="button" onClick={() => void openAccountPage(ui, 'subscribe')}>
            {t('settings.account.official.manage')}
          </button>
          <button type="button" className="button" disabled={busy !== null} onClick={() => void importFile()}>
            {t('settings.account.official.chooseFile')}
          </button>
        </div>
        {signingIn ? (
          <div className="official-account__paste">
            {pasteOpen ? (
              <form
                className="official-account__paste-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  void submitCode();
                }}
              >
                <label className="settings-field">
                  <span>{t('settings.account.official.pasteLabel')}</span>
                  <input className="settings-input" value={code} autoComplete="off" spellCheck={false} autoFocus onChange={(e) => setCode(e.target.value)} />
                </label>
                <button type="submit" className="button" disabled={!code.trim()}>
                  {t('settings.account.official.submitCode')}
                </button>
              </form>
            ) : (
              <button type="button" className="official-account__link" aria-expanded={false} onClick={() => setPasteOpen(true)}>
                {t('settings.account.official.pasteAsk')}
              </button>
            )}
          </div>
        ) : null}
        {hint ? (
          <p className="settings-note settings-note--warn" role="status">
            {hint}
          </p>
        ) : null}
        {!signedIn ? (
          <details className="official-account__tips">
            <summary>{t('settings.account.official.tips')}</summary>
            <ul>
              <li>{t('settings.account.official.tips.browser')}</li>
              <li>{t('settings.account.official.tips.device')}</li>
              <li>{t('settings.account.official.tips.paste')}</li>
              <li>{t('settings.account.official.tips.network')}</li>
            </ul>
            <button type="button" className="official-account__link" disabled={busy !== null} onClick={() => void signIn(ui, 'device')}>
              {t('settings.account.official.tryDevice')}
            </button>
          </details>
        ) : null}
      </section>

      {accountsOpen ? (
        <Modal title={t('settings.account.official.accounts')} onClose={() => setAccountsOpen(false)} testId="official-accounts-dialog">
          <p className="settings-note settings-note--muted">{t('settings.account.official.accountsHint')}</p>
          {profiles.length ? (
            <ul className="official-account__profiles">
              {profiles.map((p) => (
                <li key={p.id} className="official-account__profile">
                  <span>
                    <strong>{p.label}</strong> {p.email && p.email !== p.label ? <span className="settings-note--muted">{p.email}</span> : null}
                  </span>
                  {p.id === activeId ? (
                    <span className="providers__active">{t('settings.account.providers.active')}</span>
                  ) : (
                    <button type="button" className="button" disabled={busy !== null} onClick={() => void switchAccount(ui, p)} aria-label={t('settings.account.official.switchNamed', { name: p.label })}>
                      {t('settings.account.official.switch')}
                    </button>
                  )}
                  <button type="button" className="button" disabled={busy !== null} onClick={() => remove(p)} aria-label={t('settings.account.official.removeNamed', { name: p.label })}>
                    {t('settings.account.official.remove')}
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="settings-note settings-note--muted">{t('settings.account.official.noProfiles')}</p>
          )}
          <div className="settings-actions official-account__actions">
            <button
              type="button"
              className="button"
              disabled={busy !== null}
              onClick={() => {
                setAccountsOpen(false);
                void addAccount(ui);
              }}
            >
              {t('settings.account.official.addAccount')}
            </button>
            <button type="button" className="button" disabled={busy !== null || !signedIn} onClick={() => void saveCurrentAccount(ui)}>
              {t('settings.account.official.saveCurrent')}
            </button>
          </div>
        </Modal>
      ) : null}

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
