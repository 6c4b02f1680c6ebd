#!/usr/bin/env node
// The Plugins and Hooks tabs in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) against the program itself, with the fake agent tool as its tool: a
// marketplace made with git is added, Discover merges it with the maker's catalogue (a loopback
// stand-in), a plugin is installed after the trust question, disabled and uninstalled; a hook
// script runs to "Exit 0" and one sleeping past 2 s is ended with its whole group; the MCP tab
// lists the servers of the agent home the chats use, and switching one off hot-swaps a live
// chat with the ACP peer, whose next answer lacks its tools; "Add server" and Remove; the
// protected server signs in through the wizard, consented by a scripted headless Chromium,
// with the token in the desktop keyring and its tools in the next chat; the project menu opens
// the rules dialog, where AGENTS.md is created, edited and saved.
// Usage: desktop_extensions.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, passStartupGate, until } from './desktop_harness.mjs';

const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));

const invoke = (driver, name, args = {}) =>
  driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e && e.message || e) }));`, [name, args]);
const go = (driver, route) => driver.sync(`location.hash = arguments[0]; return true;`, [route]);
const clickLabel = (driver, label) =>
  driver.sync(`const b = [...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === arguments[0] && !e.disabled); if (!b) return false; b.click(); return true;`, [label]);
const confirmWith = (driver, text) =>
  driver.sync(`const d = document.querySelector('[data-testid=confirm-dialog]'); if (!d) return false;
    const b = [...d.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]); if (!b) return false; b.click(); return true;`, [text]);
const textIn = (driver, selector) => driver.sync(`const e = document.querySelector(arguments[0]); return e ? e.textContent : '';`, [selector]);
const clickIn = (driver, scope, text) =>
  driver.sync(`const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent.trim() === arguments[1] && !e.disabled); if (!b) return false; b.click(); return true;`, [scope, text]);
const clickRulesButton = (driver, text) => clickIn(driver, '[data-testid=project-rules]', text);
const setField = (driver, id, value) =>
  driver.sync(`const c = document.getElementById(arguments[0]); if (!c) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, arguments[1]);
    c.dispatchEvent(new Event('input', { bubbles: true })); return true;`, [id, value]);

// The assistant's answers in a chat, oldest first.
async function answers(driver, id) {
  const messages = (await invoke(driver, 'session_messages', { id })).ok;
  const list = typeof messages === 'string' ? JSON.parse(messages) : messages;
  return (Array.isArray(list) ? list : (list?.messages ?? [])).filter((m) => m.role === 'assistant').map((m) => String(m.content));
}

// Sends a prompt and waits for the answer after the `before` answers there were.
async function ask(driver, id, before) {
  const sent = await invoke(driver, 'session_send', { sessionId: id, text: 'which tools?' });
  assert.ok(!sent.error, JSON.stringify(sent));
  let all = [];
  await until('the answer', async () => (all = await answers(driver, id)).length > before && all.at(-1).includes('MCP tools'), 40000);
  return all.at(-1);
}

// A chat connected in the project, with the MCP servers a new session gets.
async function openChat(driver, project, title) {
  const chat = await invoke(driver, 'session_create', { projectId: project.id, title });
  assert.ok(chat.ok, JSON.stringify(chat));
  const connected = await invoke(driver, 'session_connect', { projectPath: project.path, sessionId: chat.ok.id, mode: null });
  assert.equal(connected.ok?.state, 'ready', JSON.stringify(connected));
  return chat.ok.id;
}

// Whether the desktop keyring holds the application's entry, and what kind of value it is
// (the value itself is never printed), through libsecret.
function keyringEntry(env, entry) {
  const script = `import gi, json, sys
gi.require_version('Secret', '1')
from gi.repository import Secret
schema = Secret.Schema.new('org.freedesktop.Secret.Generic', Secret.SchemaFlags.DONT_MATCH_NAME,
    {'service': Secret.SchemaAttributeType.STRING, 'username': Secret.SchemaAttributeType.STRING})
value = Secret.password_lookup_sync(schema, {'service': 'com.pelmor.gui', 'username': sys.argv[1]}, None)
try:
    keys = sorted(json.loads(value).keys()) if value else None
except ValueError:
    keys = 'not json'
print(json.dumps({'found': value is not None, 'keys': keys}))`;
  const run = spawnSync('/usr/bin/python3', ['-c', script, entry], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'init.defaultBranch=main', ...args], { cwd, stdio: 'ignore' });
}

function makeMarketplace(root) {
  const bare = path.join(root, 'team-market.git');
  const work = path.join(root, 'market-work');
  fs.mkdirSync(bare, { recursive: true });
  git(bare, 'init', '--bare', '--quiet');
  const manifest = path.join(work, 'plugins', 'lint', '.dovu-plugin');
  fs.mkdirSync(manifest, { recursive: true });
  fs.writeFileSync(path.join(manifest, 'plugin.json'), JSON.stringify({ name: 'lint', version: '0.4.0', description: 'Lints on save.' }));
  git(work, 'init', '--quiet');
  git(work, 'add', '.');
  git(work, 'commit', '--quiet', '-m', 'lint');
  git(work, 'push', '--quiet', bare, 'HEAD:main');
  git(bare, 'symbolic-ref', 'HEAD', 'refs/heads/main');
  return bare;
}

async function main() {
  // The stand-in lives while its standard input stays open.
  const site = spawn('node', [path.join(repoRoot, 'tests', 'fixtures', 'standins', 'server.mjs'), 'maker_site'], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  site.logName = 'maker site';
  site.output = '';
  site.stdout.on('data', (d) => (site.output += d));
  site.stderr.on('data', (d) => (site.output += d));
  harness.children.push(site);
  const hello = JSON.parse(await until('the stand-in', async () => site.output.match(/^\{.*\}$/m)?.[0], 15000));
  // The protected MCP server with its authorization server, showing a consent page.
  const guarded = spawn('node', [path.join(repoRoot, 'tests', 'fixtures', 'mcp-servers', 'protected-server.mjs')], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  guarded.logName = 'protected MCP server';
  guarded.output = '';
  guarded.stdout.on('data', (d) => (guarded.output += d));
  guarded.stderr.on('data', (d) => (guarded.output += d));
  harness.children.push(guarded);
  const protectedServer = JSON.parse(await until('the protected server', async () => guarded.output.match(/^\{.*\}$/m)?.[0], 30000));
  const guardedOrigin = `http://127.0.0.1:${protectedServer.port}`;
  const control = async (change) => (await fetch(`${guardedOrigin}/_control`, change
    ? { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(change) } : {})).json();
  await control({ consentPage: true });
  // The tool is the fake agent tool, except for chats: those run the ACP peer, which answers a
  // prompt with the tools of the MCP servers its session holds.
  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const fakeTool = path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor');
  const peer = path.join(repoRoot, 'tests', 'fixtures', 'acp-peer', 'peer.mjs');
  fs.writeFileSync(path.join(bin, 'pelmor'), `#!/bin/sh\n[ "$1" = acp ] && exec node ${JSON.stringify(peer)} mcp\nexec ${JSON.stringify(fakeTool)} "$@"\n`);
  fs.chmodSync(path.join(bin, 'pelmor'), 0o755);
  // Web addresses open in the scripted browser: xdg-open's handler for http (the machine's own
  // chromium.desktop would otherwise take the scheme) and $BROWSER.
  const browser = path.join(repoRoot, 'tests', 'fixtures', 'consent-browser', 'browser.mjs');
  const consentLog = path.join(harness.root, 'consent.log');
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}`, PELMOR_GUI_MAKER_SITE_URL: `https://127.0.0.1:${hello.port}`, PELMOR_GUI_HTTP_CA_FILE: hello.ca,
    BROWSER: browser, CONSENT_LOG: consentLog });
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.writeFileSync(path.join(env.XDG_DATA_HOME, 'applications', 'consent-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Consent browser\nNoDisplay=true\nExec=${browser} %u\n`);
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=consent-browser.desktop\nx-scheme-handler/https=consent-browser.desktop\n');
  env.FAKE_PLUGIN_HOME = path.join(appHome(env), 'agent-home');
  delete env.FAKE_AGENT_MODE;
  const hooks = path.join(env.HOME, '.dovu', 'hooks');
  fs.mkdirSync(hooks, { recursive: true });
  fs.writeFileSync(path.join(hooks, 'ok.sh'), 'read -r line; echo "saw ${#line} bytes"; echo "token: abc123"\n');
  const pidFile = path.join(harness.root, 'sleeper.pid');
  fs.writeFileSync(path.join(hooks, 'slow.sh'), `sleep 30 & echo $! > '${pidFile}'\nwait\n`);
  const bare = makeMarketplace(harness.root);
  // MCP servers in the agent home the chats use (the default, independent data mode): the
  // installed server-everything and the protected one; the tool's own ~/.pelmor holds another,
  // which the tab must not list. A project folder for the chats and the rules.
  const everything = path.join(repoRoot, 'tests', 'fixtures', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
  const agentConfig = path.join(appHome(env), 'agent-home', 'config.toml');
  fs.mkdirSync(path.dirname(agentConfig), { recursive: true });
  fs.writeFileSync(agentConfig, `[mcp_servers.everything]\ncommand = "node"\nargs = [${JSON.stringify(everything)}]\n\n[mcp_servers.prot]\nurl = "${protectedServer.mcpUrl}"\n`);
  fs.mkdirSync(path.join(env.HOME, '.pelmor'), { recursive: true });
  fs.writeFileSync(path.join(env.HOME, '.pelmor', 'config.toml'), '[mcp_servers.tool-own]\ncommand = "node"\nargs = ["elsewhere.js"]\n');
  const project = path.join(harness.root, 'widget');
  fs.mkdirSync(project, { recursive: true });
  await harness.startDisplay(env);
  // The desktop keyring on the run's session bus, unlocked.
  const keyring = harness.start('sh', ['-c', 'printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets'], env, 'keyring');
  await until('the keyring on the bus', async () => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' }).stdout.includes('boolean true'), 15000).catch((e) => {
    console.error(keyring.output);
    throw e;
  });
  const driver = await harness.launch(env, `x${process.pid}`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);

  assert.ok((await invoke(driver, 'marketplace_add', { source: bare })).ok, 'the marketplace is added');
  await go(driver, '#/plugins/plugins');
  await until('Discover with the catalogue and the marketplace', async () => {
    const list = await textIn(driver, '[aria-label=Discover]');
    return list.includes('Formatter') && list.includes('lint');
  }, 40000).catch(async (e) => {
    console.error('the plugins tab shows:', await textIn(driver, '.ext-plugins'));
    throw e;
  });
  await shot(driver, 'desktop-plugins-discover');
  await until('the install button', () => clickLabel(driver, 'Install lint'));
  await until('the trust question', async () => (await textIn(driver, '[data-testid=confirm-dialog]')).includes('runs its own code'));
  await until('the confirmation', () => confirmWith(driver, 'Install'));
  await until('the installed chip', async () => (await textIn(driver, '[aria-label="Installed plugins"]')).includes('lint'), 40000);
  await until('Disable', () => clickLabel(driver, 'Disable lint'));
  await until('the dimmed card', () => driver.sync(`return !!document.querySelector('.ext-card--off');`), 30000);
  await until('Uninstall', () => clickLabel(driver, 'Uninstall lint'));
  await until('the uninstall confirmation', () => confirmWith(driver, 'Uninstall'));
  await until('the empty list', async () => (await textIn(driver, '.ext-plugins')).includes('No plugins installed yet.'), 30000);

  await go(driver, '#/plugins/hooks');
  await until('Try ok.sh', () => clickLabel(driver, 'Try ok.sh'), 30000);
  await until('Run', () => driver.sync(`const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Run' && !e.disabled); if (!b) return false; b.click(); return true;`));
  await until('Exit 0', async () => /Exit 0 · \d+ ms/.test(await textIn(driver, '[data-testid=hook-result]')), 30000);
  const out = await textIn(driver, '[data-testid=hook-result]');
  assert.match(out, /token: \[REDACTED\]/);
  assert.doesNotMatch(out, /abc123/);
  await shot(driver, 'desktop-hooks-ok');
  await until('Try slow.sh', () => clickLabel(driver, 'Try slow.sh'));
  await until('the timeout field', () => setField(driver, 'ext-hooks-timeout', '2'));
  await until('Run', () => driver.sync(`const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Run' && !e.disabled); if (!b) return false; b.click(); return true;`));
  await until('Timed out after 2s', async () => (await textIn(driver, '[data-testid=hook-result]')).includes('Timed out after 2s'), 30000);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  await until('the sleeper to be gone', async () => {
    try {
      process.kill(pid, 0);
      return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.startsWith('Z');
    } catch {
      return true;
    }
  });
  await shot(driver, 'desktop-hooks-timeout');

  // MCP servers: the agent home's servers are listed with their switches (not the tool's own
  // ~/.pelmor server). A live chat has server-everything's tools; switching it off hot-swaps
  // the chat, whose next answer lacks them.
  await go(driver, '#/plugins/mcp');
  const mcpSwitch = `[role=switch][aria-labelledby="mcp-row-everything"]`;
  await until('the server with its switch', () => driver.sync(`const s = document.querySelector(arguments[0]); return !!s && s.getAttribute('aria-checked') === 'true' && !s.disabled;`, [mcpSwitch]), 30000).catch(async (e) => {
    console.error('the MCP tab shows:', await textIn(driver, '[data-testid=mcp-tab]'));
    throw e;
  });
  assert.ok(await driver.sync(`return !!document.getElementById('mcp-row-prot') && !document.getElementById('mcp-row-tool-own');`), 'the list is the agent home\'s');
  const added = await invoke(driver, 'project_add', { path: project, trust: true });
  assert.ok(added.ok, JSON.stringify(added));
  const projectRow = ((await invoke(driver, 'projects_list')).ok ?? []).find((p) => p.path === project);
  assert.ok(projectRow, 'the project is listed');
  const chat = await openChat(driver, projectRow, 'tools');
  const first = await ask(driver, chat, 0);
  assert.match(first, /^everything: .*\becho\b/m, first);
  assert.match(first, /^prot: unavailable$/m, 'before the sign-in the protected server refuses the chat');
  await driver.sync(`window.__mcpHot = []; window.__PELMOR_SHELL__.listen('session://mcp_hot_updated', (p) => window.__mcpHot.push(p)); return true;`);
  await until('the switch turned off', () => driver.sync(`const s = document.querySelector(arguments[0]); if (!s) return false; if (s.getAttribute('aria-checked') === 'true') s.click(); return s.getAttribute('aria-checked') === 'false';`, [mcpSwitch]));
  await until('the switch stored', async () => (await invoke(driver, 'extensions_get')).ok?.mcp?.everything === false, 20000);
  await until('the chat hot-swapped', () => driver.sync(`return window.__mcpHot.length > 0;`), 20000);
  const second = await ask(driver, chat, 1);
  assert.doesNotMatch(second, /everything/, second);
  await shot(driver, 'desktop-mcp-switched-off');

  // "Add server" with the installed server-everything: the row appears and its table is written.
  // Remove asks first, then the row and its table are gone.
  await until('Add server', () => clickIn(driver, '[data-testid=mcp-tab]', 'Add server'));
  await until('the add form', () => driver.sync(`const fields = [...document.querySelectorAll('[data-testid=mcp-add-dialog] input')]; if (fields.length < 3) return false;
    const set = (field, value) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value); field.dispatchEvent(new Event('input', { bubbles: true })); };
    set(fields[0], 'every-local'); set(fields[1], 'node'); set(fields[2], arguments[0]); return true;`, [everything]));
  await until('Add', () => clickIn(driver, '[data-testid=mcp-add-dialog]', 'Add'));
  const addedRow = `[role=switch][aria-labelledby="mcp-row-every-local"]`;
  await until('the added server', () => driver.sync(`return !!document.querySelector(arguments[0]);`, [addedRow]), 30000).catch(async (e) => {
    console.error('the MCP tab shows:', await textIn(driver, '[data-testid=mcp-tab]'));
    throw e;
  });
  assert.match(fs.readFileSync(agentConfig, 'utf8'), /\[mcp_servers\.every-local\]\ncommand = "node"/);
  await until('the server settings', () => clickLabel(driver, 'Server settings · every-local'));
  await shot(driver, 'desktop-mcp-added');
  await until('Remove', () => driver.sync(`const row = document.getElementById('mcp-row-every-local')?.closest('[data-testid=mcp-row]'); const b = row && [...row.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Remove' && !e.disabled); if (!b) return false; b.click(); return true;`));
  await until('the remove question', async () => (await textIn(driver, '[data-testid=confirm-dialog]')).includes('Remove “every-local” from agent config?'));
  assert.match(fs.readFileSync(agentConfig, 'utf8'), /every-local/, 'nothing is removed before the answer');
  await until('the confirmation', () => confirmWith(driver, 'Remove'));
  await until('the row gone', () => driver.sync(`return !document.getElementById('mcp-row-every-local') && !!document.getElementById('mcp-row-everything');`), 30000);
  assert.doesNotMatch(fs.readFileSync(agentConfig, 'utf8'), /every-local/);

  // Sign-in: after Doctor the protected server asks for it; "Authorize…" opens the wizard, which
  // opens the authorization address in the scripted browser. A refused consent ends in "Needs
  // attention" with nothing stored. Then Chromium presses "Allow" and comes back to the loopback
  // callback; "Success" follows a fresh doctor report. The token is in the desktop keyring. Its
  // tokens live 200 s, inside the refresh margin: the next chat refreshes the token by itself
  // and has the protected server's tools.
  await control({ accessSeconds: 200, deny: true });
  await until('Doctor', () => clickIn(driver, '[data-testid=mcp-tab]', 'Doctor'));
  await until('the doctor report', async () => /\d+ total/.test(await textIn(driver, '[data-testid=mcp-doctor-summary]')), 40000);
  await until('Close', () => clickIn(driver, '[data-testid=mcp-doctor-dialog] .modal__actions', 'Close'));
  await until('Auth required', async () => (await textIn(driver, '[data-testid=mcp-tab]')).includes('Auth required'), 20000);
  await until('the server settings', () => clickLabel(driver, 'Server settings · prot'));
  await until('Authorize…', () => clickIn(driver, '[data-testid=mcp-tab]', 'Authorize…'));
  await until('Needs attention', async () => {
    const shown = await textIn(driver, '[data-testid=mcp-oauth-wizard]');
    return shown.includes('Needs attention') && shown.includes('access_denied');
  }, 60000).catch(async (e) => {
    console.error('the wizard shows:', await textIn(driver, '[data-testid=mcp-oauth-wizard]'));
    throw e;
  });
  assert.equal(keyringEntry(env, 'mcp_oauth:prot').found, false, 'a refused sign-in stores nothing');
  assert.doesNotMatch(fs.readFileSync(agentConfig, 'utf8'), /Bearer/);
  await until('Close', () => clickIn(driver, '[data-testid=mcp-oauth-wizard] .modal__actions', 'Close'));
  await until('Authorize… again', () => clickIn(driver, '[data-testid=mcp-tab]', 'Authorize…'));
  await until('Success', async () => (await textIn(driver, '[data-testid=mcp-oauth-success]')) !== '', 60000).catch(async (e) => {
    console.error('the wizard shows:', await textIn(driver, '[data-testid=mcp-oauth-wizard]'));
    console.error('the browser wrote:', fs.existsSync(consentLog) ? fs.readFileSync(consentLog, 'utf8') : '(nothing)');
    throw e;
  });
  const consented = fs.readFileSync(consentLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(consented.length, 2, JSON.stringify(consented));
  assert.equal(consented[0].pages.at(-1), '/callback', JSON.stringify(consented));
  assert.deepEqual(consented[1].pages, ['/authorize', '/callback'], JSON.stringify(consented));
  assert.match(consented[1].callback, /authorization complete/i, consented[1].callback);
  assert.equal((await control()).consents, 1);
  await shot(driver, 'desktop-mcp-oauth-success');
  const kept = keyringEntry(env, 'mcp_oauth:prot');
  assert.ok(kept.found && ['access_token', 'refresh_token', 'token_endpoint'].every((k) => kept.keys.includes(k)), JSON.stringify(kept));
  await until('Close', () => clickIn(driver, '[data-testid=mcp-oauth-wizard] .modal__actions', 'Close'));
  const signedIn = await openChat(driver, projectRow, 'signed in');
  const third = await ask(driver, signedIn, 0);
  assert.match(third, /^prot: protected_echo$/m, third);
  assert.ok((await control()).refreshGrants >= 1, 'the short-lived token was refreshed');

  // Project rules: the project menu opens the dialog, "Create AGENTS.md" writes the template,
  // typed text is saved to the file.
  await driver.sync(`location.hash = '#/'; location.reload(); return true;`);
  await until('the project menu', () => clickLabel(driver, 'Menu for project widget'), 30000);
  await until('Project rules…', () => driver.sync(`const m = [...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent.trim() === 'Project rules…'); if (!m) return false; m.click(); return true;`));
  await until('Create AGENTS.md', () => clickRulesButton(driver, 'Create AGENTS.md'), 20000);
  await until('the template on disk', async () => fs.existsSync(path.join(project, 'AGENTS.md')), 20000);
  const editor = await until('the editor', () => driver.element(`return document.querySelector('[data-testid=project-rules] .cm-content');`), 20000);
  await driver.typeInto(editor, 'Typed in the window.');
  await until('Save', () => clickRulesButton(driver, 'Save'));
  await until('Rule saved', async () => (await textIn(driver, '[data-testid=project-rules]')).includes('Rule saved'), 20000);
  const agentsFile = path.join(project, 'AGENTS.md');
  assert.match(fs.readFileSync(agentsFile, 'utf8'), /Typed in the window\./);
  await shot(driver, 'desktop-project-rules-saved');

  // Another program changes the file while it is open: Save asks, Reload shows the disk
  // version; after a second outside change Overwrite writes the buffer over it.
  const changeOutside = (text) => {
    fs.writeFileSync(agentsFile, text);
    const later = new Date(Date.now() + 60000);
    fs.utimesSync(agentsFile, later, later);
  };
  const saveAndMeetConflict = async (typed) => {
    const current = await until('the editor', () => driver.element(`return document.querySelector('[data-testid=project-rules] .cm-content');`), 20000);
    await driver.typeInto(current, typed);
    await until('Save', () => clickRulesButton(driver, 'Save'));
    await until('File changed on disk', async () => (await textIn(driver, '[data-testid=conflict-dialog]')).includes('File changed on disk'), 20000);
  };
  changeOutside('# Written by another program\n');
  await saveAndMeetConflict(' Lost on reload.');
  await shot(driver, 'desktop-project-rules-conflict');
  await until('Reload', () => clickIn(driver, '[data-testid=conflict-dialog]', 'Reload'));
  await until('the disk version in the editor', async () => {
    const shown = await textIn(driver, '[data-testid=project-rules] .cm-content');
    return shown.includes('Written by another program') && !shown.includes('Lost on reload.');
  }, 20000);
  changeOutside('# Changed outside again\n');
  await saveAndMeetConflict(' Kept by overwrite.');
  await until('Overwrite', () => clickIn(driver, '[data-testid=conflict-dialog]', 'Overwrite'));
  await until('the buffer on disk', async () => fs.readFileSync(agentsFile, 'utf8').includes('Kept by overwrite.'), 20000);
  const overwritten = fs.readFileSync(agentsFile, 'utf8');
  assert.match(overwritten, /Written by another program/);
  assert.doesNotMatch(overwritten, /Changed outside again|Lost on reload/);
  console.log('desktop extensions: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 200000 ms')), 200000));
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
