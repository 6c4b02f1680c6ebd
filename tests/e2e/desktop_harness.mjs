// What the end-to-end runs of the desktop window share: an X server (Xvfb), a session bus,
// WebKitWebDriver launching the program with --automation, and scripts run in the real page.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The keys every settings.json must hold, with the program's defaults.
const requiredSettings = {
  theme: 'system',
  locale: 'en',
  sessionDataMode: 'independent',
  permissionPolicy: 'ask',
  mode: 'agent',
  onboardingDone: false,
  setupSkipped: false,
};

const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function isSocketOrFifo(file) {
  try {
    const st = fs.lstatSync(file);
    return st.isSocket() || st.isFIFO();
  } catch {
    return true;
  }
}

export class Harness {
  constructor(program) {
    this.program = program;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmor-e2e-'));
    this.children = [];
    this.drivers = [];
  }

  start(command, args, env, name) {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    child.logName = name;
    child.output = '';
    child.stdout.on('data', (d) => (child.output += d));
    child.stderr.on('data', (d) => (child.output += d));
    this.children.push(child);
    return child;
  }

  cleanup() {
    for (const child of this.children.reverse()) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }
    // A failed run's folder (the program's home with its log, the chats it stored) is kept
    // where PELMOR_E2E_KEEP_DIR says, to be looked at after the run.
    if (this.failed && process.env.PELMOR_E2E_KEEP_DIR) {
      const keep = path.join(process.env.PELMOR_E2E_KEEP_DIR, path.basename(this.root));
      fs.mkdirSync(process.env.PELMOR_E2E_KEEP_DIR, { recursive: true });
      fs.cpSync(this.root, keep, { recursive: true, filter: (from) => !isSocketOrFifo(from) });
      console.error(`--- the run's folder is kept in ${keep}`);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // What a failed run leaves to read: each helper's output, the page as it stood (its visible
  // text and what it logged) and the end of the program's log.
  async dump() {
    this.failed = true;
    for (const child of this.children) console.error(`--- ${child.logName}\n${child.output.slice(-3000)}`);
    for (const driver of this.drivers) {
      const page = await Promise.race([
        driver.sync('return { text: document.body.innerText, logged: window.__harnessLog ?? [] };'),
        sleep(5000).then(() => null),
      ]).catch((error) => ({ error: String(error) }));
      if (page) console.error(`--- the page\n${JSON.stringify(page, null, 1).slice(-6000)}`);
    }
    const logs = this.lastEnv ? path.join(appHome(this.lastEnv), 'logs') : null;
    for (const name of logs && fs.existsSync(logs) ? fs.readdirSync(logs) : []) {
      const file = path.join(logs, name);
      if (fs.statSync(file).isFile()) console.error(`--- ${name}\n${fs.readFileSync(file, 'utf8').slice(-8000)}`);
    }
  }

  env(extra = {}) {
    const r = this.root;
    const env = { ...process.env, HOME: path.join(r, 'home'), XDG_CONFIG_HOME: path.join(r, 'config'),
      XDG_DATA_HOME: path.join(r, 'data'), XDG_STATE_HOME: path.join(r, 'state'), XDG_CACHE_HOME: path.join(r, 'cache'),
      PELMOR_GUI_HOME: path.join(r, 'home', 'Documents', 'app'), NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11',
      // The program's own update check asks a loopback port that refuses, never a host outside.
      PELMOR_GUI_LATEST_URL: 'https://127.0.0.1:9/latest-gui.json', PELMOR_GUI_LATEST_MIRROR_URL: 'https://127.0.0.1:9/latest-gui.json',
      DOVU_APP_RELEASES_URL: 'https://127.0.0.1:9/releases/latest', DOVU_APP_RELEASES_HTML_URL: 'https://127.0.0.1:9/releases',
      ...extra };
    delete env.WAYLAND_DISPLAY;
    delete env.DOVU_MIRROR_HEADLESS;
    fs.mkdirSync(env.HOME, { recursive: true });
    return env;
  }

  // A `pelmor` launcher in this run's bin folder that answers --version and otherwise runs
  // the ACP SDK peer (tests/fixtures/acp-peer); `peerEnv` adds variables for the peer.
  peerLauncher(peerEnv = {}) {
    const bin = path.join(this.root, 'bin');
    fs.mkdirSync(bin, { recursive: true });
    const launcher = path.join(bin, 'pelmor');
    const vars = Object.entries(peerEnv).map(([k, v]) => `${k}=${JSON.stringify(v)} `).join('');
    fs.writeFileSync(
      launcher,
      `#!/bin/sh\ncase "$1" in --version|-V|version) echo "pelmor 0.3.0"; exit 0;; esac\nexec ${vars ? `env ${vars}` : ''}node ${JSON.stringify(path.join(repoRoot, 'tests', 'fixtures', 'acp-peer', 'peer.mjs'))} dispatch\n`,
    );
    fs.chmodSync(launcher, 0o755);
    return { bin, launcher };
  }

  async startDisplay(env) {
    const xvfb = this.start('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], env, 'Xvfb');
    env.DISPLAY = `:${await until('Xvfb', async () => xvfb.output.match(/^(\d+)\s*$/m)?.[1], 10000)}`;
    const bus = this.start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], env, 'dbus');
    env.DBUS_SESSION_BUS_ADDRESS = await until('session bus', async () => bus.output.match(/^(unix:\S+)/m)?.[1], 10000);
  }

  async launch(env, token, extraArgs = [], settings) {
    const home = appHome(env);
    fs.mkdirSync(home, { recursive: true });
    // The program reads a settings file without its required keys as damaged (and starts
    // from the defaults), so the record a check asks for is written whole.
    if (settings) fs.writeFileSync(path.join(home, 'settings.json'), JSON.stringify({ ...requiredSettings, ...settings }));
    const port = await freePort();
    this.start('WebKitWebDriver', [`--port=${port}`], env, 'driver');
    const driver = new Driver(port, this.program);
    driver.display = env.DISPLAY;
    this.lastEnv = env;
    await until('driver', async () => (await fetch(`${driver.base}/status`)).ok, 10000);
    await driver.newSession(['--automation', `--e2e-token=${token}`, ...extraArgs]);
    this.drivers.push(driver);
    await until('the page and its bridge', () => driver.sync('return !!window.__PELMOR_SHELL__;'));
    return driver;
  }
}

// Where the program keeps its application home in this environment: PELMOR_GUI_HOME, or the
// default place of a fresh install under the XDG data folder.
export function appHome(env) {
  if (env.PELMOR_GUI_HOME) return env.PELMOR_GUI_HOME;
  const data = env.XDG_DATA_HOME || path.join(env.HOME, '.local', 'share');
  return path.join(data, 'pelmor', 'gui', 'data');
}

// The process id of the program started with this token, or null.
export function appPid(token) {
  const found = spawnSync('pgrep', ['-f', `e2e-token=${token}`], { encoding: 'utf8' });
  const pids = found.status === 0 ? found.stdout.split(/\s+/).filter(Boolean).map(Number) : [];
  return pids.length ? Math.min(...pids) : null;
}

export function appRunning(token) {
  return spawnSync('pgrep', ['-f', `e2e-token=${token}`]).status === 0;
}

export async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits until `probe` returns a truthy value, polling; fails after `ms`.
export async function until(what, probe, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

export class Driver {
  constructor(port, program) {
    this.base = `http://127.0.0.1:${port}`;
    this.program = program;
  }
  async call(method, url, body) {
    const response = await fetch(this.base + url, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  async newSession(args) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: this.program, args } } },
    });
    this.session = value.sessionId;
  }
  // Runs an async script in the page; its last argument is the completion callback.
  run(script, args = []) {
    return this.call('POST', `/session/${this.session}/execute/async`, { script, args });
  }
  // Runs a script in the page and answers what it returns. WebKit runs a driver's script
  // inside a promise job, where the page's own queued microtasks (React's pending render
  // among them) may not have run yet; an event dispatched there can be undone by that
  // render. So the script runs in a task of its own, as a person's input would arrive.
  async sync(script, args = []) {
    const answer = await this.run(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       setTimeout(() => {
         try {
           done({ value: (function () { ${script}
}).apply(window, args) });
         } catch (error) {
           done({ error: String(error && error.stack || error) });
         }
       }, 0);`,
      args,
    );
    if (answer && 'error' in answer) throw new Error(`script failed: ${answer.error}`);
    return answer?.value;
  }
  // Window handles of the pages the driver sees, and a switch between them.
  handles() {
    return this.call('GET', `/session/${this.session}/window/handles`);
  }
  current() {
    return this.call('GET', `/session/${this.session}/window`);
  }
  switchTo(handle) {
    return this.call('POST', `/session/${this.session}/window`, { handle });
  }
  // An element of the page found by a script (null when the script answers nothing), and
  // the driver's own key presses on it, as a person makes them.
  async element(script, args = []) {
    const value = await this.sync(script, args);
    return value && typeof value === 'object' ? Object.values(value)[0] : null;
  }
  typeInto(id, text) {
    return this.call('POST', `/session/${this.session}/element/${id}/value`, { text });
  }
  // The driver's screenshot waits for the web view's next presentation; under Xvfb, in some
  // states of the page (seen with a dialog just opened), it never comes and the call never
  // answers. After a while the X server's own picture of the screen is taken instead (later
  // commands are not held up by the unanswered one).
  async screenshot(file) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 8000);
    const data = await fetch(`${this.base}/session/${this.session}/screenshot`, { signal: abort.signal })
      .then(async (response) => (response.ok ? (await response.json()).value : null))
      .catch(() => null)
      .finally(() => clearTimeout(timer));
    if (data) return fs.writeFileSync(file, Buffer.from(data, 'base64'));
    const grab = this.display ? spawnSync('import', ['-display', this.display, '-window', 'root', file], { timeout: 10000 }) : null;
    if (!grab || grab.status !== 0) console.error(`screenshot ${path.basename(file)} not taken: the driver did not answer`);
  }
}

// Keeps what the page says in passing (its console warnings and errors, each toast shown) for a
// failed run to print; installed again on every page load.
const keepPageLog = `
  if (window.__harnessLog) return true;
  const log = (window.__harnessLog = []);
  const said = (p) => {
    try {
      return p instanceof Error ? p.message : typeof p === 'string' ? p : JSON.stringify(p);
    } catch {
      return String(p);
    }
  };
  const keep = (kind, parts) => log.length < 200 && log.push(new Date().toISOString().slice(11, 23) + ' ' + kind + ' ' + parts.map(said).join(' '));
  for (const kind of ['warn', 'error']) {
    const was = console[kind].bind(console);
    console[kind] = (...parts) => { keep(kind, parts); was(...parts); };
  }
  new MutationObserver(() => {
    const toast = document.querySelector('.toast-region .toast');
    if (toast && toast.textContent !== log.lastToast) keep('toast', [(log.lastToast = toast.textContent)]);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`;

// Past the start-up check: a finished set-up goes straight to the workbench; the set-up
// wizard (the mock agent counts as the tool found) is passed the way a person would.
export async function passStartupGate(driver) {
  await driver.sync(keepPageLog).catch(() => null);
  const gate = () => driver.sync(`return document.querySelector('[data-testid=app-shell]')?.getAttribute('data-gate');`);
  await until('the start-up check', async () => ['ready', 'setup'].includes(await gate()), 30000);
  const press = (label) =>
    driver.sync(`const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled); if (!b) return false; b.click(); return true;`, [label]);
  if ((await gate()) === 'setup') {
    await until('the account step passed', () => press('Skip for now'), 10000);
    await until('the way past set-up', () => press('Enter Pelmor'), 10000);
  }
  await until('the workbench', async () => (await gate()) === 'ready', 10000);
}
