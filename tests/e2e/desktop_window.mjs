#!/usr/bin/env node
// End-to-end test of the desktop window: starts its own X server (Xvfb), session bus and
// WebKitWebDriver, lets the driver launch the program with --automation, and drives the
// real page through window.__PELMOR_SHELL__: a synchronous and an asynchronous command, an
// event, the local-file scheme's scope, window operations from a chat window, the relay of a
// second start, the close protocol with and without a tray host, and quitting with file
// dialogs open.
// Usage: desktop_window.mjs <path to pelmor-gui>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Harness, appHome, appPid, appRunning, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const harness = new Harness(program);
const start = (...args) => harness.start(...args);
const deadline = (ms) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms));

// A stand-in for a desktop's tray host: owns the StatusNotifierWatcher name on the bus.
function startTrayHost(env) {
  const script = `
from gi.repository import Gio, GLib
Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE, None,
    lambda *a: print('owned', flush=True), None)
GLib.MainLoop().run()`;
  const host = start('/usr/bin/python3', ['-c', script], env, 'tray-host');
  return until('tray host', async () => host.output.includes('owned') && host, 10000);
}

async function main() {
  // The application home where a fresh install puts it (~/.local/share/pelmor/gui/data), and
  // a temporary folder of the test's own, so that no allow pattern covers the project folders
  // below.
  const env = harness.env({ TMPDIR: path.join(harness.root, 'tmp') });
  delete env.PELMOR_GUI_HOME;
  delete env.XDG_DATA_HOME;
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  const home = appHome(env);
  const dataHome = path.join(env.HOME, '.local', 'share');

  // 0. Without a display the core runs headless, with no GTK, and ends on SIGTERM.
  const headlessEnv = { ...env, DOVU_MIRROR_HEADLESS: '1' };
  delete headlessEnv.DISPLAY;
  const headless = start(program, [], headlessEnv, 'headless');
  await until('the headless start', async () => headless.output.includes('running headless'));
  const ended = new Promise((resolve) => headless.on('exit', (code, signal) => resolve({ code, signal })));
  headless.kill('SIGTERM');
  assert.deepEqual(await ended, { code: 0, signal: null });

  await harness.startDisplay(env);

  // 1. Started hidden in the tray, without a tray host, quitting on close.
  const token = `t${process.pid}a`;
  let driver = await harness.launch(env, token, ['--start-in-tray'], { closeToTray: false });
  const calls = await driver.run(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const shell = window.__PELMOR_SHELL__;
      const out = {};
      out.theme = window.__PELMOR_BOOT_THEME__;
      out.sync = await shell.invoke('tray_set_busy_count', { count: 2 });
      out.async = await shell.invoke('general_workspace_path');
      await shell.invoke('session_plan_chrome_set', { sessionId: 's1', chrome: { title: 'Plan', visible: true } });
      out.chrome = await shell.invoke('session_plan_chrome_get', { sessionId: 's1' });
      out.chromeKeys = Object.keys(out.chrome).slice(0, 3);
      try { await shell.invoke('session', {}); } catch (e) { out.unknown = e; }
      try { await shell.invoke('tray_set_busy_count', { count: -1 }); } catch (e) { out.badArgs = e; }
      try { await shell.invoke('plugin:window|center', {}); } catch (e) { out.acl = e; }
      await shell.invoke('plugin:store|set', { path: 'page.json', key: 'k', value: [1, 2] });
      await shell.invoke('plugin:store|save', { path: 'page.json' });
      out.stored = await shell.invoke('plugin:store|get', { path: 'page.json', key: 'k' });
      // A chat in a window of its own: built once, then brought forward (a second build of
      // the same label would fail).
      out.chatWindow = [
        await shell.invoke('open_session_window', { sessionId: ' chat-1 ', title: 'First' }),
        await shell.invoke('open_session_window', { sessionId: 'chat-1', title: '  ' }),
      ];
      try { await shell.invoke('open_session_window', { sessionId: 'a.b' }); } catch (e) { out.badWindow = e; }
      out.visibility = document.visibilityState;
      // The page's content security policy admits no inline script of its own.
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(inline);
      out.inlineRan = window.__inlineRan === true;
      done(out);
    })().catch((e) => done({ failed: String(e) }));`);
  assert.equal(calls.failed, undefined, calls.failed);
  assert.equal(calls.sync, null);
  assert.equal(calls.async, path.join(home, 'workspaces', 'general'));
  assert.equal(calls.chrome.title, 'Plan');
  assert.deepEqual(calls.chromeKeys, ['title', 'body', 'entries']);
  assert.equal(calls.unknown, 'Command session not found');
  assert.equal(calls.badArgs, 'invalid args `count` for command `tray_set_busy_count`: invalid value: integer `-1`, expected u32');
  assert.equal(calls.acl, 'Command plugin:window|center not allowed by ACL');
  assert.ok(['light', 'dark'].includes(calls.theme));
  assert.equal(calls.visibility, 'hidden');
  assert.equal(calls.inlineRan, false);
  assert.deepEqual(calls.stored, [1, 2]);
  assert.deepEqual(calls.chatWindow, [null, null]);
  assert.equal(calls.badWindow, 'invalid session id for window label');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dataHome, 'com.pelmor.gui', 'page.json'), 'utf8')), { k: [1, 2] });

  // The local-file scheme serves files inside its scope and refuses secret files; the
  // application home under ~/.local/share is inside it (pasted pictures, thumbnails).
  const png = fs.readFileSync(path.join(home, 'cache', 'tray-icon.png'));
  const place = (file) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, png);
    return file;
  };
  const loadImages = (files) => driver.run(`
    const done = arguments[arguments.length - 1];
    const load = (file) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = 'asset://localhost/' + encodeURIComponent(file);
    });
    Promise.all(arguments[0].map(load)).then(done);`, [files]);
  place(path.join(env.HOME, 'Pictures', 'ok.png'));
  place(path.join(home, 'secrets.json'));
  fs.symlinkSync(path.join(home, 'secrets.json'), path.join(env.HOME, 'Pictures', 'link.png'));
  const images = await loadImages([path.join(env.HOME, 'Pictures', 'ok.png'), path.join(home, 'secrets.json'),
    path.join(env.HOME, 'Pictures', 'link.png'), place(path.join(home, 'attachments', 'paste', 'pasted.png')),
    place(path.join(home, 'cache', 'image-thumbs', 'thumb.png')), place(path.join(dataHome, 'keyrings', 'other.png'))]);
  assert.deepEqual(images, ['loaded', 'refused', 'refused', 'loaded', 'loaded', 'refused']);

  // A project folder outside every allowed folder is served from the moment the project is
  // added trusted, or trusted later, while the application runs.
  const trustedShot = place(path.join(harness.root, 'work', 'trusted', 'shot.png'));
  const laterShot = place(path.join(harness.root, 'work', 'later', 'shot.png'));
  assert.deepEqual(await loadImages([trustedShot, laterShot]), ['refused', 'refused']);
  const later = await driver.run(`
    const done = arguments[arguments.length - 1];
    const shell = window.__PELMOR_SHELL__;
    (async () => {
      await shell.invoke('project_add', { path: arguments[0], trust: true });
      done(await shell.invoke('project_add', { path: arguments[1], trust: false }));
    })().catch((e) => done({ failed: String(e) }));`,
    [path.dirname(trustedShot), path.dirname(laterShot)]);
  assert.equal(later.failed, undefined, later.failed);
  assert.deepEqual(await loadImages([trustedShot, laterShot]), ['loaded', 'refused']);
  await driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke('project_trust', { id: arguments[0] }).then(done, (e) => done(String(e)));`, [later.id]);
  assert.deepEqual(await loadImages([trustedShot, laterShot]), ['loaded', 'loaded']);

  // Window operations act on the window that calls them: from the chat window, set_title and
  // close reach that window, and the main window neither changes nor hears of a close.
  const mainHandle = await driver.current();
  const handles = await driver.handles();
  assert.equal(handles.length, 2, JSON.stringify(handles));
  const mainTitle = await driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.listen('app://close-requested', () => { window.__closeAsked = true; });
    window.__PELMOR_SHELL__.invoke('plugin:window|title', {}).then(done, (e) => done({ failed: String(e) }));`);
  await driver.switchTo(handles.find((h) => h !== mainHandle));
  await until('the chat window and its bridge', () => driver.sync('return !!window.__PELMOR_SHELL__;'));
  const chat = await driver.run(`const done = arguments[arguments.length - 1];
    const shell = window.__PELMOR_SHELL__;
    (async () => {
      await shell.invoke('plugin:window|set_title', { value: 'Chat only' });
      done({ title: await shell.invoke('plugin:window|title', {}), hash: location.hash });
    })().catch((e) => done({ failed: String(e) }));`);
  assert.deepEqual(chat, { title: 'Chat only', hash: '#/session/chat-1' });
  await driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke('plugin:window|close', {}).then(() => done(true), () => done(true));
    setTimeout(() => done(true), 500);`).catch(() => {});
  await until('the chat window to close', async () => (await driver.handles()).length === 1, 10000);
  await driver.switchTo(mainHandle);
  const mainAfter = await driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke('plugin:window|title', {}).then(
      (title) => setTimeout(() => done({ title, asked: window.__closeAsked === true }), 500));`);
  assert.deepEqual(mainAfter, { title: mainTitle, asked: false });
  assert.ok(appRunning(token));

  // A second start hands its arguments over and ends; the running one shows its window. (An
  // argument that is not an option: an unknown option would end the start with 2.)
  const second = spawnSync(program, ['from-second-start'], { env, timeout: 20000 });
  assert.equal(second.status, 0, String(second.stderr));
  await until('the window shown by the second start', () =>
    driver.sync('return document.visibilityState === "visible";'));

  // Closing without a tray host asks the page; the page, with no chat busy, confirms the quit
  // itself (desktop_page.mjs follows the request and its answer).
  await driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke('plugin:window|close', {}).then(() => done(true), () => done(true));
    setTimeout(() => done(true), 200);`).catch(() => {});
  await until('the application to quit', async () => !appRunning(token), 10000);

  // 2. With a tray host and closeToTray on, closing hides the window and asks nothing.
  await startTrayHost(env);
  const token2 = `t${process.pid}b`;
  driver = await harness.launch(env, token2, [], { closeToTray: true });
  const hidden = await driver.run(`
    const done = arguments[arguments.length - 1];
    let asked = false;
    window.__PELMOR_SHELL__.listen('app://close-requested', () => { asked = true; });
    window.__PELMOR_SHELL__.invoke('plugin:window|close', {});
    const started = Date.now();
    (function wait() {
      if (document.visibilityState === 'hidden' || Date.now() - started > 5000) done({ asked, state: document.visibilityState });
      else setTimeout(wait, 50);
    })();`);
  assert.deepEqual(hidden, { asked: false, state: 'hidden' });
  assert.ok(appRunning(token2));

  // A page other than the application's own gets no bridge, and the handler refuses it.
  await driver.call('POST', `/session/${driver.session}/url`, { url: 'about:blank' });
  const foreign = await driver.run(`
    const done = arguments[arguments.length - 1];
    const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelmor;
    if (!port) return done({ shell: !!window.__PELMOR_SHELL__, port: false });
    port.postMessage({ name: 'general_workspace_path', args: {} }).then(
      (reply) => done({ shell: !!window.__PELMOR_SHELL__, reply: JSON.parse(reply) }),
      (error) => done({ shell: !!window.__PELMOR_SHELL__, error: String(error) }));`);
  assert.equal(foreign.shell, false);
  if (foreign.reply) assert.deepEqual(foreign.reply, { ok: false, error: "IPC refused: not the application's page" });
  // SIGTERM ends the application the orderly way.
  process.kill(appPid(token2), 'SIGTERM');
  await until('the application to end on SIGTERM', async () => !appRunning(token2), 10000);

  // 3. Open file dialogs, even many, hold no worker: other commands keep answering. And they
  // do not keep the application up: SIGTERM closes them and ends it.
  const token3 = `t${process.pid}c`;
  driver = await harness.launch(env, token3, [], { closeToTray: false });
  const busy = await driver.run(`
    const done = arguments[arguments.length - 1];
    const shell = window.__PELMOR_SHELL__;
    for (let i = 0; i < 16; i++) shell.invoke('pick_agent_profile', {}).catch(() => {});
    (async () => {
      const listed = await shell.invoke('sessions_list', {});
      const probed = await shell.invoke('probe_cli', { manualPath: '/no/such/tool' });
      done({ listed: Array.isArray(listed), probed: typeof probed });
    })().catch((e) => done({ failed: String(e) }));`);
  assert.deepEqual(busy, { listed: true, probed: 'object' });
  const dialogsOnScreen = () => {
    const tree = spawnSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' }).stdout ?? '';
    return tree.split('\n').filter((line) => line.includes('"Select agent profile')).length;
  };
  await until('sixteen open dialogs', async () => dialogsOnScreen() >= 16, 20000);
  const pid = appPid(token3);
  assert.ok(pid);
  process.kill(pid, 'SIGTERM');
  await until('the application to end with its dialogs open', async () => !appRunning(token3), 10000);

  console.log('desktop window: all checks passed');
}

const timer = deadline(240000);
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
