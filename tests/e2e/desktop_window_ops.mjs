#!/usr/bin/env node
// The shell's window operations as the page uses them in the real desktop window (WebKitGTK
// under Xvfb, driven by WebKitWebDriver): the zoom keys pressed as keys zoom the web view,
// the page's theme reaches the window's dark preference, and opening the side panel in a
// narrow window widens the window to fit it, within the monitor's work area; the page is
// allowed the desktop notifications it asks for once the workbench is ready.
// Usage: desktop_window_ops.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);

const shell = (driver, key, args = {}) =>
  driver.run(
    `const done = arguments[arguments.length - 1];
     window.__PELMOR_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e) }));`,
    [key, args],
  );

// Ctrl with a key, pressed through the driver's input actions: real key events in the web view.
async function chord(driver, key) {
  const control = '\uE009';
  await driver.call('POST', `/session/${driver.session}/actions`, {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: control },
          { type: 'keyDown', value: key },
          { type: 'keyUp', value: key },
          { type: 'keyUp', value: control },
        ],
      },
    ],
  });
  await driver.call('DELETE', `/session/${driver.session}/actions`).catch(() => {});
}

const storedTheme = (env) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(appHome(env), 'settings.json'), 'utf8')).theme;
  } catch {
    return undefined;
  }
};

const viewportWidth = (driver) => driver.sync('return window.innerWidth;');

async function main() {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  await harness.startDisplay(env);
  const driver = await harness.launch(env, `p${process.pid}w`, [], { setupWizardCompleted: true, theme: 'dark', locale: 'en' });
  // The start-up check decides; the set-up gate (the mock agent is no installed tool) leads on.
  const gate = await until('the start-up gate', () =>
    driver.sync(`const g = document.querySelector('[data-testid=app-shell]')?.getAttribute('data-gate'); return g === 'loading' ? null : g;`),
  30000);
  const press = (label) =>
    driver.sync(`const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]); if (b) b.click(); return !!b;`, [label]);
  if (gate === 'setup') {
    await until('the account step passed', () => press('Skip for now'));
    await until('the way past set-up', () => press('Enter Pelmor'));
  }
  await until('the workbench', () => driver.sync(`return !!document.querySelector('[data-testid=sidebar]');`), 30000);

  // ---- Notifications: asked for once the workbench is ready, allowed for the own page ----
  await until('notifications allowed', () => driver.sync(`return typeof Notification !== 'undefined' && Notification.permission === 'granted';`));

  // ---- Theme: the page's choice becomes the windows' dark preference ----
  await driver.sync(`location.hash = '#/settings/appearance/theme'; return true;`);
  for (const [label, expected] of [['Dark', 'dark'], ['Light', 'light'], ['Dark', 'dark']]) {
    // Chosen again while the page is still reading the settings record it may adopt.
    await until(`the ${expected} window after choosing ${label}`, async () => {
      await driver.sync(
        `const r = [...document.querySelectorAll('[role=radio], input[type=radio]')].find((e) =>
           (e.getAttribute('aria-label') || e.textContent || (e.labels && e.labels[0] && e.labels[0].textContent) || '').trim() === arguments[0]);
         if (r && !r.checked) r.click(); return true;`,
        [label],
      );
      return (await shell(driver, 'plugin:window|theme')).ok === expected;
    });
    // The next choice waits for this one to be stored: the page adopts the stored theme
    // when it reads the record again.
    await until(`the stored ${expected} theme`, async () => storedTheme(env) === expected);
  }
  // Following the system hands the choice back to the desktop (no dark preference here).
  assert.deepEqual(await shell(driver, 'plugin:app|set_app_theme', { theme: null }), { ok: null });
  assert.equal((await shell(driver, 'plugin:window|theme')).ok, 'light');
  assert.deepEqual(await shell(driver, 'plugin:app|set_app_theme', { theme: 'dark' }), { ok: null });
  assert.equal((await shell(driver, 'plugin:window|theme')).ok, 'dark');
  assert.match((await shell(driver, 'plugin:app|set_app_theme', { theme: 'sepia' })).error, /invalid args `theme`/);

  await driver.sync(`history.back(); return true;`);
  await until('the workbench again', () => driver.sync(`return !!document.querySelector('[data-testid=titlebar]');`));

  // ---- Window sizes: set, read back, and the monitor's work area ----
  assert.deepEqual(await shell(driver, 'plugin:window|set_size', { width: 900, height: 700 }), { ok: null });
  await until('the narrow window', async () => (await viewportWidth(driver)) === 900);
  const inner = (await shell(driver, 'plugin:window|inner_size')).ok;
  assert.deepEqual(inner, { width: 900, height: 700 });
  assert.equal((await shell(driver, 'plugin:window|scale_factor')).ok, 1);
  assert.equal((await shell(driver, 'plugin:window|is_fullscreen')).ok, false);
  const monitor = (await shell(driver, 'plugin:window|current_monitor')).ok;
  assert.deepEqual(monitor.size, { width: 1600, height: 1000 });
  assert.ok(monitor.workArea.size.width > 0 && monitor.workArea.size.width <= 1600);
  assert.match((await shell(driver, 'plugin:window|set_size', { width: 'wide', height: 700 })).error, /invalid args `width`/);

  // ---- Zoom keys: Ctrl + = zooms in by 0.2, Ctrl + - out, Ctrl + 0 back to 1 ----
  await driver.sync(`document.querySelector('[data-testid=titlebar]').click(); return true;`);
  for (const [key, zoom] of [['=', 1.2], ['=', 1.4], ['-', 1.2], ['0', 1]]) {
    await chord(driver, key);
    const expected = Math.round(900 / zoom);
    await until(`zoom ${zoom} after Ctrl ${key}`, async () => Math.abs((await viewportWidth(driver)) - expected) <= 1, 10000);
  }
  assert.match((await shell(driver, 'plugin:webview|set_webview_zoom', { value: 0 })).error, /invalid args `value`/);

  // ---- Widening: the side panel needs 268 + 360 + 400 px; the window grows to that + 16 ----
  await driver.sync(
    `const b = [...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === 'Show/hide sidebar'); b.click(); return true;`,
  );
  await until('the widened window', async () => (await viewportWidth(driver)) === 1044, 10000);
  assert.deepEqual((await shell(driver, 'plugin:window|inner_size')).ok, { width: 1044, height: 700 });
  await until('the side panel at its full width', () =>
    driver.sync(`const a = document.querySelector('.aside-host'); return a && a.getBoundingClientRect().width === 400;`),
  );
  if (shots) await driver.screenshot(path.join(shots, 'desktop-widened.png'));

  // A window already wide enough is left alone: close the panel, widen by hand, open again.
  await driver.sync(
    `[...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === 'Show/hide sidebar').click(); return true;`,
  );
  await shell(driver, 'plugin:window|set_size', { width: 1300, height: 700 });
  await until('the wider window', async () => (await viewportWidth(driver)) === 1300);
  await driver.sync(
    `[...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === 'Show/hide sidebar').click(); return true;`,
  );
  await until('the side panel', () => driver.sync(`return !!document.querySelector('.aside-host');`));
  assert.equal(await viewportWidth(driver), 1300);

  // A window placed near the right edge is widened and moved back inside the work area.
  await driver.sync(
    `[...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === 'Show/hide sidebar').click(); return true;`,
  );
  await shell(driver, 'plugin:window|set_size', { width: 900, height: 700 });
  await shell(driver, 'plugin:window|set_position', { x: 1000, y: 100 });
  await until('the window near the edge', async () => (await shell(driver, 'plugin:window|outer_position')).ok.x === 1000 && (await viewportWidth(driver)) === 900);
  await driver.sync(
    `[...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === 'Show/hide sidebar').click(); return true;`,
  );
  let seen = null;
  await until('the widened window inside the screen', async () => {
    const at = (await shell(driver, 'plugin:window|outer_position')).ok;
    const size = (await shell(driver, 'plugin:window|outer_size')).ok;
    seen = { at, size, viewport: await viewportWidth(driver) };
    return seen.viewport === 1044 && at.x + size.width <= 1600 && at.x >= 0;
  }, 10000).catch((error) => {
    throw new Error(`${error.message}; last seen ${JSON.stringify(seen)}`);
  });
  console.log('desktop window operations: all checks passed');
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
