#!/usr/bin/env node
// The set-up wizard in a real browser (Debian's Chromium driven by playwright-core), under the
// shell's content security policy, found by role and name. The desktop shell is stood in for
// by a small host model: no agent tool until an install succeeds, installs that fail the way
// the real installer reports its faults, progress events delivered through the shell's
// listen entry point, and every command recorded with its arguments.
// page_browser.mjs runs these checks with its own; alone: setup_browser.mjs [--shots <dir>]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startPageServer } from './page_server.mjs';

// Runs inside the page before its scripts. `window.__setup` holds the host model: `failures`
// are the texts the next installs fail with, in order; `calls` lists [command, arguments].
function installShell() {
  // A run may start with the tool already installed and set-up finished (`__setupStart`), and
  // with the update the tool's check offers; `updateFailures` fail the next updates in order.
  const start = window.__setupStart ?? {};
  const host = {
    installed: start.installed === true,
    failures: [],
    updateFailures: [...(start.updateFailures ?? [])],
    calls: [],
    settings: { locale: 'en', ...(start.settings ?? {}) },
    listeners: new Map(),
  };
  window.__setup = host;
  const emit = (event, payload) => (host.listeners.get(event) ?? []).forEach((h) => h(payload));
  const probe = () =>
    host.installed
      ? { found: true, path: '/home/u/.pelmor/bin/pelmor', version: 'pelmor 0.2.130', source: 'pelmor_home', cliAuthPresent: start.cliAuthPresent === true }
      : { found: false, path: null, version: null, source: 'not_found', cliAuthPresent: false };
  const answers = {
    settings_get: () => ({ ...host.settings }),
    settings_set: (a) => {
      host.settings = { ...a.settings };
      return host.settings;
    },
    probe_cli: probe,
    cli_install_commands: () => ({ primary: 'curl -fsSL https://pelmor.dev/install.sh | sh', docsUrl: null }),
    cli_install_latest: async (a) => {
      const mirror = 'https://127.0.0.1:8443/m/cli';
      emit('setup://cli-install-progress', { phase: 'resolving', message: 'Resolving version…', percent: null, mirror });
      await new Promise((r) => setTimeout(r, 150));
      const failure = host.failures.shift();
      if (failure) throw failure;
      for (const percent of [20, 55, 90]) {
        emit('setup://cli-install-progress', { phase: 'downloading', message: `Downloading 0.2.130… ${percent}%`, percent, mirror });
        await new Promise((r) => setTimeout(r, 150));
      }
      host.installed = true;
      return { ok: true, path: '/home/u/.pelmor/bin/pelmor', version: '0.2.130', mirrorUsed: mirror, message: 'Installed', checksumVerified: a.allowUnverified ? false : true };
    },
    secrets_set: () => null,
    providers_upsert: (a) => ({ providers: [{ id: a.id, model: a.model, baseUrl: a.baseUrl, name: a.name, hasApiKey: true, apiBackend: a.apiBackend, isDefault: true, models: [], efforts: [], baseUrlFullPath: false }],
      defaultModel: a.id, activeSource: 'custom', activeProviderId: a.id, configPath: '', agentHome: '' }),
    providers_ping: (a) => a.apiKey === 'sk-wrong'
      ? { ok: false, latencyMs: 4, endpoint: `${a.baseUrl}/models`, status: 401, error: 'HTTP 401: Authentication Fails' }
      : { ok: true, latencyMs: 4, endpoint: `${a.baseUrl}/models`, status: 200, error: null },
    cli_update_check: () => ({ currentVersion: '0.2.100', latestVersion: '0.2.130', updateAvailable: true, channel: 'stable', installer: 'fake' }),
    cli_update_install: () => {
      const failure = host.updateFailures.shift();
      if (failure) throw failure;
      return { ok: true, message: 'Installed', version: '0.2.130', mirrorUsed: 'https://127.0.0.1:8443/m/cli' };
    },
    agents_recycle_all: () => ({ recycled: 0 }),
    // The browser sign-in: refused first (the text is shown), approved the second time.
    account_login: () => {
      host.logins = (host.logins ?? 0) + 1;
      return host.logins === 1
        ? { ok: false, method: 'device', message: 'Login denied in browser', deviceUrl: 'https://pelmor.dev/device', deviceCode: 'AB-CD', profile: null, timedOut: false }
        : { ok: true, method: 'device', message: 'Signed in to Pelmor as a@example.com', deviceUrl: 'https://pelmor.dev/device', deviceCode: 'AB-CD', profile: null, timedOut: false };
    },
    import_dovu_cli_config: () => ({ messages: ['Found ~/.pelmor/auth.json (CLI will use cached_token)'], ok: true }),
    session_get_state: () => ({ sessionId: null, state: 'idle', lastError: null, backend: 'acp' }),
    tray_refresh: () => null,
    projects_list: () => [],
    sessions_list: () => [],
  };
  window.__PELMOR_SHELL__ = {
    invoke: async (name, args) => {
      host.calls.push([name, args ?? {}]);
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args ?? {});
    },
    listen: async (event, handler) => {
      const list = host.listeners.get(event) ?? [];
      list.push(handler);
      host.listeners.set(event, list);
      return () => host.listeners.set(event, (host.listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
}

export async function setupChecks({ browser, server, check, shots }) {
  async function openWizard({ width = 1280, height = 860, scheme = 'dark', failures = [] } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme, locale: 'en-US' });
    await context.addInitScript(installShell);
    await context.addInitScript((f) => (window.__setupFailures = f), failures);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused/.test(m.text())) page.problems.push(m.text());
    });
    await page.goto(`${server.origin}/`);
    await page.evaluate(() => window.__setup.failures.push(...window.__setupFailures));
    await page.getByTestId('setup-wizard').waitFor();
    return { context, page };
  }
  const shot = async (page, name) => {
    if (!shots) return;
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  };
  const calls = (page, name) => page.evaluate((n) => window.__setup.calls.filter(([c]) => c === n).map(([, a]) => a), name);

  // Each installer fault as the page sees it: the box's kind, tone and title, and whether the
  // unverified install is offered.
  const faults = [
    ['no published checksum', 'No published SHA-256 for dovu-0.2.130-linux-x86_64 (mirror https://127.0.0.1:8443/m/cli)', 'checksum_missing', true, 'No published checksum', true],
    ['a checksum mismatch', 'SHA-256 mismatch for dovu-0.2.130-linux-x86_64: expected 1111…, got 2222…', 'checksum_mismatch', false, 'Checksum mismatch', false],
    ['a mirror answering 503', 'all mirrors failed: HTTP 503 from https://127.0.0.1:8443/m/cli/stable', 'mirror', false, 'No mirror answered', false],
    ['a truncated download', 'download size mismatch: got 1000 of 4096 bytes', 'binary_invalid', false, 'The downloaded file is not a working Pelmor', false],
    ['an unwritable folder', 'Permission denied: /home/u/.pelmor/bin/pelmor.new-42', 'permission', false, 'Permission denied', false],
  ];
  for (const [name, failure, kind, warn, title, offers] of faults)
    await check(`set-up wizard: ${name} shows its own box and leaves the install button`, async () => {
      const { context, page } = await openWizard({ failures: [failure] });
      await page.getByRole('heading', { name: 'Install Pelmor' }).waitFor();
      await page.getByRole('button', { name: 'Install Pelmor' }).click();
      const box = page.getByRole('alert');
      await box.waitFor();
      assert.equal(await box.getAttribute('data-setup-error-kind'), kind);
      assert.equal((await box.getAttribute('class')).includes('setup-error--warn'), warn);
      await box.getByText(title, { exact: true }).waitFor();
      await box.getByText(failure).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Install without checksum' }).isVisible(), offers);
      await page.getByRole('button', { name: 'Install Pelmor' }).waitFor();
      assert.equal(await page.getByTestId('setup-wizard').getAttribute('data-step'), 'runtime');
      assert.deepEqual(page.problems, []);
      if (kind === 'checksum_missing') await shot(page, 'setup-checksum-missing-dark-1280');
      await context.close();
    });

  await check('set-up wizard: no checksum, then the unverified install with progress, a key saved, and entry', async () => {
    const { context, page } = await openWizard({ failures: ['checksum required'] });
    await page.getByRole('button', { name: 'Install Pelmor' }).click();
    await page.getByRole('alert').waitFor();
    await page.getByText('No checksum sidecar', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Install without checksum' }).click();
    // The progress the host reports, through the event the page listens to.
    await page.getByText('Mirror: 127.0.0.1:8443').waitFor();
    await page.waitForFunction(() => Number(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) === 55);
    await shot(page, 'setup-installing-dark-1280');
    await page.getByRole('heading', { name: 'Sign in or connect a provider' }).waitFor();
    const installs = await calls(page, 'cli_install_latest');
    assert.deepEqual(installs, [{ allowUnverified: null }, { allowUnverified: true }]);
    assert.deepEqual((await calls(page, 'probe_cli')).at(-1), { manualPath: '/home/u/.pelmor/bin/pelmor' });

    // Every entry can be used; the key goes to the secrets.
    assert.equal(await page.getByRole('button', { name: /Browser OAuth/ }).isDisabled(), false);
    assert.equal(await page.getByRole('button', { name: /Custom relay/ }).isDisabled(), false);
    await page.getByRole('button', { name: /Skip for now/ }).waitFor();
    await page.getByRole('button', { name: /Official API key/ }).click();
    const save = page.getByRole('button', { name: 'Save key' });
    assert.equal(await save.isDisabled(), true);
    await page.getByRole('textbox', { name: 'Official API key' }).fill('  sk-test-123  ');
    await save.click();
    await page.getByRole('heading', { name: 'You’re ready' }).waitFor();
    assert.deepEqual(await calls(page, 'secrets_set'), [{ officialApiKey: 'sk-test-123', relayBaseUrl: null, relayApiKey: null, defaultModel: null }]);
    assert.equal(await page.locator('[data-setup-check=auth]').getAttribute('class'), 'is-ok');
    assert.equal(await page.locator('[data-setup-check=cli]').getAttribute('class'), 'is-ok');
    await page.getByRole('button', { name: 'Enter Pelmor' }).click();
    await page.getByTestId('sidebar').waitFor();
    const stored = await page.evaluate(() => window.__setup.settings);
    assert.deepEqual(
      [stored.setupWizardCompleted, stored.authSetupDeferred, stored.setupSkipped, stored.onboardingDone, stored.locale],
      [true, false, false, true, 'en'],
    );
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('set-up wizard: a custom relay is saved as the active provider, tested, and reaches Ready', async () => {
    const { context, page } = await openWizard();
    await page.getByRole('button', { name: 'Install Pelmor' }).click();
    await page.getByRole('heading', { name: 'Sign in or connect a provider' }).waitFor();
    await page.getByRole('button', { name: /Custom relay/ }).click();
    const save = page.getByRole('button', { name: 'Save & test' });
    assert.equal(await save.isDisabled(), true);
    await page.getByRole('textbox', { name: 'Base URL' }).fill(' https://relay.example/v1 ');
    await page.getByLabel('API key').fill('sk-relay');
    await page.getByRole('combobox', { name: 'Message format' }).selectOption('chat_completions');
    await save.click();
    await page.getByRole('heading', { name: 'You’re ready' }).waitFor();
    assert.deepEqual(await calls(page, 'providers_upsert'), [
      { id: 'relay', model: 'default', baseUrl: 'https://relay.example/v1', name: 'Custom relay', apiKey: 'sk-relay', apiBackend: 'chat_completions', setAsDefault: true },
    ]);
    assert.deepEqual(await calls(page, 'providers_ping'), [{ baseUrl: 'https://relay.example/v1', apiKey: 'sk-relay' }]);
    assert.equal(await page.locator('[data-setup-check=auth]').getAttribute('class'), 'is-ok');
    assert.equal(await page.locator('.setup-status').textContent(), 'Account connected');
    await shot(page, 'setup-relay-ready-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('set-up wizard: by keyboard, leaving the key or relay form, or a refused browser sign-in, puts the focus back on its choice', async () => {
    const { context, page } = await openWizard();
    await page.getByRole('button', { name: 'Install Pelmor' }).click();
    await page.getByRole('heading', { name: 'Sign in or connect a provider' }).waitFor();
    const focusedChoice = () => page.evaluate(() => document.activeElement?.closest('.setup-option')?.querySelector('strong')?.textContent ?? document.activeElement?.tagName);
    for (const choice of ['Official API key', 'Custom relay']) {
      await page.getByRole('button', { name: new RegExp(`^${choice}`) }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Cancel', exact: true }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('list', { name: 'Sign in or connect a provider' }).waitFor();
      assert.equal(await focusedChoice(), choice);
    }
    // The first browser sign-in is refused: the choices come back, and the keyboard with them.
    await page.getByRole('button', { name: /^Browser OAuth/ }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('Login denied in browser').waitFor();
    assert.equal(await focusedChoice(), 'Browser OAuth');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('set-up wizard: a custom relay whose test fails is saved and says why on Ready', async () => {
    const { context, page } = await openWizard();
    await page.getByRole('button', { name: 'Install Pelmor' }).click();
    await page.getByRole('button', { name: /Custom relay/ }).click();
    await page.getByRole('textbox', { name: 'Base URL' }).fill('https://relay.example/v1');
    await page.getByLabel('API key').fill('sk-wrong');
    await page.getByRole('button', { name: 'Save & test' }).click();
    await page.getByRole('heading', { name: 'You’re ready' }).waitFor();
    assert.equal(await page.locator('.setup-status').textContent(), 'HTTP 401: Authentication Fails');
    assert.equal((await calls(page, 'providers_upsert')).length, 1);
    await context.close();
  });

  await check('set-up wizard: Browser OAuth shows a refusal, then reaches Ready after an approved sign-in', async () => {
    const { context, page } = await openWizard();
    await page.getByRole('button', { name: 'Install Pelmor' }).click();
    await page.getByRole('heading', { name: 'Sign in or connect a provider' }).waitFor();
    await page.getByRole('button', { name: /Browser OAuth/ }).click();
    await page.getByText('Login denied in browser').waitFor();
    assert.equal(await page.getByTestId('setup-wizard').getAttribute('data-step'), 'account');
    await page.getByRole('button', { name: /Browser OAuth/ }).click();
    await page.getByRole('heading', { name: 'You’re ready' }).waitFor();
    assert.deepEqual(await calls(page, 'account_login'), [{ method: 'oauth' }, { method: 'oauth' }]);
    assert.equal(await page.locator('[data-setup-check=auth]').getAttribute('class'), 'is-ok');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('set-up wizard: "Use existing CLI sign-in" adopts the signed-in agent tool and reaches Ready', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: 'dark', locale: 'en-US' });
    await context.addInitScript(() => (window.__setupStart = { installed: true, cliAuthPresent: true }));
    await context.addInitScript(installShell);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    await page.goto(`${server.origin}/`);
    await page.getByRole('heading', { name: 'Sign in or connect a provider' }).waitFor();
    const reuse = page.getByRole('button', { name: /Use existing CLI sign-in \(recommended\)/ });
    await reuse.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'You’re ready' }).waitFor();
    assert.deepEqual(await calls(page, 'import_dovu_cli_config'), [{}]);
    assert.deepEqual(await calls(page, 'account_login'), []);
    assert.equal(await page.locator('[data-setup-check=auth]').getAttribute('class'), 'is-ok');
    // The page's account state is read again, so the user menu agrees with the wizard.
    await page.waitForFunction(() => window.__setup.calls.some(([c, a]) => c === 'account_status' && a.refreshBilling === true));
    await shot(page, 'setup-reuse-cli-ready-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('agent tool offer in the chat: a failed update is told, a good one hides the bar and restarts the agents; the dismissed offer stays hidden after a reload', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, colorScheme: 'dark', locale: 'en-US' });
    await context.addInitScript(() => {
      window.__setupStart = { installed: true, settings: { setupWizardCompleted: true, onboardingDone: true }, updateFailures: ['pelmor update failed: disk full'] };
    });
    await context.addInitScript(installShell);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    await page.goto(`${server.origin}/`);
    await page.getByTestId('sidebar').waitFor();
    const bar = page.getByRole('region', { name: 'Update Pelmor CLI' });
    await bar.waitFor({ timeout: 15000 });
    await bar.getByText('Pelmor CLI 0.2.100 → 0.2.130 available').waitFor();
    await shot(page, 'chat-update-bar-dark-1280');
    await bar.getByRole('button', { name: 'Update Pelmor CLI' }).click();
    await page.getByText('Update failed: pelmor update failed: disk full').waitFor();
    assert.equal(await bar.isVisible(), true);
    assert.deepEqual(await calls(page, 'agents_recycle_all'), []);
    await bar.getByRole('button', { name: 'Update Pelmor CLI' }).click();
    await bar.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__setup.calls.some(([c]) => c === 'agents_recycle_all'));
    assert.deepEqual(await calls(page, 'cli_update_install'), [
      { channel: null, version: null, force: null },
      { channel: null, version: null, force: null },
    ]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('pelmor.cliUpdateNotice.v1')));
    assert.equal(stored.dismissedLatest, '0.2.130');

    // The same offer after a reload stays hidden: one check is asked, no bar follows.
    await page.reload();
    await page.getByTestId('sidebar').waitFor();
    await page.waitForFunction(() => window.__setup.calls.some(([c]) => c === 'cli_update_check'), null, { timeout: 15000 });
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('cli-update-bar').count(), 0);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('set-up wizard: keyboard alone installs, skips the account and enters; no sideways scroll in any look', async () => {
    for (const [width, height, scheme] of [[1280, 860, 'light'], [390, 844, 'dark'], [390, 844, 'light']]) {
      const { context, page } = await openWizard({ width, height, scheme });
      const install = page.getByRole('button', { name: 'Install Pelmor' });
      await install.waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Install Pelmor' && !b.disabled));
      await install.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: /Skip for now/ }).waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `no sideways scroll at ${width}px (${overflow})`);
      await shot(page, `setup-account-${scheme}-${width}`);
      await page.getByRole('button', { name: /Skip for now/ }).focus();
      await page.keyboard.press('Enter');
      const enter = page.getByRole('button', { name: 'Enter Pelmor' });
      await enter.waitFor();
      await shot(page, `setup-ready-${scheme}-${width}`);
      await enter.focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('sidebar').or(page.getByTestId('titlebar')).first().waitFor();
      const stored = await page.evaluate(() => window.__setup.settings);
      assert.deepEqual([stored.authSetupDeferred, stored.setupSkipped], [true, true]);
      assert.deepEqual(page.problems, []);
      await context.close();
    }
  });
}

// Alone: its own browser and page server.
if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
  const require = createRequire(path.join(root, 'frontend', 'package.json'));
  const { chromium } = require('playwright-core');
  const shotsAt = process.argv.indexOf('--shots');
  const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const server = await startPageServer();
  let passed = 0;
  let failed = 0;
  const check = async (name, body) => {
    try {
      await body();
      passed++;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n     ')}`);
    }
  };
  try {
    await setupChecks({ browser, server, check, shots });
  } finally {
    await server.close();
    await browser.close();
  }
  console.log(`set-up wizard e2e: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
