// Settings › Account › Official account in a real browser: signed out, "Sign in with browser"
// (the host answers once the approval is given), the plan bar, heatmap and recent sessions,
// saving and switching accounts, removing one, importing a chat from a file and signing out.
// The desktop bridge is a stand-in in this process; the program's own commands are tested
// against the loopback account service in the C++ suite.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

function accountHost() {
  const host = { signedIn: false, calls: [], profiles: [], activeId: null, user: 'alice@example.com', releaseLogin: null };
  const profile = () =>
    host.signedIn
      ? { signedIn: true, authMode: 'membership', email: host.user, displayName: host.user === 'alice@example.com' ? 'Alice Liddell' : 'Bob', expired: false, hasRefresh: false }
      : { signedIn: false, authMode: null, email: null, displayName: null, expired: false, hasRefresh: false };
  const today = new Date();
  const heatmap = Array.from({ length: 371 }, (_, i) => {
    const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - (370 - i)));
    const requests = i % 9 === 0 ? (i % 4) + 1 : 0;
    return { date: day.toISOString().slice(0, 10), requests, tokens: requests * 1000, costUsd: 0 };
  });
  const lastDay = heatmap[370].date;
  const status = () => ({
    profile: profile(),
    hasOfficialKey: false, hasRelayKey: false, relayBaseUrl: null, cliAuthPresent: host.signedIn, cliFound: true, cliPath: '/usr/local/bin/pelmor',
    channel: host.signedIn ? 'official_oauth' : 'none',
    billing: host.signedIn
      ? { available: true, source: 'membership-me', subscriptionTier: 'Pro', creditUsagePercent: 20, remainingPercent: 80, resetsAt: '2027-01-01T00:00:00+00:00', products: [], manageUrl: '', subscribeUrl: '' }
      : { available: false, source: 'no_token', message: 'Sign in with official Pelmor to load quota.', products: [], manageUrl: '', subscribeUrl: '' },
    heatmap,
    callLogs: host.signedIn
      ? [{ id: 'cloud:e1', title: 'pelmor-2.1 · fast', model: 'pelmor-2.1', projectPath: 'Pelmor Cloud', startedAt: `${lastDay}T08:00:00+00:00`, durationSecs: null, turns: 1, toolCalls: 0, contextTokens: 110, errors: 0 },
         { id: 's-1', title: 'my app', model: 'm', projectPath: '/w/my app', startedAt: '2026-01-02T08:00:00+00:00', durationSecs: 60, turns: 3, toolCalls: 2, contextTokens: 500, errors: 0 }]
      : [],
    usageManageUrl: 'https://pelmor.dev/account', subscribeUrl: 'https://pelmor.dev/pricing',
  });
  host.answer = async (name, args) => {
    host.calls.push([name, args]);
    switch (name) {
      case 'settings_get':
        return { theme: 'system', locale: 'en', sessionDataMode: 'independent', onboardingDone: true, setupSkipped: false, setupWizardCompleted: true };
      case 'probe_cli':
        return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true };
      case 'tray_refresh':
        return null;
      case 'session_get_state':
        return { sessionId: null, state: 'idle', lastError: null, backend: 'acp' };
      case 'sessions_list':
      case 'projects_list':
      case 'cli_sessions_list':
        return [];
      case 'account_status':
        return status();
      case 'accounts_list':
        return { profiles: host.profiles, activeId: host.activeId };
      case 'account_login':
        await new Promise((resolve) => (host.releaseLogin = resolve));
        if (host.cancelled) {
          host.cancelled = false;
          return { ok: false, method: 'device', message: 'Login cancelled', deviceUrl: 'https://pelmor.dev/device', deviceCode: 'AB-CD', profile: null, timedOut: false };
        }
        host.signedIn = true;
        host.profiles.push({ id: '11111111-1111-4111-8111-111111111111', email: host.user, displayName: 'Alice Liddell', label: host.user, updatedAt: '2026-12-19T05:00:00+00:00' });
        host.activeId = host.profiles.at(-1).id;
        return { ok: true, method: 'device', message: `Signed in to Pelmor as ${host.user}`, deviceUrl: 'https://pelmor.dev/device', deviceCode: 'AB-CD', profile: profile(), timedOut: false };
      case 'account_login_submit_code':
        host.codes = [...(host.codes ?? []), args.code];
        return null;
      case 'providers_list':
        return host.route ?? { providers: [], defaultModel: null, activeSource: 'official', activeProviderId: null, configPath: '', agentHome: '' };
      case 'providers_balance':
        return { ok: true, isAvailable: true, balances: [{ currency: 'USD', totalBalance: '1.20' }, { currency: 'CNY', totalBalance: '8.60', grantedBalance: '2.00', toppedUpBalance: '6.60' }] };
      case 'account_login_cancel':
        host.cancelled = true;
        host.releaseLogin?.();
        return null;
      case 'account_save_current':
        return host.profiles.at(-1);
      case 'account_switch':
        host.activeId = args.id;
        host.user = host.profiles.find((p) => p.id === args.id).email;
        return profile();
      case 'account_remove':
        host.profiles = host.profiles.filter((p) => p.id !== args.id);
        if (host.activeId === args.id) host.activeId = host.profiles[0]?.id ?? null;
        return null;
      case 'account_logout':
        host.signedIn = false;
        return profile();
      case 'session_import_transcript_file':
        return { id: 'imported-1', title: 'notes.2024' };
      case 'account_open_usage':
      case 'account_open_subscribe':
        return null;
      default:
        throw new Error(`Command ${name} not found`);
    }
  };
  return host;
}

async function withHost(context, host) {
  await context.exposeBinding('__standinInvoke', async (_source, name, args) => {
    try {
      return { ok: (await host.answer(name, args ?? {})) ?? null };
    } catch (error) {
      return { error: error.message };
    }
  });
  await context.addInitScript(() => {
    window.__PELMOR_SHELL__ = {
      invoke: (name, args) => window.__standinInvoke(name, args).then((r) => (r && 'error' in r ? Promise.reject(new Error(r.error)) : r.ok)),
      listen: async () => () => {},
    };
  });
}

export async function accountChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const openWith = async (host, { viewport = { width: 1280, height: 900 }, colorScheme = 'dark', at = '#/settings/account/official' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    await page.goto(`${server.origin}/${at}`);
    if (at !== '#/settings/account/official') return { page, context };
    if (viewport.width < 600) {
      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('tab', { name: 'Official account' }).click();
    }
    await page.getByTestId('official-account-tab').waitFor();
    return { page, context };
  };
  try {
    await check('official account: cancel, sign in with the browser, plan and heatmap, accounts, import, sign out', async () => {
      const host = accountHost();
      const { page, context } = await openWith(host);
      await page.getByRole('heading', { name: 'Not signed in' }).waitFor();
      // A sign-in that is cancelled says so and stays signed out.
      await page.getByRole('button', { name: 'Sign in with browser' }).click();
      await page.getByRole('button', { name: 'Waiting for browser…' }).waitFor();
      await page.getByRole('button', { name: 'Cancel', exact: true }).click();
      await page.getByTestId('official-account-tab').getByRole('status').filter({ hasText: 'Login cancelled' }).waitFor();
      // The device-code sign-in; the browser asks for a code, which is pasted and sent by Enter.
      await page.getByRole('button', { name: 'Device code' }).click();
      await page.getByRole('button', { name: 'Browser asked to paste a code? (uncommon)' }).click();
      await page.getByRole('textbox', { name: 'Paste verification code' }).fill(' XY-12 ');
      await shot(page, 'account-device-paste-dark-1280');
      await page.keyboard.press('Enter');
      await page.getByText('Code sent — waiting for sign-in to finish…').waitFor();
      assert.deepEqual(host.codes, ['XY-12']);
      assert.deepEqual(host.calls.filter(([n]) => n === 'account_login').map(([, a]) => a), [{ method: 'oauth' }, { method: 'device' }]);
      host.releaseLogin();
      await page.getByRole('heading', { name: 'Alice Liddell' }).waitFor();
      await page.getByText('80% remaining').waitFor();
      assert.equal(await page.getByRole('meter').getAttribute('aria-valuenow'), '20');
      await page.getByText('pelmor-2.1 · fast').waitFor();
      assert.equal(await page.locator('.official-account__cell:not(.is-pad)').count(), 371);
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'account-signed-in-dark-1280');
      // A day of the heatmap filters the recent sessions; "Show all" clears it.
      await page.locator('.official-account__cell:not(.is-pad)').last().click();
      await page.getByRole('button', { name: 'Show all' }).click();

      // Accounts: the automatic snapshot is listed and active; a second one can be switched to.
      host.profiles.push({ id: '22222222-2222-4222-8222-222222222222', email: 'bob@example.com', displayName: 'Bob', label: 'Bob phone', updatedAt: '2026-12-19T05:01:00+00:00' });
      await page.getByRole('button', { name: 'Refresh quota' }).click();
      await page.getByRole('button', { name: 'Switch account (2)' }).click();
      const accounts = page.getByTestId('official-accounts-dialog');
      await accounts.getByText('Active', { exact: true }).waitFor();
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'account-dialog-dark-1280');
      await accounts.getByRole('button', { name: 'Switch to Bob phone' }).click();
      await accounts.getByRole('button', { name: 'Switch to alice@example.com' }).waitFor();
      assert.deepEqual(host.calls.filter(([n]) => n === 'account_switch').map(([, a]) => a), [{ id: '22222222-2222-4222-8222-222222222222' }]);
      await accounts.getByRole('button', { name: 'Remove alice@example.com' }).click();
      await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Remove', exact: true }).click();
      await accounts.getByRole('button', { name: 'Remove alice@example.com' }).waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
      await accounts.waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'Bob' }).waitFor();

      // A transcript from a file opens as a chat.
      await page.getByRole('button', { name: 'Choose file…' }).click();
      await page.waitForFunction(() => window.location.hash.includes('imported-1'));
      await page.goto(`${server.origin}/#/settings/account/official`);
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByRole('heading', { name: 'Not signed in' }).waitFor();
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('user menu: the account, remaining share and plan; theme, keyboard, sign out and sign in; a DeepSeek provider shows its balance', async () => {
      const host = accountHost();
      host.signedIn = true;
      const { page, context } = await openWith(host, { at: '#/' });
      const button = page.getByRole('button', { name: 'Account menu' });
      await button.getByText('80%').waitFor();
      await button.getByText('Alice Liddell').waitFor();
      // Opened by keyboard: the account block comes first, arrows move, Escape gives the focus back.
      await button.focus();
      await page.keyboard.press('Enter');
      const menu = page.getByRole('menu', { name: 'Account menu' });
      await menu.getByText('80% remaining').waitFor();
      await menu.getByText('Pro', { exact: true }).waitFor();
      assert.equal(await menu.getByRole('menuitem').first().evaluate((el) => el === document.activeElement), true);
      assert.equal(await menu.getByRole('menuitem').first().textContent(), 'ALAlice LiddellResets ' + (await page.evaluate(() => {
        const at = new Date('2027-01-01T00:00:00+00:00');
        const two = (n) => String(n).padStart(2, '0');
        return `${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
      })));
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'user-menu-dark-1280');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Product tour');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.equal(await button.evaluate((el) => el === document.activeElement), true);
      // The theme submenu: Light is chosen and checked next time.
      await button.click();
      await menu.getByRole('menuitem', { name: 'Theme' }).hover();
      await page.getByRole('menuitemradio', { name: 'Light' }).click();
      await menu.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      await button.click();
      await menu.getByRole('menuitem', { name: 'Theme' }).click();
      assert.equal(await page.getByRole('menuitemradio', { name: 'Light' }).getAttribute('aria-checked'), 'true');
      await shot(page, 'user-menu-theme-light-1280');
      // Sign out from the menu: the button and the menu say so, and offer the sign-in.
      await menu.getByRole('menuitem', { name: 'Sign out' }).click();
      await button.getByText('Local').waitFor();
      await button.click();
      await menu.getByText('Not signed in').waitFor();
      assert.equal(await menu.getByRole('menuitem').first().textContent(), 'DLocal');
      await menu.getByRole('menuitem', { name: 'Sign in to Pelmor' }).click();
      await page.waitForFunction(() => true);
      host.releaseLogin();
      await button.getByText('80%').waitFor();
      assert.deepEqual(host.calls.filter(([n]) => n === 'account_login').map(([, a]) => a), [{ method: 'oauth' }]);
      // Opening the menu read the status with billing on the official route.
      assert.ok(host.calls.some(([n, a]) => n === 'account_status' && a.refreshBilling === true));

      // A DeepSeek custom provider: its name, model and balance; no sign-in or sign-out.
      host.route = {
        providers: [{ id: 'deepseek', name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro', hasApiKey: true, apiBackend: 'chat_completions', isDefault: true, models: [], efforts: [], baseUrlFullPath: false }],
        defaultModel: 'deepseek', activeSource: 'custom', activeProviderId: 'deepseek', configPath: '', agentHome: '',
      };
      await button.click();
      await menu.getByText('Custom provider / deepseek-v4-pro').waitFor();
      await menu.getByText('8.60 CNY').waitFor();
      await menu.getByText('Granted 2.00 · Topped up 6.60').waitFor();
      assert.equal(await menu.getByRole('menuitem', { name: /Sign (in|out)/ }).count(), 0);
      await button.getByText('8.60 CNY').waitFor();
      assert.deepEqual(host.calls.filter(([n]) => n === 'providers_balance').map(([, a]) => a), [{ baseUrl: 'https://api.deepseek.com/v1', apiKey: null, providerId: 'deepseek' }]);
      await shot(page, 'user-menu-deepseek-light-1280');
      await menu.getByRole('menuitem', { name: 'Refresh balance' }).click();
      await page.waitForFunction(() => true);
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    for (const colorScheme of ['light', 'dark'])
      await check(`user menu on a phone, ${colorScheme} 390 px`, async () => {
        const host = accountHost();
        host.signedIn = true;
        const { page, context } = await openWith(host, { at: '#/', viewport: { width: 390, height: 844 }, colorScheme });
        await page.getByTestId('titlebar').waitFor();
        if (await page.getByRole('button', { name: 'Show sidebar' }).count()) await page.getByRole('button', { name: 'Show sidebar' }).click();
        const button = page.getByRole('button', { name: 'Account menu' });
        await button.getByText('80%').waitFor();
        await button.click();
        const menu = page.getByRole('menu', { name: 'Account menu' });
        await menu.getByText('80% remaining').waitFor();
        const box = await menu.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.y >= 0, `menu outside the window: ${JSON.stringify(box)}`);
        await shot(page, `user-menu-${colorScheme}-390`);
        assert.deepEqual(page.problems, []);
        await context.close();
      });

    await check('official account: signed out with the login tips, light 390 px', async () => {
      const host = accountHost();
      const { page, context } = await openWith(host, { viewport: { width: 390, height: 844 }, colorScheme: 'light' });
      await page.getByRole('heading', { name: 'Not signed in' }).waitFor();
      await page.getByText('Login tips').click();
      await page.getByRole('button', { name: 'Try device code instead' }).waitFor();
      assert.deepEqual(await axeProblems(page), []);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `page wider than the window by ${overflow} px`);
      await shot(page, 'account-signed-out-tips-light-390');
      await page.getByRole('button', { name: 'Try device code instead' }).click();
      await page.getByRole('button', { name: 'Waiting for browser…' }).waitFor();
      assert.deepEqual(host.calls.filter(([n]) => n === 'account_login').map(([, a]) => a), [{ method: 'device' }]);
      await page.getByRole('button', { name: 'Cancel', exact: true }).click();
      await page.getByRole('button', { name: 'Sign in with browser' }).waitFor();
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    for (const colorScheme of ['light', 'dark'])
      for (const width of [1280, 390])
        await check(`official account: signed in, ${colorScheme} ${width} px`, async () => {
          const host = accountHost();
          host.signedIn = true;
          host.profiles.push({ id: '11111111-1111-4111-8111-111111111111', email: 'alice@example.com', displayName: 'Alice Liddell', label: 'alice@example.com', updatedAt: '2026-12-19T05:00:00+00:00' });
          host.activeId = host.profiles[0].id;
          const { page, context } = await openWith(host, { viewport: { width, height: 900 }, colorScheme });
          await page.getByRole('heading', { name: 'Alice Liddell' }).waitFor();
          await page.getByText('80% remaining').waitFor();
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `page wider than the window by ${overflow} px`);
          await shot(page, `account-${colorScheme}-${width}`);
          assert.deepEqual(page.problems, []);
          await context.close();
        });
  } finally {
    await server.close();
  }
}
