#!/usr/bin/env node
// A newcomer's first start in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver): a fresh application folder, no agent tool anywhere on PATH or in its home
// folder, and the download mirror a loopback HTTPS server with its own certificate authority
// (tests/fixtures/cli-mirror/server.mjs; the program trusts it through its CA-file setting).
// The set-up wizard installs the fake agent tool with progress, saves and tests a custom relay
// (the stand-in kit's model_provider on loopback HTTPS) and enters the workbench; the
// product tour runs from the settings page; the chat offers the newer tool; the update row
// installs a newer release from the mirror with progress; a chat then runs on that tool.
// Usage: desktop_setup.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Harness, appHome, until } from './desktop_harness.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const arg = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : null;
};
const shots = arg('--shots') ? path.resolve(arg('--shots')) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });

const platformText = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';

// A release of the fake agent tool: a script of more than 1024 bytes (the installer refuses
// smaller files) that answers --version with "pelmor <version>" and runs the fake tool.
function release(version) {
  let script = '#!/bin/sh\n';
  for (let i = 0; i < 24; i++) script += '# padding so the release is as large as a real executable must at least be ....\n';
  script += `FAKE_AGENT_VERSION='${version}' exec node '${path.join(root, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor')}' "$@"\n`;
  return script;
}

// Publishes `version` as the mirror's stable release, with its SHA256SUMS; the release body is
// sent slowly in small chunks so the progress has something to show.
function publish(files, version) {
  const dir = path.join(files, 'm', 'cli');
  fs.mkdirSync(dir, { recursive: true });
  const name = `dovu-${version}-${platformText}`;
  const body = release(version);
  fs.writeFileSync(path.join(dir, name), body);
  fs.writeFileSync(path.join(dir, `${name}.fault.json`), JSON.stringify({ slowMs: 120, chunk: 160 }));
  fs.writeFileSync(path.join(dir, 'SHA256SUMS'), `${crypto.createHash('sha256').update(body).digest('hex')}  ${name}\n`);
  fs.writeFileSync(path.join(dir, 'stable'), `${version}\n`);
}

const clickScript = `
  const [name, scope] = arguments;
  const within = scope === 'dialog' ? document.querySelector('dialog[open]') : document;
  if (!within) return false;
  const hit = [...within.querySelectorAll('button')].find((e) => (e.getAttribute('aria-label') || e.textContent || '').trim() === name && !e.disabled);
  if (!hit) return false;
  hit.click();
  return true;`;
const click = (driver, name, scope = null) => driver.sync(clickScript, [name, scope]);
const text = (driver) => driver.sync('return document.body.innerText;');
const attr = (driver, selector, name) => driver.sync(`const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;`, [selector, name]);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));
const theme = (driver, value) => driver.sync(`document.documentElement.setAttribute('data-theme', arguments[0]); return true;`, [value]);
const resize = (driver, width, height) => driver.call('POST', `/session/${driver.session}/window/rect`, { width, height }).catch(() => null);

// Four looks of the screen at hand: dark and light, wide and phone-narrow.
async function looks(driver, name) {
  if (!shots) return;
  for (const [w, h, size] of [[1280, 820, 'wide'], [390, 844, 'narrow']]) {
    await resize(driver, w, h);
    for (const look of ['dark', 'light']) {
      await theme(driver, look);
      await shot(driver, `${name}-${look}-${size}`);
    }
  }
  await resize(driver, 1280, 820);
  await theme(driver, 'dark');
}

// Samples what a progress bar shows while `done` is not yet true: the percents and texts seen.
async function watchProgress(driver, selector, done, ms) {
  const seen = { percents: new Set(), texts: new Set() };
  const end = Date.now() + ms;
  for (;;) {
    const now = await driver
      .sync(`const e = document.querySelector(arguments[0]); if (!e) return null; const bar = e.querySelector('[role=progressbar]'); return { percent: bar ? bar.getAttribute('aria-valuenow') : null, text: e.textContent };`, [selector])
      .catch(() => null);
    if (now) {
      if (now.percent !== null) seen.percents.add(Number(now.percent));
      seen.texts.add(now.text);
    }
    if (await done().catch(() => false)) return seen;
    if (Date.now() > end) throw new Error(`gave up waiting while watching ${selector}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

function startMirror(dir) {
  const child = spawn('node', [path.join(root, 'tests', 'fixtures', 'cli-mirror', 'server.mjs'), dir], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.logName = 'mirror';
  return child;
}

async function main(harness) {
  const mirrorDir = path.join(harness.root, 'mirror');
  const files = path.join(mirrorDir, 'files');
  publish(files, '0.2.100');
  const mirror = startMirror(mirrorDir);
  harness.children.push(mirror);
  const started = JSON.parse(await until('the mirror', async () => mirror.output.split('\n').find((l) => l.startsWith('{')), 30000));
  const base = `https://127.0.0.1:${started.port}/m/cli`;
  // The model provider the wizard's custom relay points at; it serves while its standard input
  // stays open. The program trusts both certificate authorities through one bundle.
  const provider = spawn('node', [path.join(root, 'tests', 'fixtures', 'standins', 'server.mjs'), 'model_provider'], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  provider.logName = 'model provider';
  provider.output = '';
  provider.stdout.on('data', (d) => (provider.output += d));
  provider.stderr.on('data', (d) => (provider.output += d));
  harness.children.push(provider);
  const standin = JSON.parse(await until('the model provider', async () => provider.output.split('\n').find((l) => l.startsWith('{')), 30000));
  const caBundle = path.join(harness.root, 'ca-bundle.pem');
  fs.writeFileSync(caBundle, fs.readFileSync(started.ca, 'utf8') + '\n' + fs.readFileSync(standin.ca, 'utf8'));

  // No agent tool on PATH (node stays reachable through /usr/bin for the fake tool itself),
  // none in the fresh home folder; the tool's own update refuses, so the update row has to
  // install from the mirror.
  const env = harness.env({
    PATH: '/usr/bin:/bin',
    PELMOR_GUI_HTTP_CA_FILE: caBundle,
    NO_PROXY: '127.0.0.1',
    PELMOR_GUI_CLI_MIRRORS: base,
    FAKE_AGENT_UPDATE_FAIL: 'this build cannot update itself',
    FAKE_AGENT_LATEST: '0.2.130',
  });
  delete env.PELMOR_GUI_ACP;
  delete env.DOVU_CLI_ALLOW_UNVERIFIED;
  const toolPath = path.join(env.HOME, '.pelmor', 'bin', 'pelmor');
  assert.equal(spawnSync('sh', ['-c', 'command -v pelmor zadiviv dovu'], { env }).status === 0, false, 'no agent tool on PATH');
  await harness.startDisplay(env);
  const token = `s${process.pid}a`;
  const driver = await harness.launch(env, token, [], undefined);
  await resize(driver, 1280, 820);

  // ---- The wizard finds no tool and installs it from the mirror ----
  await until('the set-up gate', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) === 'setup', 30000);
  await until('the runtime step without a tool', async () => (await attr(driver, '[data-testid=setup-wizard]', 'data-step')) === 'runtime' && (await text(driver)).includes('Required to enter the workbench.'), 20000);
  await until('the first probe to finish', () => driver.sync(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Install Pelmor' && !b.disabled);`), 20000);
  await looks(driver, 'setup-runtime');
  assert.ok(await click(driver, 'Install Pelmor'));
  const installSeen = await watchProgress(driver, '[data-testid=setup-progress]', async () => (await attr(driver, '[data-testid=setup-wizard]', 'data-step')) === 'account', 90000);
  const partial = [...installSeen.percents].filter((p) => p > 0 && p < 100);
  assert.ok(partial.length > 0, `the wizard showed the download between 0 and 100 % (saw ${[...installSeen.percents]})`);
  assert.ok([...installSeen.texts].some((t) => t.includes(`Mirror: 127.0.0.1:${started.port}`)), 'the wizard named the mirror');
  assert.ok(fs.existsSync(toolPath), 'the tool was installed into the agent tool home folder');
  assert.match(fs.readFileSync(toolPath, 'utf8'), /FAKE_AGENT_VERSION='0\.2\.100'/);
  assert.deepEqual(fs.readdirSync(path.dirname(toolPath)).filter((f) => f.includes('.part') || f.includes('.new-')), []);
  console.log(`ok   wizard: no tool found, installed 0.2.100 from the loopback mirror with progress ${[...installSeen.percents].sort((a, b) => a - b).join(', ')} %`);

  // ---- Account: a custom relay saved and tested against the provider, ready, enter ----
  const account = await text(driver);
  assert.ok(account.includes('Sign in or connect a provider'));
  assert.ok(account.includes('Browser OAuth'), 'the browser sign-in is offered');
  await looks(driver, 'setup-account');
  assert.ok(await until('the custom relay form', () => click(driver, 'Custom relayOpenAI-compatible base URL + key')));
  const relayUrl = `https://127.0.0.1:${standin.port}/v1`;
  await driver.sync(
    `const set = (e, v) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, v); e.dispatchEvent(new Event('input', { bubbles: true })); };
     const [url, key] = document.querySelectorAll('.setup-form input');
     set(url, arguments[0]); set(key, 'sk-good-wizard');
     const format = document.querySelector('.setup-form select');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(format, 'chat_completions');
     format.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [relayUrl],
  );
  assert.ok(await until('Save & test enabled', () => click(driver, 'Save & test')));
  await until('the ready step', async () => (await attr(driver, '[data-testid=setup-wizard]', 'data-step')) === 'ready', 30000);
  assert.equal(await attr(driver, '[data-setup-check=cli]', 'class'), 'is-ok');
  assert.equal(await attr(driver, '[data-setup-check=auth]', 'class'), 'is-ok');
  assert.ok((await text(driver)).includes('pelmor 0.2.100'));
  assert.equal(await driver.sync(`return document.querySelector('.setup-status')?.textContent ?? null;`), 'Account connected');
  const pings = await new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: standin.port, path: '/_standin/requests', ca: fs.readFileSync(standin.ca) }, (response) => {
      let body = '';
      response.on('data', (d) => (body += d));
      response.on('end', () => resolve(JSON.parse(body).filter((r) => r.path === '/v1/models')));
    }).on('error', reject);
  });
  assert.equal(pings.length, 1, JSON.stringify(pings));
  assert.equal(pings[0].headers.authorization, 'Bearer sk-good-wizard');
  const agentConfig = fs.readFileSync(path.join(appHome(env), 'agent-home', 'config.toml'), 'utf8');
  assert.match(agentConfig, /\[model\.relay\]/);
  assert.match(agentConfig, /default = "relay"/);
  assert.ok(!agentConfig.includes(`${standin.port}/v1/v1`));
  assert.equal(fs.statSync(path.join(appHome(env), 'agent-home', 'config.toml')).mode & 0o077, 0);
  await looks(driver, 'setup-ready');
  await looks(driver, 'setup-ready');
  assert.ok(await click(driver, 'Enter Pelmor'));
  await until('the workbench', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) === 'ready', 15000);
  const settingsFile = path.join(appHome(env), 'settings.json');
  const stored = await until('the completed set-up stored', async () => {
    const s = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    return s.setupWizardCompleted === true ? s : null;
  });
  assert.equal(stored.authSetupDeferred, false);
  assert.equal(stored.setupSkipped, false);
  assert.equal(stored.onboardingDone, true);
  assert.ok(!fs.readFileSync(settingsFile, 'utf8').includes('sk-good-wizard'), 'the key is not in the settings record');
  console.log('ok   wizard: "Custom relay" saved and tested against the provider, ready checklist, workbench entered and the set-up stored');

  // ---- The chat view offers the newer tool (its own check says 0.2.130) ----
  await until('the update bar', () => driver.sync(`return !!document.querySelector('[data-testid=cli-update-bar]');`), 20000);
  assert.ok((await text(driver)).includes('Pelmor CLI 0.2.100 → 0.2.130 available'));
  await looks(driver, 'chat-update-bar');
  assert.ok(await click(driver, 'Later'));
  const later = JSON.parse(await driver.sync(`return localStorage.getItem('pelmor.cliUpdateNotice.v1');`));
  assert.equal(later.dismissedLatest, '0.2.130');
  assert.ok(Math.abs(later.dismissedAt - Date.now()) < 120000);
  console.log('ok   update bar: offered 0.2.100 → 0.2.130 in the chat, "Later" remembered');

  // ---- The product tour from the settings page ----
  await driver.sync(`location.hash = '#/settings/about'; return true;`);
  await until('the tour button', () => click(driver, 'Product tour'), 15000);
  await until('the tour', () => driver.sync(`return !!document.querySelector('[data-testid=product-tutorial][open]');`));
  assert.ok((await text(driver)).includes('Step 1 of 9'));
  await looks(driver, 'product-tour');
  for (let step = 2; step <= 9; step++) {
    assert.ok(await click(driver, 'Next', 'dialog'), `Next to step ${step}`);
    await until(`step ${step}`, async () => (await text(driver)).includes(`Step ${step} of 9`));
  }
  assert.ok(await click(driver, 'Back', 'dialog'));
  await until('back to step 8', async () => (await text(driver)).includes('Step 8 of 9'));
  assert.ok(await click(driver, 'Next', 'dialog'));
  assert.ok(await until('the last step', () => click(driver, 'Get started', 'dialog')));
  await until('the tour closed', () => driver.sync(`return !document.querySelector('[data-testid=product-tutorial]');`));
  assert.deepEqual(JSON.parse(await driver.sync(`return localStorage.getItem('pelmor.productTutorial.v1');`)), { version: 1, done: true });
  console.log('ok   product tour: nine steps from Settings › About, marked done');

  // ---- The update row installs 0.2.130 from the mirror (the tool cannot update itself) ----
  publish(files, '0.2.130');
  await driver.sync(`location.hash = '#/settings/runtime/cli'; return true;`);
  await until('the update offered in the row', async () => (await text(driver)).includes('Pelmor CLI 0.2.130 is available (you have 0.2.100).'), 60000);
  await looks(driver, 'settings-cli-update');
  assert.ok(await click(driver, 'Update Pelmor CLI'));
  const updateSeen = await watchProgress(driver, '[data-testid=cli-update-progress]', async () => (await text(driver)).includes('Pelmor CLI updated to'), 120000);
  const updatePartial = [...updateSeen.percents].filter((p) => p > 0 && p < 100);
  assert.ok(updatePartial.length > 0, `the row showed the download between 0 and 100 % (saw ${[...updateSeen.percents]})`);
  assert.match(fs.readFileSync(toolPath, 'utf8'), /FAKE_AGENT_VERSION='0\.2\.130'/);
  const probed = await driver.run(`const done = arguments[arguments.length - 1]; window.__PELMOR_SHELL__.invoke('probe_cli', {}).then(done, (e) => done(String(e)));`);
  assert.equal(probed.version, 'pelmor 0.2.130');
  await until('the row and the page on the new version', async () => (await text(driver)).includes('0.2.130'));
  await looks(driver, 'settings-cli-updated');
  console.log(`ok   update row: 0.2.100 → 0.2.130 from the mirror with progress ${[...updateSeen.percents].sort((a, b) => a - b).join(', ')} %`);

  // ---- A chat runs on the installed tool ----
  const folder = path.join(harness.root, 'work', 'first-app');
  fs.mkdirSync(folder, { recursive: true });
  await driver.run(
    `const done = arguments[arguments.length - 1]; window.__PELMOR_SHELL__.invoke('project_add', { path: arguments[0], trust: true }).then(() => done(true), (e) => done(String(e)));`,
    [folder],
  );
  await driver.sync(`location.hash = ''; location.reload(); return true;`);
  await until('the workbench again', async () => (await attr(driver, '[data-testid=app-shell]', 'data-gate')) === 'ready', 30000);
  const name = path.basename(folder);
  await until('the project in the sidebar', async () => (await text(driver)).includes(name));
  await until('a new conversation in the project', () => click(driver, `New conversation · ${name}`), 15000);
  await driver.sync(
    `const e = document.querySelector('textarea[aria-label="Message"]');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(e, 'Hello tool');
     e.dispatchEvent(new Event('input', { bubbles: true }));
     e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
  );
  // The agent is the installed release: its process carries the version the release set.
  const agentVersion = await until(
    'the agent process of the installed tool',
    async () => {
      const found = spawnSync('pgrep', ['-f', 'fake-agent-tool/pelmor acp'], { encoding: 'utf8' });
      for (const pid of found.stdout.split(/\s+/).filter(Boolean)) {
        const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        if (environ.includes(`HOME=${env.HOME}`)) return environ.find((e) => e.startsWith('FAKE_AGENT_VERSION='));
      }
      return null;
    },
    40000,
  );
  assert.equal(agentVersion, 'FAKE_AGENT_VERSION=0.2.130');
  await until('the turn to end', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 30000);
  assert.ok(!(await driver.sync(`return [...document.querySelectorAll('[role=alert]')].map((n) => n.textContent).join('\\n');`)).includes('crashed'));
  const state = await driver.run(`const done = arguments[arguments.length - 1]; window.__PELMOR_SHELL__.invoke('session_get_state', {}).then(done, (e) => done({ failed: String(e) }));`);
  assert.equal(state.lastError ?? null, null, `the chat ended its turn without an error: ${JSON.stringify(state)}`);
  assert.notEqual(state.backend, 'mock_acp');
  await shot(driver, 'chat-on-installed-tool');
  console.log('ok   chat: a conversation runs on the installed 0.2.130');
}

const harness = new Harness(program);
const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 400000 ms')), 400000));
try {
  await Promise.race([main(harness), timer]);
  harness.cleanup();
  console.log('desktop set-up: all checks passed');
  process.exit(0);
} catch (error) {
  console.error(error);
  await harness.dump();
  harness.cleanup();
  process.exit(1);
}
