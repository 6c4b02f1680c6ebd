#!/usr/bin/env node
// The page in a real browser (Debian's Chromium driven by playwright-core), served under
// the desktop shell's exact content security policy: browser preview (no host) and the
// mirror client mode against a loopback stand-in of the mirror. Prints one line per check
// and ends with "page e2e: N passed, N failed".
// Usage: page_browser.mjs [--shots <dir>]   (screenshots of every state when given)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { runChatAround } from './chat_around.mjs';
import { chatMenuChecks } from './chat_menus_browser.mjs';
import { chatCardChecks } from './chat_cards_browser.mjs';
import { chatDailyChecks } from './chat_daily_browser.mjs';
import { composerTypingChecks } from './composer_typing_browser.mjs';
import { startPageServer } from './page_server.mjs';
import { chatChecks } from './chat_browser.mjs';
import { settingsChecks } from './settings_browser.mjs';
import { providersChecks } from './providers_browser.mjs';
import { accountChecks } from './account_browser.mjs';
import { modelLayersChecks } from './model_layers_browser.mjs';
import { agentHomeChecks } from './agent_home_browser.mjs';
import { mcpTabChecks } from './mcp_tab_browser.mjs';
import { appearanceChecks } from './appearance_browser.mjs';
import { phoneFeedbackChecks } from './phone_feedback_browser.mjs';
import { mirrorTabChecks } from './mirror_tab_browser.mjs';
import { memoryCardChecks } from './memory_card_browser.mjs';
import { extensionsChecks } from './extensions_browser.mjs';
import { rulesSkillsChecks } from './rules_skills_browser.mjs';
import { runtimeCardsChecks } from './runtime_cards_browser.mjs';
import { gitPageChecks } from './git_page_browser.mjs';
import { setupChecks } from './setup_browser.mjs';
import { exportChecks } from './chat_export_browser.mjs';
import { titlebarChecks } from './titlebar_browser.mjs';
import { wallpaperChecks } from './wallpaper_browser.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });

// playwright-core gives every launch a fresh --user-data-dir of its own (and refuses one
// passed by hand), so each run starts from an empty profile.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

let passed = 0;
let failed = 0;
// PAGE_CHECKS=<regex> runs only the checks whose names match (while working on one screen).
const only = process.env.PAGE_CHECKS ? new RegExp(process.env.PAGE_CHECKS) : null;
async function check(name, body) {
  if (only && !only.test(name)) return;
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n     ')}`);
  }
}

// A fresh page that records every policy violation and every script error.
async function open(server, route, { viewport = { width: 1280, height: 800 }, colorScheme = 'dark', init, context: given } = {}) {
  const context = given ?? (await browser.newContext({ viewport, colorScheme, locale: 'en-US' }));
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  await context.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`)),
  );
  await page.goto(server.origin + route);
  return { page, context };
}

async function shot(page, name) {
  if (!shots) return;
  await page.waitForTimeout(150);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const clean = (page) => assert.deepEqual(page.problems, []);

// The stand-in's answers; a check may swap one for its own run and put it back.
const answers = {
    'projects.list': [],
    'sessions.list': [{ id: 's1', title: 'Fix the login form' }],
    'settings.get': { locale: 'system', sessionDataMode: 'independent' },
    'models.list': [],
    'composer.prefsResolve': { modelId: 'pelmor-2.1' },
    'account.status': { profile: { signedIn: true } },
    'session.getState': { sessionId: null, agentSessionId: null, state: 'idle', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '' },
};
const server = await startPageServer({ answers });

try {
  await check('the boot gate paints before any script, in the boot theme', async () => {
    for (const [bootTheme, scheme, expected] of [['light', 'dark', 'light'], [undefined, 'light', 'light'], ['blue', 'dark', 'dark']]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: scheme });
      await context.route(/\/assets\/.*\.js$/, (r) => r.abort());
      if (bootTheme) await context.addInitScript((t) => (window.__PELMOR_BOOT_THEME__ = t), bootTheme);
      const { page } = await open(server, '/', { context });
      assert.equal(await page.getAttribute('html', 'data-theme'), expected);
      assert.equal(await page.getByTestId('setup-booting').getAttribute('role'), 'status');
      assert.equal(await page.locator('.boot-title').textContent(), '欢迎使用 Pelmor');
      if (bootTheme === 'light') await shot(page, 'boot-gate-light-1280');
      if (bootTheme === undefined) {
        const { page: dark } = await open(server, '/', { context: await darkStatic() });
        await shot(dark, 'boot-gate-dark-1280');
      }
      await context.close();
    }
  });

  await check('the boot gate stops pulsing when reduced motion is preferred', async () => {
    const context = await browser.newContext({ reducedMotion: 'reduce' });
    await context.route(/\/assets\/.*\.js$/, (r) => r.abort());
    const { page } = await open(server, '/', { context });
    assert.equal(await page.locator('.boot-logo').evaluate((e) => getComputedStyle(e).animationName), 'none');
    await context.close();
  });

  await check('browser preview boots to the workbench under the shell policy, with no violation', async () => {
    const { page, context } = await open(server, '/');
    const shell = page.getByTestId('app-shell');
    await shell.waitFor();
    assert.equal(await shell.getAttribute('data-host'), 'browser');
    assert.equal(await shell.getAttribute('data-gate'), 'ready');
    await page.getByRole('button', { name: 'New session' }).waitFor();
    // Widths set by React go through the style object, which the policy allows.
    assert.equal(await page.getByTestId('sidebar').evaluate((e) => e.getBoundingClientRect().width), 268);
    // The stylesheet applied: the title bar has its height.
    assert.equal(await page.getByTestId('titlebar').evaluate((e) => e.getBoundingClientRect().height), 48);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await shot(page, 'workbench-dark-1280');
    clean(page);
    await context.close();
  });

  await check('every control of the workbench has a role and a name, and the keyboard reaches them with visible focus', async () => {
    const { page, context } = await open(server, '/');
    await page.getByRole('button', { name: 'New session' }).waitFor();
    for (const name of ['New session', 'Plugins', 'Scheduled', 'Settings', 'Hide sidebar', 'Zen mode — hide side panes', 'Show/hide sidebar'])
      await page.getByRole('button', { name, exact: true }).waitFor();
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('button, [role=button], [role=tab], select, input, a[href]')].filter((e) => {
        const name = e.getAttribute('aria-label') || e.textContent?.trim() || e.labels?.[0]?.textContent?.trim();
        return !name;
      }).length,
    );
    assert.equal(unnamed, 0);
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { tag: e.tagName, outline: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    assert.equal(focused.tag, 'BUTTON');
    assert.equal(focused.outline, 'solid');
    assert.ok(focused.width >= 2);
    await shot(page, 'focus-visible-dark-1280');
    // Enter on the focused control works like a click: the plugins view opens by keyboard.
    for (let i = 0; i < 8; i++) {
      if ((await page.evaluate(() => document.activeElement?.textContent)) === 'Plugins') break;
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    await page.getByTestId('plugins-view').waitFor();
    await page.getByRole('tab', { name: 'Plugins' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Skills' }).getAttribute('aria-selected'), 'true');
    assert.equal(new URL(page.url()).hash, '#/plugins/skills');
    clean(page);
    await context.close();
  });

  await check('routes load their lazy screens and the hash follows', async () => {
    const { page, context } = await open(server, '/#/plugins/market');
    await page.getByTestId('plugins-view').waitFor();
    assert.equal(await page.getByRole('tab', { name: 'Plugins' }).getAttribute('aria-selected'), 'true');
    await shot(page, 'plugins-dark-1280');
    await page.getByRole('button', { name: 'Scheduled' }).click();
    await page.getByTestId('automations-view').waitFor();
    assert.equal(new URL(page.url()).hash, '#/automations');
    await page.getByRole('button', { name: 'Show/hide sidebar' }).click();
    await page.getByTestId('side-workbench').waitFor();
    await shot(page, 'automations-side-dark-1280');
    await page.goto(server.origin + '/#/settings/nowhere');
    await page.getByTestId('settings-page').waitFor();
    assert.equal(await page.getByTestId('settings-page').getAttribute('data-section'), 'general');
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name.split('/').pop()));
    assert.ok(loaded.some((n) => n.startsWith('SettingsPage-')), 'settings is its own chunk');
    assert.ok(!loaded.some((n) => n.startsWith('DoctorModal-')), 'the doctor chunk waits until it is opened');
    clean(page);
    await context.close();
  });

  await check('the entry page\'s initial script stays within 250 KB gzip; every other screen is a chunk of its own', async () => {
    const dist = path.join(root, 'dist');
    const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
    const initial = [...html.matchAll(/<(?:script[^>]*type="module"[^>]*src|link[^>]*rel="modulepreload"[^>]*href)="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(initial.length > 0, 'the entry script is named in index.html');
    // Measured as the page benchmark does (gzip level 9).
    const gzip = initial.reduce((sum, f) => sum + zlib.gzipSync(fs.readFileSync(path.join(dist, f)), { level: 9 }).length, 0);
    assert.ok(gzip <= 250 * 1024, `initial script ${(gzip / 1024).toFixed(1)} KB gzip`);
    assert.ok(!initial.some((f) => /\/(SettingsPage|SetupWizard|DoctorModal|AutomationsPage|KnowledgeConnectorsPage|SideWorkbench)-/.test(f)), initial.join(' '));
  });

  await check('shortcuts open the help and the doctor, Escape closes and focus returns', async () => {
    const { page, context } = await open(server, '/');
    await page.getByRole('button', { name: 'New session' }).focus();
    await page.keyboard.press('Control+/');
    const help = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await help.waitFor();
    await shot(page, 'shortcut-help-dark-1280');
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'New session');
    await page.keyboard.press('Control+Shift+D');
    await page.getByRole('dialog', { name: 'Doctor' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.keyboard.press('Control+b');
    await page.getByRole('button', { name: 'Show sidebar', exact: true }).waitFor();
    clean(page);
    await context.close();
  });

  await check('language switches between English, Simplified and Traditional Chinese and survives a reload', async () => {
    const { page, context } = await open(server, '/#/settings/general/app');
    const select = page.getByTestId('settings-language');
    await select.selectOption('zh');
    await page.getByRole('heading', { name: '设置' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await select.selectOption('zh-TW');
    await page.getByRole('heading', { name: '設定' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-TW');
    await page.getByRole('button', { name: /返回應用|返回应用/ }).click();
    await page.getByRole('button', { name: '新建會話' }).waitFor();
    await shot(page, 'workbench-zh-TW-dark-1280');
    await page.reload();
    await page.getByRole('button', { name: '新建會話' }).waitFor();
    await page.goto(server.origin + '/#/settings/general/app');
    await page.getByTestId('settings-language').selectOption('en');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    clean(page);
    await context.close();
  });

  await check('the light theme applies, persists across a reload, and the layout record survives', async () => {
    const { page, context } = await open(server, '/#/settings/appearance/theme');
    await page.getByRole('radio', { name: 'Light' }).check();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    await shot(page, 'settings-light-1280');
    await page.getByRole('button', { name: /Back to app/ }).click();
    await page.getByRole('button', { name: 'Hide sidebar', exact: true }).click();
    await page.reload();
    await page.getByTestId('app-shell').waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    await page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
    await shot(page, 'workbench-light-1280');
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmor-gui.theme')), 'light');
    const bg = await page.evaluate(() => getComputedStyle(document.querySelector('.app-shell')).backgroundColor);
    assert.equal(bg, 'rgb(244, 244, 246)');
    clean(page);
    await context.close();
  });

  await check('the sidebar edge resizes by drag and by keys, keeps its width, and collapses when dragged too narrow', async () => {
    const { page, context } = await open(server, '/');
    const sidebar = page.getByTestId('sidebar');
    const edge = page.getByRole('separator', { name: 'Resize sidebar' });
    await edge.waitFor();
    const width = async () => Math.round((await sidebar.boundingBox()).width);
    const start = await width();
    const box = await edge.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + 200;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 60, y, { steps: 4 });
    await page.mouse.up();
    assert.equal(await width(), start + 60);
    await edge.focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await width(), start + 44);
    assert.equal(await edge.getAttribute('aria-valuenow'), String(start + 44));
    await page.reload();
    await edge.waitFor();
    assert.equal(await width(), start + 44);
    const again = await edge.boundingBox();
    await page.mouse.move(again.x + 3, y);
    await page.mouse.down();
    await page.mouse.move(again.x - 200, y, { steps: 4 });
    await page.mouse.up();
    await sidebar.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
    assert.equal(await width(), 200);
    clean(page);
    await context.close();
  });

  await check('a preference the storage refuses is reported, not lost', async () => {
    const { page, context } = await open(server, '/', {
      init: () => {
        const real = Storage.prototype.setItem;
        Storage.prototype.setItem = function (k, v) {
          if (k === 'pelmor-gui.layout') throw new DOMException('full', 'QuotaExceededError');
          return real.call(this, k, v);
        };
      },
    });
    await page.getByRole('button', { name: 'Hide sidebar', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Could not save the preference pelmor-gui.layout: storage is full' }).waitFor();
    await page.getByRole('button', { name: 'Show sidebar', exact: true }).waitFor();
    await context.close();
  });

  await check('the mirror client links to the host, loads through the socket and names the host account', async () => {
    server.requests.length = 0;
    const { page, context } = await open(server, `/t/${server.token}/`);
    const shell = page.getByTestId('app-shell');
    await shell.waitFor();
    assert.equal(await shell.getAttribute('data-host'), 'mirror');
    assert.equal(await shell.getAttribute('data-mirror'), '1');
    assert.equal(await shell.getAttribute('data-phone'), null);
    const pill = page.getByTestId('mirror-link');
    await page.waitForFunction(() => document.querySelector('[data-testid=mirror-link]')?.getAttribute('data-phase') === 'connected');
    await pill.filter({ hasText: 'Host Person' }).waitFor();
    assert.match(await pill.getAttribute('title'), /Host Person · Linked to host/);
    await page.getByText('Fix the login form').waitFor();
    const methods = server.requests.map((r) => r.method).sort();
    for (const m of ['projects.list', 'sessions.list', 'settings.get', 'models.list', 'composer.prefsResolve', 'account.status']) assert.ok(methods.includes(m), m);
    assert.equal(server.requests.find((r) => r.method === 'account.status').params.refreshBilling, false);
    assert.ok(!methods.includes('probe_cli'));
    assert.equal(await page.getByRole('button', { name: 'Connect device' }).count(), 0);
    await shot(page, 'mirror-dark-1280');
    clean(page);
    await context.close();
  });

  await check('host events reach the mirror client, and it reconnects after the socket drops', async () => {
    const { page, context } = await open(server, `/t/${server.token}/`);
    await page.getByText('Fix the login form').waitFor();
    // Ten quick changes: one reload of the list after the quiet time.
    const reloads = () => server.requests.filter((r) => r.method === 'sessions.list').length;
    const start = reloads();
    for (let i = 0; i < 10; i++) server.emit('sessions://changed', {});
    await page.waitForTimeout(600);
    assert.equal(reloads() - start, 1);
    const opened = server.connections();
    server.dropClients();
    for (let i = 0; i < 50 && server.connections() === opened; i++) await page.waitForTimeout(100);
    assert.equal(server.connections(), opened + 1, 'the page opened a new socket');
    await page.waitForFunction(() => document.querySelector('[data-testid=mirror-link]')?.getAttribute('data-phase') === 'connected', null, { timeout: 8000 });
    assert.equal(server.clients(), 1);
    clean(page);
    await context.close();
  });

  await check('a phone-sized mirror client uses the phone layout and its account sheet', async () => {
    for (const scheme of ['dark', 'light']) {
      const { page, context } = await open(server, `/t/${server.token}/`, { viewport: { width: 390, height: 844 }, colorScheme: scheme });
      const shell = page.getByTestId('app-shell');
      await shell.waitFor();
      assert.equal(await shell.getAttribute('data-phone'), '1');
      assert.equal(await page.getByTestId('sidebar').count(), 0);
      await page.getByRole('button', { name: 'Account' }).waitFor();
      await page.waitForTimeout(300);
      await shot(page, `mirror-phone-${scheme}-390`);
      await page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
      await page.getByTestId('sidebar').waitFor();
      await shot(page, `mirror-phone-drawer-${scheme}-390`);
      await page.keyboard.press('Escape');
      await page.getByTestId('sidebar').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Account' }).click();
      const sheet = page.getByRole('dialog', { name: 'Account & status' });
      await sheet.waitFor();
      await sheet.locator('strong', { hasText: 'Host Person' }).waitFor();
      await shot(page, `mirror-phone-account-${scheme}-390`);
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      clean(page);
      await context.close();
    }
  });

  await check('on a phone the add button opens the tools sheet, whose pages step back and close by Escape', async () => {
    answers['projects.list'] = [{ id: 'p1', name: 'Webshop', path: '/home/me/webshop' }];
    answers['models.list'] = [
      { id: 'my-local', label: 'My Local', source: 'custom' },
      { id: 'pelmor-2.1', label: 'Pelmor 2.1', source: 'official', reasoningEfforts: ['high', 'medium', 'low'] },
      { id: 'pelmor-2.1-pro', label: 'Pelmor 2.1 Pro', source: 'official' },
    ];
    try {
      for (const scheme of ['dark', 'light']) {
        const { page, context } = await open(server, `/t/${server.token}/`, { viewport: { width: 390, height: 844 }, colorScheme: scheme });
        await page.getByTestId('app-shell').waitFor();
        // The desktop bar's pickers give way to the one add button.
        const add = page.getByRole('button', { name: 'Add', exact: true });
        await add.waitFor();
        assert.equal(await page.getByRole('combobox', { name: 'Model' }).count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Attach files' }).count(), 0);
        await add.click();
        const root = page.getByRole('dialog', { name: 'Tools' });
        await root.waitFor();
        assert.equal(await add.getAttribute('aria-expanded'), 'true');
        assert.equal(await root.getByRole('button', { name: 'Back' }).count(), 0);
        await root.getByRole('button', { name: /^Project\s*General/ }).waitFor();
        await root.getByRole('button', { name: /^Model\s*Pelmor 2\.1 · High/ }).waitFor();
        await root.getByRole('button', { name: /^Access\s*Agent · Request approval/ }).waitFor();
        // No chat yet, so no context figure and no row for it.
        assert.equal(await root.getByRole('button', { name: /^Context usage/ }).count(), 0);
        await shot(page, `mirror-phone-tools-${scheme}-390`);

        await root.getByRole('button', { name: /^Project/ }).click();
        const projects = page.getByRole('dialog', { name: 'Project' });
        await projects.waitFor();
        assert.equal(await projects.getByRole('button', { name: 'General' }).getAttribute('aria-pressed'), 'true');
        assert.equal(await projects.getByRole('button', { name: 'Webshop' }).getAttribute('aria-pressed'), 'false');
        await projects.getByRole('button', { name: 'Add project' }).waitFor();
        await page.keyboard.press('Escape');
        await root.waitFor();

        await root.getByRole('button', { name: /^Model/ }).click();
        const models = page.getByRole('dialog', { name: 'Model' });
        await models.waitFor();
        const groups = await models.locator('section h3').allTextContents();
        assert.deepEqual(groups, ['Official models', 'Custom models']);
        assert.equal(await models.getByRole('button', { name: 'Pelmor 2.1', exact: true }).getAttribute('aria-pressed'), 'true');
        await shot(page, `mirror-phone-tools-model-${scheme}-390`);
        await models.getByRole('button', { name: /^Reasoning/ }).click();
        const effort = page.getByRole('dialog', { name: 'Reasoning' });
        await effort.waitFor();
        assert.deepEqual(await effort.locator('button[aria-pressed]').allTextContents(), ['High', 'Medium', 'Low']);
        assert.equal(await effort.getByRole('button', { name: 'High' }).getAttribute('aria-pressed'), 'true');
        // From the effort page Back leads to the model page, and the keyboard stays in the sheet.
        await effort.getByRole('button', { name: 'Back' }).click();
        await models.waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.closest('dialog')?.getAttribute('data-testid')), 'tools-sheet');
        await models.getByRole('button', { name: /^Reasoning/ }).click();
        await effort.waitFor();
        await page.keyboard.press('Escape');
        await models.waitFor();
        await page.keyboard.press('Escape');
        await root.waitFor();

        await root.getByRole('button', { name: /^Access/ }).click();
        const access = page.getByRole('dialog', { name: 'Access' });
        await access.waitFor();
        await access.getByRole('region', { name: 'Mode' }).getByRole('button', { name: 'Plan' }).click();
        assert.equal(await access.getByRole('button', { name: 'Plan' }).getAttribute('aria-pressed'), 'true');
        assert.equal(await access.getByRole('region', { name: 'Permission' }).getByRole('button', { name: 'Request approval' }).getAttribute('aria-pressed'), 'true');
        await shot(page, `mirror-phone-tools-access-${scheme}-390`);
        await access.getByRole('button', { name: 'Back' }).click();
        await root.getByRole('button', { name: /^Access\s*Plan · Request approval/ }).waitFor();

        // Escape on the root closes, and the focus goes back to the add button.
        await page.keyboard.press('Escape');
        await root.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Add');

        // Choosing a model closes the sheet; the mirror cannot store it, which the phone is told.
        await add.click();
        await root.getByRole('button', { name: /^Model/ }).click();
        await models.getByRole('button', { name: 'Pelmor 2.1 Pro' }).click();
        await root.waitFor({ state: 'detached' });
        await page.getByText('Use the desktop app for this').waitFor();
        await add.click();
        await root.getByRole('button', { name: /^Model\s*Pelmor 2\.1 Pro/ }).waitFor();
        await root.getByRole('button', { name: 'Close' }).click();
        await root.waitFor({ state: 'detached' });
        clean(page);
        await context.close();
      }
    } finally {
      answers['projects.list'] = [];
      answers['models.list'] = [];
    }
  });

  await check('at 821 px the mirror keeps the desktop layout; at 820 px it is a phone', async () => {
    const { page, context } = await open(server, `/t/${server.token}/`, { viewport: { width: 821, height: 800 } });
    await page.getByTestId('app-shell').waitFor();
    assert.equal(await page.getByTestId('app-shell').getAttribute('data-phone'), null);
    await page.setViewportSize({ width: 820, height: 800 });
    await page.waitForFunction(() => document.querySelector('[data-testid=app-shell]')?.getAttribute('data-phone') === '1');
    await context.close();
  });

  await check('a wrong mirror token shows the link as not established', async () => {
    const { page, context } = await open(server, '/t/wrong/', { viewport: { width: 1280, height: 800 } });
    await page.getByTestId('app-shell').waitFor();
    await page.waitForTimeout(800);
    assert.notEqual(await page.getByTestId('mirror-link').getAttribute('data-phase'), 'connected');
    await shot(page, 'mirror-unlinked-dark-1280');
    await context.close();
  });
  await chatChecks({ browser, check, open, shot, clean });
  await settingsChecks({ browser, check, shot, clean });
  await providersChecks({ browser, check, shot });
  await accountChecks({ browser, check, shot });
  await modelLayersChecks({ browser, check, shot });
  await agentHomeChecks({ browser, check, shot });
  await mcpTabChecks({ browser, check, shot });
  await appearanceChecks({ browser, check, shot });
  await phoneFeedbackChecks({ browser, check, shot });
  await titlebarChecks({ browser, check, shot });
  await wallpaperChecks({ browser, check, shot });
  await exportChecks({ check, open, shot, clean });

  await runChatAround({ browser, server, check, shot });
  await chatMenuChecks({ browser, server, check, shot });
  await chatCardChecks({ browser, server, check, shot });
  await chatDailyChecks({ browser, server, check, shot });
  await composerTypingChecks({ browser, server, check, shot });
  await mirrorTabChecks({ browser, server, check, shots });
  await memoryCardChecks({ browser, server, check, shots });
  await extensionsChecks({ browser, server, check, shots });
  await rulesSkillsChecks({ browser, server, check, shots });
  await runtimeCardsChecks({ browser, server, check, shots });
  await gitPageChecks({ browser, server, check, shots });
  await setupChecks({ browser, server, check, shots });
} finally {
  await browser.close();
  await server.close();
}

// A context that shows only the static gate (no script), in the dark scheme.
async function darkStatic() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
  await context.route(/\/assets\/.*\.js$/, (r) => r.abort());
  return context;
}

console.log(`page e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
