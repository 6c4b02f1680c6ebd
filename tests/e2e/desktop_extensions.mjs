#!/usr/bin/env node
// The Plugins and Hooks tabs in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) against the program itself, with the fake agent tool as its tool: a
// marketplace made with git is added, Discover merges it with the maker's catalogue (a loopback
// stand-in), a plugin is installed after the trust question, disabled and uninstalled; a hook
// script runs to "Exit 0" and one sleeping past 2 s is ended with its whole group; the MCP tab
// lists the configured server and its switch is turned off; the project menu opens the rules
// dialog, where AGENTS.md is created, edited and saved.
// Usage: desktop_extensions.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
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
  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor'), path.join(bin, 'pelmor'));
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}`, PELMOR_GUI_MAKER_SITE_URL: `https://127.0.0.1:${hello.port}`, PELMOR_GUI_HTTP_CA_FILE: hello.ca });
  env.FAKE_PLUGIN_HOME = path.join(appHome(env), 'agent-home');
  delete env.FAKE_AGENT_MODE;
  const hooks = path.join(env.HOME, '.dovu', 'hooks');
  fs.mkdirSync(hooks, { recursive: true });
  fs.writeFileSync(path.join(hooks, 'ok.sh'), 'read -r line; echo "saw ${#line} bytes"; echo "token: abc123"\n');
  const pidFile = path.join(harness.root, 'sleeper.pid');
  fs.writeFileSync(path.join(hooks, 'slow.sh'), `sleep 30 & echo $! > '${pidFile}'\nwait\n`);
  const bare = makeMarketplace(harness.root);
  // One MCP server in the tool's own config, and a project folder for its rules. The sessions
  // share the tool's home (~/.pelmor), where the tab's inspect report looks and where "Add
  // server" writes.
  fs.mkdirSync(path.join(env.HOME, '.pelmor'), { recursive: true });
  fs.writeFileSync(path.join(env.HOME, '.pelmor', 'config.toml'), '[mcp_servers.everything]\ncommand = "npx"\nargs = ["-y", "@modelcontextprotocol/server-everything"]\n');
  const project = path.join(harness.root, 'widget');
  fs.mkdirSync(project, { recursive: true });
  await harness.startDisplay(env);
  const driver = await harness.launch(env, `x${process.pid}`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark', sessionDataMode: 'shared' });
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

  // MCP servers: the configured server is listed with its switch; switching it off is stored.
  await go(driver, '#/plugins/mcp');
  const mcpSwitch = `[role=switch][aria-labelledby="mcp-row-everything"]`;
  await until('the server with its switch', () => driver.sync(`const s = document.querySelector(arguments[0]); return !!s && s.getAttribute('aria-checked') === 'true' && !s.disabled;`, [mcpSwitch]), 30000).catch(async (e) => {
    console.error('the MCP tab shows:', await textIn(driver, '[data-testid=mcp-tab]'));
    throw e;
  });
  await until('the switch turned off', () => driver.sync(`const s = document.querySelector(arguments[0]); if (!s) return false; if (s.getAttribute('aria-checked') === 'true') s.click(); return s.getAttribute('aria-checked') === 'false';`, [mcpSwitch]));
  await until('the switch stored', async () => (await invoke(driver, 'extensions_get')).ok?.mcp?.everything === false, 20000);
  await shot(driver, 'desktop-mcp-switched-off');

  // "Add server" with the installed server-everything: the row appears and its table is written.
  // Remove asks first, then the row and its table are gone.
  const everything = path.join(repoRoot, 'tests', 'fixtures', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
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
  const agentConfig = path.join(env.HOME, '.pelmor', 'config.toml');
  assert.match(fs.readFileSync(agentConfig, 'utf8'), /\[mcp_servers\.every-local\]\ncommand = "node"/);
  await until('the server settings', () => clickLabel(driver, 'Server settings · every-local'));
  await shot(driver, 'desktop-mcp-added');
  await until('Remove', () => driver.sync(`const row = document.getElementById('mcp-row-every-local')?.closest('[data-testid=mcp-row]'); const b = row && [...row.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Remove' && !e.disabled); if (!b) return false; b.click(); return true;`));
  await until('the remove question', async () => (await textIn(driver, '[data-testid=confirm-dialog]')).includes('Remove “every-local” from agent config?'));
  assert.match(fs.readFileSync(agentConfig, 'utf8'), /every-local/, 'nothing is removed before the answer');
  await until('the confirmation', () => confirmWith(driver, 'Remove'));
  await until('the row gone', () => driver.sync(`return !document.getElementById('mcp-row-every-local') && !!document.getElementById('mcp-row-everything');`), 30000);
  assert.doesNotMatch(fs.readFileSync(agentConfig, 'utf8'), /every-local/);

  // Project rules: the project menu opens the dialog, "Create AGENTS.md" writes the template,
  // typed text is saved to the file.
  assert.ok((await invoke(driver, 'project_add', { path: project, trust: true })).ok, 'the project is added');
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
