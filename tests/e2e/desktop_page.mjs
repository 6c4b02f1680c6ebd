#!/usr/bin/env node
// The page in the real desktop window (WebKitGTK under Xvfb, driven by WebKitWebDriver),
// started with the built-in mock agent as a newcomer would: boot gate → start-up check
// (asynchronous commands through the generated client) → the set-up placeholder naming the
// mock agent → the workbench under the shell's own content security policy; a language
// switch; a theme and a language that survive a restart; and the close request (an event)
// answered by the page with the quit command (a synchronous one).
// Usage: desktop_page.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, appRunning, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);

const attr = (driver, selector, name) =>
  driver.sync(`const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;`, [selector, name]);

// Clicks the button whose visible text or accessible name is `name`, as a person would find it.
const click = (driver, name) =>
  driver.sync(
    `const b = [...document.querySelectorAll('button, [role=radio], input[type=radio]')].find((e) =>
       (e.getAttribute('aria-label') || e.textContent || (e.labels && e.labels[0] && e.labels[0].textContent) || '').trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [name],
  );

async function shot(driver, name) {
  if (shots) await driver.screenshot(path.join(shots, `${name}.png`));
}

async function main() {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  await harness.startDisplay(env);

  const token = `p${process.pid}a`;
  let driver = await harness.launch(env, token, [], {});

  // The static boot gate, then the start-up check decides: with only the mock agent and
  // no finished set-up, the set-up wizard opens on its account step (the mock agent counts as
  // the tool found).
  await until('the set-up gate', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) === 'setup', 20000);
  assert.equal(await attr(driver, '[data-testid=app-shell]', 'data-host'), 'desktop');
  await until('the wizard on its account step', async () => (await attr(driver, '[data-testid=setup-wizard]', 'data-step')) === 'account');
  await shot(driver, 'desktop-setup');
  assert.ok(await click(driver, 'Skip for now'));
  await until('the ready step', async () => (await attr(driver, '[data-testid=setup-wizard]', 'data-step')) === 'ready');
  assert.equal(await attr(driver, '[data-setup-check=cli]', 'class'), 'is-ok');
  assert.ok(await click(driver, 'Enter Pelmor'));
  await until('the workbench', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) === 'ready');

  // React and the style sheet work under the shell's policy: widths set from script apply,
  // the sheet's rules apply, and no inline script of the page itself was needed.
  const looks = await driver.sync(`return {
      sidebar: document.querySelector('[data-testid=sidebar]').getBoundingClientRect().width,
      titlebar: document.querySelector('[data-testid=titlebar]').getBoundingClientRect().height,
      lang: document.documentElement.lang,
      marks: performance.getEntriesByType('mark').map((m) => m.name),
    };`);
  assert.equal(looks.sidebar, 268);
  assert.equal(looks.titlebar, 48);
  assert.equal(looks.lang, 'en');
  assert.ok(looks.marks.includes('pelmor:interactive'));
  await shot(driver, 'desktop-workbench-dark');

  // A language switch from the settings page.
  await until('the workbench frame', () => driver.sync(`return !!document.querySelector('[data-testid=sidebar]');`));
  assert.ok(await click(driver, 'Settings'));
  await until('the settings page', () => driver.sync(`return !!document.querySelector('[data-testid=settings-page]');`));
  await driver.sync(`location.hash = '#/settings/general/app'; return true;`);
  await until('the language choice', () => driver.sync(`return !!document.querySelector('[data-testid=settings-language]');`));
  for (const [lang, heading, tag] of [['zh', '设置', 'zh-CN'], ['zh-TW', '設定', 'zh-TW']]) {
    await driver.sync(
      `const s = document.querySelector('[data-testid=settings-language]'); s.value = arguments[0];
       s.dispatchEvent(new Event('change', { bubbles: true }));`,
      [lang],
    );
    await until(`the ${lang} texts`, async () => {
      const now = await driver.sync(`return [document.querySelector('#settings-title').textContent, document.documentElement.lang];`);
      return now[0] === heading && now[1] === tag;
    });
  }
  await driver.sync(`location.hash = '#/settings/appearance/theme'; return true;`);
  await until('the theme choice', () => driver.sync(`return !!document.querySelector('input[type=radio]');`));
  assert.ok((await click(driver, '浅色')) || (await click(driver, '淺色')));
  await until('the light theme', async () => (await attr(driver, 'html', 'data-theme')) === 'light');
  await shot(driver, 'desktop-settings-zh-TW-light');
  // The settings record is saved after the page has changed: the close waits for it.
  const stored = () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(appHome(env), 'settings.json'), 'utf8'));
    } catch {
      return {};
    }
  };
  await until('the stored language and theme', async () => stored().locale === 'zh-TW' && stored().theme === 'light');

  // The close request reaches the page as an event; with nothing busy the page answers with
  // the quit command and the program ends.
  await driver.sync(`window.__PELMOR_SHELL__.invoke('plugin:window|close', {}); return true;`).catch(() => {});
  await until('the application to quit', async () => !appRunning(token), 15000);

  // After a restart the theme and the language are still there, before any screen is shown.
  const token2 = `p${process.pid}b`;
  driver = await harness.launch(env, token2);
  await until('the page after the restart', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) !== null);
  assert.equal(await attr(driver, 'html', 'data-theme'), 'light');
  assert.equal(await attr(driver, '[data-testid=app-shell]', 'data-lang'), 'zh-TW');
  assert.equal(await driver.sync(`return localStorage.getItem('pelmor-gui.theme');`), 'light');
  // The start-up check reads the same stored settings: the language stays when it answers.
  await until('the start-up check after the restart', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) !== 'loading');
  assert.equal(await attr(driver, '[data-testid=app-shell]', 'data-lang'), 'zh-TW');
  await shot(driver, 'desktop-after-restart');
  console.log('desktop page: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 200000 ms')), 200000));
try {
  await Promise.race([main(), timer]);
  harness.cleanup();
  process.exit(0);
} catch (error) {
  console.error(error);
  await harness.dump();
  harness.cleanup();
  process.exit(1);
}
