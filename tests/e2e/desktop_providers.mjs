#!/usr/bin/env node
// The official account and custom providers in the real desktop window (WebKitGTK under Xvfb,
// driven by WebKitWebDriver) against the program itself, the loopback account service and a
// loopback model provider (the stand-in kit's membership and model_provider on HTTPS), with a
// browser opener on PATH that only writes down the address and the fake agent tool's
// provider_route mode as `pelmor`: a device-code sign-in approved at the account service shows
// the account with its plan in Settings and in the sidebar's user menu, and the menu signs out;
// the DeepSeek preset added with its models fetched and its balance "Available", saved and
// put in use; a chat message reaches the provider with the saved key and model and its reply
// comes back; "Official Pelmor" in use again sends nothing out; the provider deleted leaves
// no table in the agent home's config.toml; "Import from CC Switch" on a CC Switch database made
// by the sqlite3 shell shows each profile's status, imports the one that can be, and leaves the
// database as it was; an OpenCode Go provider pointed at a loopback gateway (the stand-in kit's
// gateway, a second server named as the gateway host) gets the local relay's URL, its noisy
// stream reaches the agent clean (read with eventsource-parser), and after a restart of the
// program the table names the new relay's port and the chat still goes through.
// Usage: desktop_providers.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { createRequire } from 'node:module';
import net from 'node:net';
import { Harness, appHome, appRunning, passStartupGate, until } from './desktop_harness.mjs';

const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));
const { createParser } = createRequire(path.join(repoRoot, 'tests', 'fixtures', 'standins', 'server.mjs'))('eventsource-parser');

const text = (driver) => driver.sync(`return document.body.innerText;`);
const waitText = async (driver, needle, ms = 30000) =>
  until(`"${needle}" on the page`, async () => (await text(driver)).includes(needle), ms).catch(async (error) => {
    console.log(`the page reads:\n${await text(driver)}`);
    throw error;
  });
// Clicks the enabled button whose accessible name (its label or its text) is `name`.
const click = (driver, name, inDialog = false) =>
  until(`the button "${name}"`, () =>
    driver.sync(
      `const scope = arguments[1] ? document.querySelector('dialog[open], [role=dialog]') : document;
       const b = scope && [...scope.querySelectorAll('button')].find((e) => !e.disabled && ((e.getAttribute('aria-label') || e.textContent).trim() === arguments[0]));
       if (!b) return false; b.click(); return true;`,
      [name, inDialog],
    ),
  );
// Waits for the button named `name` to be on the page.
const shown = (driver, name) =>
  until(`the button "${name}" shown`, () =>
    driver.sync(`return [...document.querySelectorAll('button')].some((e) => (e.getAttribute('aria-label') || e.textContent).trim() === arguments[0]);`, [name]),
  );
// The field of the provider form labelled `label`, set as a person types.
const fill = (driver, label, value) =>
  until(`the field "${label}"`, () =>
    driver.sync(
      `const l = [...document.querySelectorAll('label.providers__field')].find((e) => e.querySelector('span')?.textContent === arguments[0]);
       const c = l && l.querySelector('input');
       if (!c) return false;
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, arguments[1]);
       c.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
      [label, value],
    ),
  );
const invoke = (driver, name, args = {}) =>
  driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e && e.message || e) }));`, [name, args]);

// The stand-in's own record of what reached it, and its reset.
function standinCall(standin, method, route, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json' };
    const request = https.request({ host: '127.0.0.1', port: standin.port, path: route, method, headers, ca: fs.readFileSync(standin.ca) }, (response) => {
      let body = '';
      response.on('data', (d) => (body += d));
      response.on('end', () => resolve(body ? JSON.parse(body) : null));
    });
    request.on('error', reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// One message in a new chat of the project; the stored reply once the turn is over.
async function sendAndRead(driver, folder, prompt, ends = /via the stand-in|official route/) {
  let project = await invoke(driver, 'project_add', { path: folder, trust: true });
  if (!project.ok) project = { ok: ((await invoke(driver, 'projects_list')).ok ?? []).find((p) => p.path === folder) };
  assert.ok(project.ok, JSON.stringify(project));
  const chat = await invoke(driver, 'session_create', { projectId: project.ok.id, title: prompt });
  assert.ok(chat.ok, JSON.stringify(chat));
  const connected = await invoke(driver, 'session_connect', { projectPath: folder, sessionId: chat.ok.id, mode: null });
  assert.equal(connected.ok?.state, 'ready', JSON.stringify(connected));
  const sent = await invoke(driver, 'session_send', { sessionId: chat.ok.id, text: prompt });
  assert.ok(!sent.error, JSON.stringify(sent));
  let reply = '';
  await until(
    'the reply stored',
    async () => {
      const messages = (await invoke(driver, 'session_messages', { id: chat.ok.id })).ok;
      const list = typeof messages === 'string' ? JSON.parse(messages) : messages;
      const rows = Array.isArray(list) ? list : (list?.messages ?? []);
      reply = JSON.stringify(rows.filter((m) => m.role === 'assistant'));
      return ends.test(reply);
    },
    30000,
  );
  return reply;
}

// A stand-in server of the kit with these services; it serves while its standard input stays open.
async function startStandin(name, services) {
  const child = spawn('node', [path.join(repoRoot, 'tests', 'fixtures', 'standins', 'server.mjs'), ...services], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  child.logName = name;
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  harness.children.push(child);
  return JSON.parse(await until(`the ${name}`, async () => child.output.split('\n').find((l) => l.startsWith('{')), 15000));
}

// The program's quit, `between` run, and a new start on the same folders.
async function restart(driver, env, token, between) {
  await driver.sync(`window.__PELMOR_SHELL__.invoke('plugin:window|close', {}); return true;`).catch(() => {});
  await until('the program to quit', async () => !appRunning(`p${process.pid}a`), 30000);
  await between();
  const next = await harness.launch(env, token, []);
  await passStartupGate(next);
  return next;
}

async function main() {
  const standin = await startStandin('standin', ['model_provider', 'membership']);
  const origin = `https://127.0.0.1:${standin.port}`;
  const gateway = await startStandin('gateway', ['gateway']);
  const caBundle = path.join(harness.root, 'ca-bundle.pem');
  fs.writeFileSync(caBundle, `${fs.readFileSync(standin.ca, 'utf8')}\n${fs.readFileSync(gateway.ca, 'utf8')}`);
  const streamLog = path.join(harness.root, 'agent-stream.log');

  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const tool = path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor');
  fs.writeFileSync(path.join(bin, 'pelmor'), `#!/bin/sh\ncase "$1" in --version) echo 'pelmor 0.9.0';; *) FAKE_AGENT_MODE=provider_route exec ${JSON.stringify(tool)} "$@";; esac\n`);
  fs.chmodSync(path.join(bin, 'pelmor'), 0o755);
  const opened = path.join(harness.root, 'opened.log');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${JSON.stringify(opened)}\n`);
  fs.chmodSync(path.join(bin, 'xdg-open'), 0o755);
  // A CC Switch database as CC Switch leaves it: one profile to import, one without a key
  // (a relay host that is never asked: importing only writes the table).
  const ccFolder = path.join(harness.root, 'cc-switch');
  fs.mkdirSync(ccFolder, { recursive: true });
  const ccDb = path.join(ccFolder, 'cc-switch.db');
  const profile = (base, key) => JSON.stringify({ config: `[models]\ndefault = "p"\n\n[model.p]\nmodel = "kimi-k2"\nbase_url = "${base}"\napi_key = "${key}"\n` }).replaceAll("'", "''");
  const made = spawnSync('sqlite3', [ccDb,
    'CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT, name TEXT, website_url TEXT, category TEXT, settings_config TEXT, is_current INTEGER, sort_index INTEGER);' +
    `INSERT INTO providers VALUES('k','dovubuild','Kimi Relay','https://site.test',NULL,'${profile('https://relay.kimi.test/v1', 'sk-ccs-window')}',1,1);` +
    `INSERT INTO providers VALUES('n','dovubuild','No Key','https://site.test',NULL,'${profile('https://relay.kimi.test/v1', '  ')}',0,2);`], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const ccBefore = fs.readFileSync(ccDb);
  const env = harness.env({
    PELMOR_MEMBERSHIP_API_BASE: `${origin}/`,
    DOVU_APP_CC_SWITCH_DIR: ccFolder,
    PATH: `${bin}:${process.env.PATH}`,
    NO_PROXY: '127.0.0.1',
    PELMOR_GUI_HTTP_CA_FILE: caBundle,
    NODE_EXTRA_CA_CERTS: caBundle,
    PELMOR_GUI_DEEPSEEK_API_HOST: '127.0.0.1',
    // The gateway is the one named localhost (the DeepSeek stand-in is 127.0.0.1).
    PELMOR_GUI_GATEWAY_HOST: 'localhost',
    FAKE_AGENT_STREAM_LOG: streamLog,
  });
  delete env.PELMOR_GUI_ACP;
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'route-app');
  fs.mkdirSync(folder, { recursive: true });
  let driver = await harness.launch(env, `p${process.pid}a`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);

  // "Device code": the opener gets the service's page, the code is approved there, and the
  // account with its plan shows in Settings and in the user menu; the menu signs out.
  await standinCall(standin, 'POST', '/membership-control/script', { outcome: 'manual', account: 'alice' });
  await driver.sync(`location.hash = '#/settings/account/official'; return true;`);
  await click(driver, 'Device code');
  const page = await until('the device page opened', async () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 20000);
  const userCode = new URL(page.split('\n')[0]).searchParams.get('user_code');
  assert.ok(userCode, page);
  await standinCall(standin, 'POST', '/membership-control/approve', { userCode, account: 'alice' });
  await waitText(driver, 'Alice Liddell');
  await waitText(driver, '% remaining');
  await shot(driver, 'desktop-account-signed-in');
  await driver.sync(`location.hash = '#/'; return true;`);
  const menuButton = () => driver.sync(`return document.querySelector('[data-testid=user-menu-button]')?.textContent ?? '';`);
  await until('the user menu names the account', async () => /Alice Liddell\d+%/.test(await menuButton()));
  await driver.sync(`document.querySelector('[data-testid=user-menu-button]').click(); return true;`);
  await until('the plan in the user menu', () => driver.sync(`return document.querySelector('[data-testid=user-menu]')?.textContent.includes('Pro') ?? false;`));
  await waitText(driver, 'remaining');
  await until('Sign out in the menu', () =>
    driver.sync(`const b = [...document.querySelectorAll('[data-testid=user-menu] [role=menuitem]')].find((e) => e.textContent === 'Sign out' && !e.disabled); if (!b) return false; b.click(); return true;`),
  );
  await until('the user menu signed out', async () => (await menuButton()).startsWith('DLocal'));
  assert.equal((await invoke(driver, 'account_status', { refreshBilling: false })).ok?.profile?.signedIn, false);

  await driver.sync(`location.hash = '#/settings/account/providers'; return true;`);
  await click(driver, 'Add provider');
  await click(driver, 'DeepSeek');
  await fill(driver, 'Base URL', `${origin}/v1`);
  await fill(driver, 'API key', 'sk-good-window');
  await click(driver, 'Fetch models');
  await click(driver, 'Add model deepseek-chat').catch(async (error) => {
    console.log(`the page reads:\n${await text(driver)}`);
    throw error;
  });
  await click(driver, 'Check balance');
  await waitText(driver, 'Available');
  await shot(driver, 'desktop-providers-form');
  await click(driver, 'Save');
  await click(driver, 'Use DeepSeek');
  await shown(driver, 'Use Official Pelmor');
  await until('the route in use', async () => (await invoke(driver, 'providers_list')).ok?.activeProviderId === 'deepseek');
  await driver.sync(`location.hash = '#/'; return true;`);
  await until('the user menu shows the provider', async () => (await menuButton()).startsWith('DDeepSeek'));
  const config = path.join(appHome(env), 'agent-home', 'config.toml');
  assert.match(fs.readFileSync(config, 'utf8'), /\[model\.deepseek\]/);
  assert.equal(fs.statSync(config).mode & 0o077, 0, 'config.toml is owner-only');

  await standinCall(standin, 'POST', '/_standin/reset');
  const reply = await sendAndRead(driver, folder, 'hello provider');
  assert.match(reply, /Hello from deepseek-v4-flash via the stand-in\./);
  const requests = (await standinCall(standin, 'GET', '/_standin/requests')).filter((r) => r.path === '/v1/chat/completions');
  assert.equal(requests.length, 1, JSON.stringify(requests));
  assert.equal(requests[0].headers.authorization, 'Bearer sk-good-window');
  assert.equal(JSON.parse(requests[0].body).model, 'deepseek-v4-flash');
  assert.ok(!fs.readFileSync(path.join(appHome(env), 'settings.json'), 'utf8').includes('sk-good-window'), 'the key is not in the settings record');

  // Back to the official route: the next message sends nothing out.
  await driver.sync(`location.hash = '#/settings/account/providers'; return true;`);
  await click(driver, 'Use Official Pelmor');
  await shown(driver, 'Use DeepSeek');
  await until('the official route in use', async () => (await invoke(driver, 'providers_list')).ok?.activeSource === 'official');
  await standinCall(standin, 'POST', '/_standin/reset');
  assert.match(await sendAndRead(driver, folder, 'hello official'), /official route/);
  assert.deepEqual((await standinCall(standin, 'GET', '/_standin/requests')).filter((r) => r.path.startsWith('/v1/')), []);

  // Deleted after asking: no table is left.
  await driver.sync(`location.hash = '#/settings/account/providers'; return true;`);
  await until('the provider row', () =>
    driver.sync(`const b = [...document.querySelectorAll('.providers__route-open')].find((e) => e.textContent.includes('DeepSeek')); if (!b) return false; b.click(); return true;`),
  );
  await click(driver, 'Delete');
  await click(driver, 'Delete', true);
  await waitText(driver, 'Select a provider or add a new one.');
  assert.doesNotMatch(fs.readFileSync(config, 'utf8'), /\[model\.deepseek\]/);
  await shot(driver, 'desktop-providers-after-delete');

  // Imported from CC Switch: each profile with its status, the importable one written.
  await click(driver, 'Import from CC Switch');
  await waitText(driver, '2 profiles in');
  await waitText(driver, 'Ready to import');
  await waitText(driver, 'No API key');
  await click(driver, 'Import 1', true);
  await waitText(driver, 'Imported 1, skipped 0.');
  const imported = fs.readFileSync(config, 'utf8');
  assert.match(imported, /\[model\.kimi-relay\]/);
  assert.match(imported, /model = "kimi-k2"/);
  assert.doesNotMatch(imported, /\[model\.no-key\]/);
  assert.ok(fs.readFileSync(ccDb).equals(ccBefore), 'the CC Switch database is only read');
  await until('the imported route listed', async () => (await invoke(driver, 'providers_list')).ok?.providers?.some((p) => p.id === 'kimi-relay'));

  // A gateway provider: its table names the relay, the gateway stays its upstream.
  await click(driver, 'Add provider');
  await click(driver, 'OpenCode Go');
  const gatewayUrl = `https://localhost:${gateway.port}/v1`;
  await fill(driver, 'Base URL', gatewayUrl);
  await fill(driver, 'API key', 'sk-gw-window');
  await click(driver, 'Save');
  await click(driver, 'Use OpenCode Go');
  await until('the gateway route in use', async () => (await invoke(driver, 'providers_list')).ok?.activeProviderId === 'opencode-go');
  const relayBase = () => {
    const table = fs.readFileSync(config, 'utf8').split(/^\[/m).find((t) => t.startsWith('model.opencode-go]')) ?? '';
    return { url: table.match(/^base_url = "([^"]*)"/m)?.[1], upstream: table.match(/^app_upstream_base_url = "([^"]*)"/m)?.[1] };
  };
  const first = relayBase();
  assert.match(first.url ?? '', /^http:\/\/127\.0\.0\.1:\d+\/r\/opencode-go\/v1$/, JSON.stringify(first));
  assert.equal(first.upstream, gatewayUrl);
  const firstPort = Number(new URL(first.url).port);

  // The gateway's own records, pings and chunks without an id never reach the agent.
  const cleanReply = async (prompt) => {
    fs.rmSync(streamLog, { force: true });
    assert.match(await sendAndRead(driver, folder, prompt, /w1 w2 w3 /), /w1 w2 w3 /);
    const events = [];
    const parser = createParser({ onEvent: (e) => events.push(e) });
    parser.feed(fs.readFileSync(streamLog, 'utf8'));
    const data = events.map((e) => e.data);
    assert.equal(data.at(-1), '[DONE]', JSON.stringify(data));
    for (const record of data.slice(0, -1).map((d) => JSON.parse(d))) {
      assert.equal(record.object, 'chat.completion.chunk', JSON.stringify(record));
      assert.equal(record.id, 'chatcmpl-standin', JSON.stringify(record));
    }
    assert.equal(data.filter((d) => d.includes('"content":"w')).length, 3, JSON.stringify(data));
    assert.ok(!events.some((e) => e.event === 'ping'), JSON.stringify(events));
    const asked = (await standinCall(gateway, 'GET', '/_standin/requests')).filter((r) => r.path === '/v1/chat/completions');
    assert.equal(asked.at(-1)?.headers.authorization, 'Bearer sk-gw-window');
  };
  await cleanReply('hello gateway');

  // After a restart the relay listens elsewhere (its old port is held here, so it must) and
  // the table follows it; the chat goes through the new port.
  const held = net.createServer();
  driver = await restart(driver, env, `p${process.pid}b`, () => new Promise((resolve) => held.once('error', resolve).listen(firstPort, '127.0.0.1', resolve)));
  await until('the table on the new relay port', async () => {
    const now = relayBase();
    return now.url && Number(new URL(now.url).port) !== firstPort;
  }, 30000);
  assert.equal(relayBase().upstream, gatewayUrl);
  await cleanReply('hello gateway again');
  held.close();
  console.log(`ok   gateway: relayed and clean on port ${firstPort}, then on port ${new URL(relayBase().url).port} after the restart`);
  console.log('desktop providers: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 150000 ms')), 150000));
try {
  await Promise.race([main(), timer]);
  harness.cleanup();
  process.exit(0);
} catch (error) {
  console.error(error);
  harness.dump();
  harness.cleanup();
  process.exit(1);
}
