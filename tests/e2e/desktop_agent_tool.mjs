#!/usr/bin/env node
// The agent tool's own cards of CLI / Runtime in the real desktop window (WebKitGTK under
// Xvfb, driven by WebKitWebDriver) against the program itself, with the fake agent tool as
// `pelmor` on PATH: the worktree DB row with its counts and a rebuild; a leader started,
// listed, detailed and stopped with no leader process left; a serve started whose copied URL a
// WebSocket client connects with (a wrong key is refused), only the masked secret after a
// reload, the probe reaching it and a stop leaving no process; then, the tool on PATH
// replaced by an older one, every card says "not available".
// Usage: desktop_agent_tool.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { Harness, freePort, passStartupGate, until } from './desktop_harness.mjs';

const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));
const WebSocket = createRequire(path.join(repoRoot, 'tests', 'fixtures', 'standins', 'package.json'))('ws');

const go = (driver, route) => driver.sync(`location.hash = arguments[0]; return true;`, [`#/settings/${route}`]);
const text = (driver) => driver.sync(`return document.body.innerText;`);
const waitText = async (driver, needle, ms = 30000) => {
  console.log(`waiting for "${needle}"`);
  await until(`"${needle}" on the page`, async () => (await text(driver)).includes(needle), ms).catch(async (error) => {
    console.log(`the page reads:\n${await text(driver)}`);
    throw error;
  });
};
// Clicks the button whose accessible name (its label or its text) is `name`, inside the open
// dialog when `inDialog`.
const click = (driver, name, inDialog = false) =>
  until(`the button "${name}"`, () =>
    driver.sync(
      `const scope = arguments[1] ? document.querySelector('dialog[open], [role=dialog]') : document;
       const b = scope && [...scope.querySelectorAll('button')].find((e) => !e.disabled && ((e.getAttribute('aria-label') || e.textContent).trim() === arguments[0]));
       if (!b) return false; b.click(); return true;`,
      [name, inDialog],
    ),
  );
// The text field of the row labelled `label`, set as a person types and leaves it.
const setField = (driver, label, value) =>
  driver.sync(
    `const l = [...document.querySelectorAll('.settings-row__label')].find((e) => e.textContent === arguments[0]);
     const c = l && document.querySelector('input[aria-labelledby="' + l.id + '"]');
     if (!c) return false;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, arguments[1]);
     c.dispatchEvent(new Event('input', { bubbles: true })); c.dispatchEvent(new Event('focusout', { bubbles: true })); return true;`,
    [label, value],
  );
const processesWith = (needle) =>
  (spawnSync('pgrep', ['-f', '--', needle], { encoding: 'utf8' }).stdout || '').split(/\s+/).filter(Boolean);
const answer = (url) =>
  new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.on('open', () => {
      ws.close();
      resolve('open');
    });
    ws.on('error', (e) => resolve(e.message));
  });

async function main() {
  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  // The fake tool, or (once `old-tool` exists) an older tool without these sub-commands.
  const oldFlag = path.join(harness.root, 'old-tool');
  fs.writeFileSync(
    path.join(bin, 'pelmor'),
    `#!/bin/sh\n[ -f ${JSON.stringify(oldFlag)} ] && export FAKE_TOOL_STYLE=old\nexec ${JSON.stringify(path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor'))} "$@"\n`,
  );
  fs.chmodSync(path.join(bin, 'pelmor'), 0o755);
  const socket = path.join(harness.root, 'run', 'leader.sock');
  const db = path.join(harness.root, 'worktrees.db');
  fs.writeFileSync(db, 'db');
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}`, DOVU_LEADER_SOCKET: socket, FAKE_WORKTREE_DB: db });
  await harness.startDisplay(env);
  let driver = await harness.launch(env, `a${process.pid}a`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);

  await go(driver, 'runtime/cli');
  await waitText(driver, 'File present on disk');
  await waitText(driver, '12 total · 10 alive');
  await click(driver, 'Rebuild');
  await waitText(driver, 'Rebuild CLI worktree DB?');
  await click(driver, 'Rebuild', true);
  await waitText(driver, 'Worktree DB rebuilt — 12 discovered · 2 registered · 10 already tracked');
  await shot(driver, 'desktop-worktree-db');

  await go(driver, 'runtime/connection');
  await waitText(driver, 'Socket not found');
  await click(driver, 'Start leader');
  await waitText(driver, 'Running leaders (1)', 45000);
  assert.equal(processesWith(`--leader-socket ${socket}`).length, 1, 'one leader process');
  const leaderPid = (await text(driver)).match(/PID (\d+) · 0\.9\.0 · app/)?.[1];
  assert.ok(leaderPid, 'the listed leader shows its pid');
  await click(driver, `Details of leader ${leaderPid}`);
  await waitText(driver, 'Version 0.9.0 · protocol 3');
  await shot(driver, 'desktop-leader-running');
  await click(driver, 'Stop leader');
  await waitText(driver, 'Stop all leaders?');
  await click(driver, 'Stop all', true);
  await waitText(driver, 'Socket not found', 45000);
  await until('no leader process', async () => processesWith(`--leader-socket ${socket}`).length === 0);

  const port = await freePort();
  const bind = `127.0.0.1:${port}`;
  assert.ok(await setField(driver, 'Agent serve (WebSocket)', bind));
  // What the page copies is recorded: the clipboard of a headless window is not readable.
  await driver.sync(`window.__copied = []; navigator.clipboard.writeText = async (t) => { window.__copied.push(t); }; return true;`);
  await click(driver, 'Start serve');
  await waitText(driver, 'Port open', 45000);
  await click(driver, 'Copy connection URL');
  const url = await until('the copied URL', async () => (await driver.sync('return window.__copied[0] || null;')));
  assert.match(url, new RegExp(`^ws://127\\.0\\.0\\.1:${port}/ws\\?server-key=[A-Za-z0-9_-]{43}$`));
  const secret = url.split('server-key=')[1];
  assert.ok(!(await text(driver)).includes(secret), 'the plain secret is never on screen');
  assert.equal(await answer(url), 'open');
  assert.equal(await answer(`ws://${bind}/ws?server-key=wrong`), 'Unexpected server response: 401');
  const serveArgs = processesWith(`agent serve --bind ${bind}`);
  assert.equal(serveArgs.length, 1, 'one serve process');
  const cmdline = fs.readFileSync(`/proc/${serveArgs[0]}/cmdline`, 'utf8');
  assert.ok(!cmdline.includes(secret), 'the secret is not on the serve command line');

  await driver.sync(`location.reload(); return true;`);
  await until('the page and its bridge', () => driver.sync('return !!window.__PELMOR_SHELL__;'));
  await go(driver, 'runtime/connection');
  await waitText(driver, `Secret: ••••${secret.slice(-4)}`);
  await waitText(driver, 'Full connection values are only available right after Start');
  assert.ok(!(await text(driver)).includes('Copy connection URL'));
  await click(driver, 'Probe');
  await waitText(driver, `Reachable · ${bind}`);
  await shot(driver, 'desktop-serve-running');
  await click(driver, 'Stop serve');
  await waitText(driver, 'Port closed', 30000);
  await until('no serve process', async () => processesWith(`agent serve --bind ${bind}`).length === 0);

  fs.writeFileSync(oldFlag, '');
  // The old page is marked, so the wait below ends on the reloaded one.
  await driver.sync(`window.__beforeReload = true; location.hash = '#/settings/runtime/cli'; location.reload(); return true;`);
  await until('the reloaded page and its bridge', () => driver.sync('return !window.__beforeReload && !!window.__PELMOR_SHELL__;'));
  await waitText(driver, 'worktree DB is not available');
  await go(driver, 'runtime/connection');
  await waitText(driver, 'Leader controls are not available on this CLI.');
  await waitText(driver, 'Agent serve is not available on this CLI.');
  assert.ok(!/Start (leader|serve)/.test(await text(driver)), 'nothing to start on an older tool');
  await shot(driver, 'desktop-agent-tool-old');

  console.log('desktop agent tool: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 280000 ms')), 280000));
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
