import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage, recordingShell } from '../test_support';
import { translator } from '../texts';
import { accountMenuOpened, fetchBalance, getAccount, refreshAccount, resetAccountForTests, signIn, signOut } from './store';

const t = translator('en');
let page: ReturnType<typeof installPage>;
let shell: ReturnType<typeof recordingShell>;
let toasts: [string, number | undefined][];
const ui = { t, toast: (text: string, ms?: number) => void toasts.push([text, ms]) };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function install(answers: Record<string, unknown>) {
  shell = recordingShell(answers);
  page = installPage({ __PELMOR_SHELL__: shell });
}

beforeEach(() => {
  toasts = [];
  resetAccountForTests();
});
afterEach(() => page.restore());

const signedOut = { profile: { signedIn: false }, channel: 'none', billing: {}, heatmap: [], callLogs: [] };
const deepseekRoutes = { activeSource: 'custom', activeProviderId: 'deepseek', providers: [{ id: 'deepseek', name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro' }] };

describe('account state', () => {
  it('fetches a DeepSeek balance once per five minutes unless forced', async () => {
    install({
      account_status: signedOut,
      accounts_list: { profiles: [], activeId: null },
      providers_list: deepseekRoutes,
      providers_balance: { ok: true, isAvailable: true, balances: [{ currency: 'CNY', totalBalance: '9.00' }] },
    });
    accountMenuOpened(t);
    await settle();
    accountMenuOpened(t);
    await settle();
    const balances = () => shell.calls.filter(([n]) => n === 'providers_balance');
    expect(balances()).toEqual([['providers_balance', { baseUrl: 'https://api.deepseek.com/v1', apiKey: null, providerId: 'deepseek' }]]);
    expect(getAccount().custom?.id).toBe('deepseek');
    // With a custom provider active, opening the menu reads the status without billing.
    expect(shell.calls.filter(([n]) => n === 'account_status').at(-1)).toEqual(['account_status', { refreshBilling: false }]);
    await fetchBalance(t, true);
    expect(balances()).toHaveLength(2);
  });

  it('drops a failed balance and names its kind', async () => {
    install({ providers_list: deepseekRoutes, providers_balance: { ok: false, errorKind: null, error: 'HTTP 401 unauthorized' }, account_status: signedOut });
    accountMenuOpened(t);
    await settle();
    expect(getAccount().balance).toBeNull();
    expect(getAccount().balanceError).toBe(t('prov.balance.err.auth'));
  });

  it('turns a timed-out sign-in into the combined hint, offers the device page again and refreshes', async () => {
    install({
      account_login: { ok: false, timedOut: true, message: 'Login timed out.', deviceUrl: 'https://pelmor.dev/device?code=AB' },
      account_status: signedOut,
    });
    expect(await signIn(ui, 'device')).toBe(false);
    const combined = `${t('account.loginTimeout')} ${t('account.loginUnreachableHint')}`;
    expect(toasts).toEqual([[combined, 10_000]]);
    expect(getAccount().hint).toContain(combined);
    expect(getAccount().busy).toBeNull();
    expect(shell.calls.map(([n]) => n)).toEqual(['account_login', 'open_external_url', 'account_status', 'accounts_list']);
    expect(shell.calls[0][1]).toEqual({ method: 'device' });
    expect(shell.calls[2][1]).toEqual({ refreshBilling: true });
  });

  it('shows a failed sign-in for six seconds and a failed sign-out with its own text', async () => {
    install({ account_login: { ok: false, timedOut: false, message: '' }, account_status: signedOut });
    await signIn(ui);
    expect(toasts).toEqual([[t('account.loginFailed'), 6000]]);
    shell.invoke = async (name) => {
      shell.calls.push([name, null]);
      if (name === 'account_logout') throw new Error('keyring locked');
      return signedOut;
    };
    expect(await signOut(ui)).toBe(false);
    expect(toasts.at(-1)).toEqual(['keyring locked', 4500]);
    // The status is read again even when the sign-out failed.
    expect(shell.calls.at(-2)?.[0]).toBe('account_status');
  });
});

describe('account status refreshes', () => {
  it('apply only the newest answer', async () => {
    const answers: ((v: unknown) => void)[] = [];
    install({});
    shell.invoke = (name) => (name === 'account_status' ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve({ profiles: [], activeId: null }));
    const first = refreshAccount(false);
    const second = refreshAccount(true);
    answers[1]({ ...signedOut, profile: { signedIn: true, email: 'new@example.com' } });
    await second;
    answers[0]({ ...signedOut, profile: { signedIn: true, email: 'old@example.com' } });
    await first;
    expect(getAccount().status?.profile.email).toBe('new@example.com');
    expect(getAccount().loading).toBe(false);
  });
});
