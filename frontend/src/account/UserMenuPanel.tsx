// The open user menu: the account block (or the custom provider with its balance), Settings,
// the tutorial, the theme submenu and sign-in or sign-out. Loaded when the menu first opens.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useTexts, useThemeShell } from '../app/context';
import type { ThemePreference } from '../prefs/theme';
import { customIsDeepSeek, fetchBalance, signIn, signOut, useAccount, type AccountUi } from './store';
import { balanceText, chosenBalance, displayName, initialsOf, planLabel, remainingPercent, resetLabel, usageLevel, usedPercent } from './usage';

export interface UserMenuPanelProps {
  place: { left: number; bottom: number; width: number };
  button: RefObject<HTMLButtonElement | null>;
  close: (refocus?: boolean) => void;
  onOpenSettings: () => void;
  onOpenAccount: () => void;
  onTutorial?: () => void;
  toast: (text: string, ms?: number) => void;
}

const themes: ThemePreference[] = ['system', 'light', 'dark'];

export default function UserMenuPanel(props: UserMenuPanelProps) {
  const { t } = useTexts();
  const theme = useThemeShell();
  const { status, custom, balance, balanceBusy, balanceError, busy } = useAccount();
  const [themeOpen, setThemeOpen] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const themeItem = useRef<HTMLButtonElement>(null);
  const themeLeave = useRef<number | null>(null);
  const ui: AccountUi = { t, toast: props.toast };
  const { place, close } = props;

  const profile = status?.profile;
  const signedIn = profile?.signedIn === true;
  const used = usedPercent(status?.billing);
  const remaining = remainingPercent(status?.billing);
  const deepSeek = customIsDeepSeek(custom);
  const chosen = deepSeek ? chosenBalance(balance?.result.balances) : null;
  const name = custom ? custom.name || custom.id : displayName(profile, t);
  const blockAvatar = custom ? ([...(custom.name || custom.id)][0] ?? 'P').toUpperCase() : initialsOf(profile);

  useEffect(() => {
    panel.current?.querySelector<HTMLElement>('[role^="menuitem"]')?.focus();
    const away = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!panel.current?.contains(target) && !props.button.current?.contains(target)) close(false);
    };
    document.addEventListener('mousedown', away);
    return () => {
      document.removeEventListener('mousedown', away);
      if (themeLeave.current !== null) window.clearTimeout(themeLeave.current);
    };
    // Mount only: the panel lives as long as the menu is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const choose = (action: () => void) => () => {
    close();
    action();
  };

  // Arrow keys move between the items of the panel (or of the theme submenu), Escape closes.
  const onKeys = (e: KeyboardEvent<HTMLDivElement>) => {
    const within = (e.target as HTMLElement).closest('[role="menu"]');
    if (!within) return;
    const items = [...within.querySelectorAll<HTMLElement>(':scope > [role^="menuitem"], :scope > * > [role^="menuitem"]')].filter(
      (el) => !el.hasAttribute('disabled') && el.closest('[role="menu"]') === within,
    );
    const at = items.indexOf(document.activeElement as HTMLElement);
    const move = (to: number) => items[(to + items.length) % items.length]?.focus();
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(items.length - 1);
    else if (e.key === 'Escape') {
      if (themeOpen && within.classList.contains('user-menu__themes')) {
        setThemeOpen(false);
        themeItem.current?.focus();
      } else close();
    } else if (e.key === 'ArrowLeft' && within.classList.contains('user-menu__themes')) {
      setThemeOpen(false);
      themeItem.current?.focus();
    } else if (e.key === 'Tab') close(false);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const holdTheme = () => {
    if (themeLeave.current !== null) window.clearTimeout(themeLeave.current);
    themeLeave.current = null;
  };
  const leaveTheme = () => {
    holdTheme();
    themeLeave.current = window.setTimeout(() => setThemeOpen(false), 160);
  };

  const block = custom ? (
    <div className="user-menu__details">
      <span className="user-menu__muted">
        {t('prov.customProvider')}
        {custom.model ? ` / ${custom.model}` : ''}
      </span>
      {deepSeek ? (
        <>
          <span className="user-menu__balance">{chosen ? balanceText(chosen) : balanceBusy ? t('prov.balance.checking') : '—'}</span>
          {balance ? (
            <span className="user-menu__muted">{balance.result.isAvailable === false ? t('prov.balance.unavailable') : t('prov.balance.available')}</span>
          ) : null}
          {chosen && (chosen.grantedBalance || chosen.toppedUpBalance) ? (
            <span className="user-menu__muted">
              {[
                chosen.grantedBalance ? t('prov.balance.granted', { amount: chosen.grantedBalance }) : '',
                chosen.toppedUpBalance ? t('prov.balance.toppedUp', { amount: chosen.toppedUpBalance }) : '',
              ]
                .filter(Boolean)
                .join(' · ')}
            </span>
          ) : null}
          {balanceError ? <span className="user-menu__error">{balanceError}</span> : null}
        </>
      ) : null}
    </div>
  ) : signedIn ? (
    <div className="user-menu__details">
      <span className="user-menu__plan">
        <strong>{planLabel(status?.billing, status?.channel)}</strong>
        <span>{remaining != null ? `${Math.round(remaining)}% ${t('account.quotaRemaining')}` : '—'}</span>
      </span>
      <span className={`user-menu__bar ${used != null ? usageLevel(used) : ''}`} aria-hidden="true">
        <span style={{ width: `${Math.min(100, used ?? 0)}%` }} />
      </span>
    </div>
  ) : (
    <div className="user-menu__details">
      <span className="user-menu__muted">{t('account.signedOut')}</span>
    </div>
  );
  const reset = signedIn && !custom ? resetLabel(status?.billing?.resetsAt) : '';

  return (
    <div
      ref={panel}
      className="user-menu__panel"
      role="menu"
      aria-label={t('user.menu')}
      style={{ left: place.left, bottom: place.bottom, minWidth: place.width }}
      onKeyDown={onKeys}
      data-testid="user-menu"
    >
      <button type="button" role="menuitem" className="user-menu__account" onClick={choose(props.onOpenAccount)}>
        <span className="user-menu__avatar" aria-hidden="true">
          {blockAvatar}
        </span>
        <span className="user-menu__name">
          <span className="user-menu__title">{name}</span>
          {reset ? (
            <span className="user-menu__muted">
              {t('account.resetsAt')} {reset}
            </span>
          ) : null}
        </span>
      </button>
      {block}
      {custom && deepSeek ? (
        <button type="button" role="menuitem" className="user-menu__item" disabled={balanceBusy} onClick={() => void fetchBalance(t, true)}>
          {balanceBusy ? t('prov.balance.checking') : t('prov.balance.refresh')}
        </button>
      ) : null}
      <div className="user-menu__separator" role="separator" />
      <button type="button" role="menuitem" className="user-menu__item" onClick={choose(props.onOpenSettings)}>
        {t('sidebar.settings')}
      </button>
      {props.onTutorial ? (
        <button type="button" role="menuitem" className="user-menu__item" onClick={choose(props.onTutorial)}>
          {t('user.tutorial')}
        </button>
      ) : null}
      <div className="user-menu__sub-host" onMouseEnter={holdTheme} onMouseLeave={leaveTheme}>
        <button
          ref={themeItem}
          type="button"
          role="menuitem"
          className="user-menu__item user-menu__item--more"
          aria-haspopup="menu"
          aria-expanded={themeOpen}
          onMouseEnter={() => setThemeOpen(true)}
          onClick={() => setThemeOpen(true)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowRight' || e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              e.stopPropagation();
              setThemeOpen(true);
              requestAnimationFrame(() => panel.current?.querySelector<HTMLElement>('.user-menu__themes [aria-checked="true"]')?.focus());
            }
          }}
        >
          {t('user.theme')}
        </button>
        {themeOpen ? <ThemeSubmenu anchor={themeItem} current={theme.preference} onPick={(p) => { theme.setPreference(p); close(); }} /> : null}
      </div>
      {custom ? null : signedIn ? (
        <button type="button" role="menuitem" className="user-menu__item user-menu__item--danger" disabled={busy !== null} onClick={choose(() => void signOut(ui))}>
          {t('account.logout')}
        </button>
      ) : (
        <button type="button" role="menuitem" className="user-menu__item" disabled={busy !== null} onClick={choose(() => void signIn(ui, 'oauth'))}>
          {t('account.login')}
        </button>
      )}
    </div>
  );
}

// 4 px to the right of its item (to the left when it would leave the window), centred on the
// item, kept 8 px inside the window, at least 148 px wide.
function ThemeSubmenu({ anchor, current, onPick }: { anchor: RefObject<HTMLButtonElement | null>; current: ThemePreference; onPick: (p: ThemePreference) => void }) {
  const { t } = useTexts();
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const item = anchor.current?.getBoundingClientRect();
    const own = ref.current?.getBoundingClientRect();
    if (!item || !own) return;
    const width = Math.max(148, own.width);
    let left = item.right + 4;
    if (left + width > window.innerWidth - 8) left = item.left - 4 - width;
    left = Math.max(8, Math.min(left, window.innerWidth - 8 - width));
    const top = Math.max(8, Math.min(item.top + item.height / 2 - own.height / 2, window.innerHeight - 8 - own.height));
    setPos({ left, top });
  }, [anchor]);
  return (
    <div
      ref={ref}
      className="user-menu__themes"
      role="menu"
      aria-label={t('user.theme')}
      style={pos ? { left: pos.left, top: pos.top } : { visibility: 'hidden', left: 0, top: 0 }}
    >
      {themes.map((p) => (
        <button key={p} type="button" role="menuitemradio" aria-checked={current === p} className="user-menu__item" onClick={() => onPick(p)}>
          <span className="user-menu__check" aria-hidden="true">
            {current === p ? '✓' : ''}
          </span>
          {t(`user.theme.${p}`)}
        </button>
      ))}
    </div>
  );
}
