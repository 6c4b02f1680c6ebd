// The one account state of the page: who is signed in to the maker's account service, the
// plan's figures, the saved accounts, the sign-in hint, and for a DeepSeek custom provider its
// balance. The sidebar's user menu, Settings › Account and the set-up wizard all read it and
// change it through the actions here, so that they agree and update together.
import { useSyncExternalStore } from 'react';
import { hasHost, isDesktopHost } from '../client/host';
import { invokeCommand } from '../ipc';
import type { Translator } from '../texts';
import { balanceErrorKind, balanceErrorText, isAuthenticated, isDeepSeek, type AccountStatus, type BalanceResult, type SavedAccount } from './usage';

export interface CustomRoute {
  id: string;
  name: string;
  baseUrl: string;
  model: string | null;
}

export interface AccountState {
  status: AccountStatus | null;
  loading: boolean;
  // What runs now ('login', 'logout', 'switch', 'save', 'remove', 'import', 'refresh'), or null.
  busy: string | null;
  statusError: string | null;
  hint: string | null;
  profiles: SavedAccount[];
  activeId: string | null;
  authenticated: boolean;
  // The active custom provider, or null on the official route (or before the routes are read).
  custom: CustomRoute | null;
  balance: { providerId: string; result: BalanceResult; fetchedAt: number } | null;
  balanceBusy: boolean;
  balanceError: string | null;
}

export interface AccountUi {
  t: Translator;
  toast: (text: string, ms?: number) => void;
}

const initial: AccountState = {
  status: null,
  loading: false,
  busy: null,
  statusError: null,
  hint: null,
  profiles: [],
  activeId: null,
  authenticated: false,
  custom: null,
  balance: null,
  balanceBusy: false,
  balanceError: null,
};

let state: AccountState = initial;
let statusGeneration = 0;
const watchers = new Set<() => void>();

function update(patch: Partial<AccountState>) {
  state = { ...state, ...patch };
  for (const w of watchers) w();
}

export const getAccount = () => state;

export function useAccount(): AccountState {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => void watchers.delete(w);
    },
    getAccount,
    getAccount,
  );
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const balanceReuseMs = 300_000;

function desktopOnly(ui: AccountUi): boolean {
  if (isDesktopHost()) return true;
  ui.toast(ui.t('settings.desktopOnly'), 4000);
  return false;
}

export async function refreshSavedAccounts(): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    const listed = await invokeCommand<{ profiles: SavedAccount[]; activeId: string | null }>('accounts_list');
    update({ profiles: listed.profiles ?? [], activeId: listed.activeId ?? null });
  } catch {
    // The list keeps what it showed.
  }
}

export async function refreshAccount(refreshBilling: boolean): Promise<void> {
  if (!hasHost()) {
    update({ statusError: 'host only' });
    return;
  }
  // Only the newest answer is applied: an older refresh that ends late never undoes a newer one.
  const asked = ++statusGeneration;
  update({ loading: true });
  try {
    const status = await invokeCommand<AccountStatus>('account_status', { refreshBilling });
    if (asked === statusGeneration) update({ status, statusError: null, authenticated: isAuthenticated(status) });
    await refreshSavedAccounts();
  } catch (e) {
    console.warn('account status failed', e);
    if (asked === statusGeneration) update({ statusError: errorText(e) });
  } finally {
    if (asked === statusGeneration) update({ loading: false });
  }
}

// The active model route: which custom provider, if any, the agent tool now uses.
export async function refreshRoute(): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    const routes = await invokeCommand<{
      activeSource: string;
      activeProviderId: string | null;
      providers: { id: string; name?: string; baseUrl?: string; model?: string | null }[];
    }>('providers_list');
    const active = routes.activeSource === 'custom' ? routes.providers.find((p) => p.id === routes.activeProviderId) : undefined;
    const custom = active ? { id: active.id, name: active.name || active.id, baseUrl: active.baseUrl ?? '', model: active.model ?? null } : null;
    const changed = custom?.id !== state.custom?.id;
    update({ custom, ...(changed ? { balance: null, balanceError: null } : {}) });
  } catch {
    // Without the route list the menu shows the official account.
  }
}

export const customIsDeepSeek = (route: CustomRoute | null) => !!route && isDeepSeek(route.id, route.baseUrl);

export async function fetchBalance(t: Translator, force = false): Promise<void> {
  const route = state.custom;
  if (!isDesktopHost() || !route || !customIsDeepSeek(route)) return;
  const last = state.balance;
  if (!force && last && last.providerId === route.id && last.result.ok && Date.now() - last.fetchedAt < balanceReuseMs) return;
  if (state.balanceBusy) return;
  update({ balanceBusy: true, balanceError: null });
  const failed = (kindHint: string | null, text: string) =>
    update({ balance: null, balanceError: balanceErrorText(balanceErrorKind(kindHint, text), text, t) });
  try {
    const result = await invokeCommand<BalanceResult>('providers_balance', { baseUrl: route.baseUrl, apiKey: null, providerId: route.id });
    if (state.custom?.id !== route.id) return;
    if (result.ok) update({ balance: { providerId: route.id, result, fetchedAt: Date.now() } });
    else failed(result.errorKind ?? null, result.error ?? '');
  } catch (e) {
    failed(null, errorText(e));
  } finally {
    update({ balanceBusy: false });
  }
}

let started = false;
// At start on the desktop: the status without billing, then with it (the saved accounts come
// with each), and the active route.
export function startAccount(t: Translator): void {
  if (started || !isDesktopHost()) return;
  started = true;
  void refreshAccount(false)
    .then(() => refreshAccount(true))
    .then(() => refreshRoute())
    .then(() => fetchBalance(t));
}

// Opening the user menu: the status (with billing unless a custom provider is active) and the
// balance of a DeepSeek provider.
export function accountMenuOpened(t: Translator): void {
  if (!hasHost()) return;
  void refreshAccount(state.custom === null);
  void refreshRoute().then(() => fetchBalance(t));
}

// A route was chosen elsewhere (Settings › Account › Custom providers): read it again.
export function accountRouteChanged(t: Translator): void {
  void refreshRoute().then(() => fetchBalance(t));
}

async function busyWith<T>(what: string, work: () => Promise<T>): Promise<T> {
  update({ busy: what });
  try {
    return await work();
  } finally {
    update({ busy: null });
  }
}

interface LoginResult {
  ok: boolean;
  message: string;
  deviceUrl?: string | null;
  timedOut: boolean;
}

// Sign in by browser ("oauth") or device code; true when signed in.
export async function signIn(ui: AccountUi, method: 'oauth' | 'device' = 'oauth'): Promise<boolean> {
  if (!desktopOnly(ui)) return false;
  if (state.busy === 'login') return false;
  return busyWith('login', async () => {
    update({ hint: null });
    let ok = false;
    try {
      const result = await invokeCommand<LoginResult>('account_login', { method });
      ok = result.ok;
      if (result.ok) {
        update({ hint: null });
        if (result.message) ui.toast(result.message, 4000);
      } else if (result.timedOut) {
        const text = `${ui.t('account.loginTimeout')} ${ui.t('account.loginUnreachableHint')}`;
        update({ hint: result.message ? `${result.message} ${text}` : text });
        ui.toast(text, 10_000);
        // The program opened the device page when the sign-in began; after a time-out it is
        // offered again so that the code can still be approved.
        if (result.deviceUrl) void invokeCommand('open_external_url', { url: result.deviceUrl }).catch(() => {});
      } else {
        const text = result.message || ui.t('account.loginFailed');
        update({ hint: text });
        ui.toast(text, 6000);
      }
    } catch (e) {
      update({ hint: errorText(e) });
      ui.toast(errorText(e), 4500);
    }
    await refreshAccount(true);
    return ok;
  });
}

export async function submitVerificationCode(ui: AccountUi, code: string): Promise<boolean> {
  if (!desktopOnly(ui)) return false;
  try {
    await invokeCommand('account_login_submit_code', { code });
    ui.toast(ui.t('account.loginPasteOk'), 4000);
    return true;
  } catch (e) {
    const text = `${ui.t('account.loginPasteFailed')}: ${errorText(e)}`;
    update({ hint: text });
    ui.toast(text, 5000);
    return false;
  }
}

export async function cancelSignIn(): Promise<void> {
  await invokeCommand('account_login_cancel').catch(() => {});
}

async function act(ui: AccountUi, what: string, work: () => Promise<void>, ms = 4500): Promise<boolean> {
  if (!desktopOnly(ui)) return false;
  return busyWith(what, async () => {
    try {
      await work();
      return true;
    } catch (e) {
      ui.toast(errorText(e), ms);
      return false;
    }
  });
}

export const signOut = (ui: AccountUi) =>
  act(ui, 'logout', async () => {
    try {
      await invokeCommand('account_logout');
    } finally {
      await refreshAccount(false);
    }
  });

export const saveCurrentAccount = (ui: AccountUi) =>
  act(ui, 'save', async () => {
    await invokeCommand('account_save_current', { label: null });
    ui.toast(ui.t('settings.account.official.saved'));
    await refreshSavedAccounts();
  });

export const switchAccount = (ui: AccountUi, profile: SavedAccount) =>
  act(ui, 'switch', async () => {
    try {
      await invokeCommand('account_switch', { id: profile.id });
      ui.toast(ui.t('settings.account.official.switched', { name: profile.label }));
    } finally {
      await refreshAccount(true);
    }
  });

export const removeAccount = (ui: AccountUi, profile: SavedAccount) =>
  act(ui, 'remove', async () => {
    try {
      await invokeCommand('account_remove', { id: profile.id });
    } finally {
      await refreshSavedAccounts();
    }
  });

// Add account: the signed-in account is saved first (a failure is told and the sign-in goes
// on), then a browser sign-in starts.
export async function addAccount(ui: AccountUi): Promise<boolean> {
  if (!desktopOnly(ui)) return false;
  if (state.status?.profile?.signedIn) {
    try {
      await invokeCommand('account_save_current', { label: null });
    } catch (e) {
      ui.toast(errorText(e), 3500);
    }
  }
  return signIn(ui, 'oauth');
}

export async function openAccountPage(ui: AccountUi, which: 'usage' | 'subscribe'): Promise<void> {
  if (isDesktopHost()) {
    await invokeCommand(which === 'usage' ? 'account_open_usage' : 'account_open_subscribe').catch((e) => ui.toast(errorText(e), 4000));
    return;
  }
  const url = which === 'usage' ? state.status?.usageManageUrl : state.status?.subscribeUrl;
  if (url && /^https:\/\//.test(url)) window.open(url, '_blank', 'noopener');
}

export function importChatFromFile(ui: AccountUi): Promise<{ id: string; title: string } | null> {
  if (!desktopOnly(ui)) return Promise.resolve(null);
  return busyWith('import', async () => {
    try {
      return await invokeCommand<{ id: string; title: string } | null>('session_import_transcript_file', {});
    } catch (e) {
      ui.toast(`${ui.t('account.importChatFailed')}: ${errorText(e)}`, 5000);
      return null;
    }
  });
}

export function resetAccountForTests(): void {
  state = initial;
  started = false;
  for (const w of watchers) w();
}
