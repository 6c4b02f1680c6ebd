// The user menu at the foot of the sidebar: its button shows the account (or the custom
// provider) with the plan's remaining share or the provider's balance; the menu itself
// (UserMenuPanel) loads when it first opens.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useTexts } from '../app/context';
import { ProductMark } from '../app/ui';
import { accountMenuOpened, customIsDeepSeek, startAccount, useAccount } from './store';
import { balanceText, chosenBalance, displayName, initialsOf, remainingPercent } from './usage';
import './userMenu.css';

const UserMenuPanel = lazy(() => import('./UserMenuPanel'));

export interface UserMenuProps {
  onOpenSettings: () => void;
  onOpenAccount: () => void;
  onTutorial?: () => void;
  toast: (text: string, ms?: number) => void;
}

export function UserMenu(props: UserMenuProps) {
  const { t } = useTexts();
  const { status, custom, balance } = useAccount();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const [place, setPlace] = useState<{ left: number; bottom: number; width: number } | null>(null);

  useEffect(() => startAccount(t), [t]);

  const profile = status?.profile;
  const signedIn = profile?.signedIn === true;
  const remaining = remainingPercent(status?.billing);
  const deepSeek = customIsDeepSeek(custom);
  const name = custom ? custom.name || custom.id : displayName(profile, t);
  // The provider's initial, else the product's mark when signed in, else the initials.
  const avatar: ReactNode = custom ? ([...(custom.name || custom.id)][0] ?? 'P').toUpperCase() : signedIn ? <ProductMark /> : initialsOf(profile);
  const subline = deepSeek ? balanceText(chosenBalance(balance?.result.balances)) : signedIn && remaining != null ? `${Math.round(remaining)}%` : '';

  // Above the button, at least 220 px wide and as wide as the button, 6 px apart.
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    setPlace({ left: r.left, bottom: window.innerHeight - r.top + 6, width: Math.max(220, r.width) });
  }, [open]);

  const close = (refocus = true) => {
    setOpen(false);
    setPlace(null);
    if (refocus) button.current?.focus();
  };
  const toggle = () => {
    if (open) return close();
    setOpen(true);
    accountMenuOpened(t);
  };

  return (
    <div className="user-menu">
      <button ref={button} type="button" className="user-menu__button" aria-haspopup="menu" aria-expanded={open} onClick={toggle} data-testid="user-menu-button">
        <span className="user-menu__avatar" aria-hidden="true">
          {avatar}
        </span>
        <span className="user-menu__name">
          <span className="user-menu__title">{name}</span>
          {subline ? <span className="user-menu__sub">{subline}</span> : null}
        </span>
        <span className="user-menu__hidden">{t('user.menu')}</span>
      </button>
      {open && place ? (
        <Suspense fallback={null}>
          <UserMenuPanel
            place={place}
            button={button}
            close={close}
            onOpenSettings={props.onOpenSettings}
            onOpenAccount={props.onOpenAccount}
            onTutorial={props.onTutorial}
            toast={props.toast}
          />
        </Suspense>
      ) : null}
    </div>
  );
}
