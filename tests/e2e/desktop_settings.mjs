#!/usr/bin/env node
// The settings page in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) against the program itself: the theme and the language changed on the
// page are followed by the whole page and kept in settings.json; the process pool limit
// changed on the page is the one the session manager applies when chats connect; a switch
// and a number changed on the page survive a restart of the program; the agent tool's
// config.toml switches (codebase indexing, a privacy key, a permission rule) changed on the
// page change exactly their lines of the agent home's file and respawn the live agent.
// Usage: desktop_settings.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, appRunning, passStartupGate, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));

// The control of the row whose label reads `label`.
const controlOf = `
  const label = [...document.querySelectorAll('.settings-row__label')].find((e) => e.textContent === arguments[0]);
  const c = label && document.querySelector('[aria-labelledby="' + label.id + '"]');`;
const setSelect = (driver, label, value) =>
  // React tracks a control's value: it is set through the native setter, or the change is lost.
  driver.sync(
    `${controlOf} if (!c) return false;
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(c, arguments[1]);
     c.dispatchEvent(new Event('change', { bubbles: true })); return true;`,
    [label, value],
  );
const setNumber = (driver, label, value) =>
  driver.sync(
    `${controlOf} if (!c) return false;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, arguments[1]);
     c.dispatchEvent(new Event('input', { bubbles: true })); c.dispatchEvent(new Event('focusout', { bubbles: true })); return true;`,
    [label, value],
  );
const clickControl = (driver, label) => driver.sync(`${controlOf} if (!c) return false; c.click(); return true;`, [label]);
const checked = (driver, label) => driver.sync(`${controlOf} return c ? c.getAttribute('aria-checked') : null;`, [label]);
const valueOf = (driver, label) => driver.sync(`${controlOf} return c ? c.value : null;`, [label]);
const radio = (driver, name) =>
  driver.sync(`const r = [...document.querySelectorAll('input[type=radio]')].find((e) => e.parentElement.textContent.trim() === arguments[0]); if (!r) return false; r.click(); return true;`, [name]);
const go = (driver, route) => driver.sync(`location.hash = arguments[0]; return true;`, [`#/settings/${route}`]);
// A change shows its saving mark once the page has rendered it; wait for that render, then
// for the mark to go.
const idle = async (driver) => {
  await new Promise((r) => setTimeout(r, 300));
  await until('the saves to finish', () => driver.sync(`return !document.querySelector('[data-saving]');`));
};
const clickButton = (driver, text) =>
  driver.sync(`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, [text]);
const pageHas = (driver, text) => driver.sync(`return document.body.innerText.includes(arguments[0]);`, [text]);
const respawns = (driver) => driver.sync(`return window.__respawns ?? [];`);
// The lines of the agent home's config.toml that one save added and removed.
const lineChange = (before, after) => {
  const a = before.split('\n');
  const b = after.split('\n');
  return { added: b.filter((l) => !a.includes(l)), removed: a.filter((l) => !b.includes(l)), lengths: [a.length, b.length] };
};
const stored = (env) => JSON.parse(fs.readFileSync(path.join(appHome(env), 'settings.json'), 'utf8'));
const invoke = (driver, name, args = {}) =>
  driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e && e.message || e) }));`, [name, args]);

// Opens a chat in the project and connects it to an agent; answers the session state the
// session manager reports for it.
async function openChat(driver, folder, title) {
  let project = await invoke(driver, 'project_add', { path: folder, trust: true });
  if (!project.ok) project = { ok: ((await invoke(driver, 'projects_list')).ok ?? []).find((p) => p.path === folder) };
  assert.ok(project.ok, JSON.stringify(project));
  const chat = await invoke(driver, 'session_create', { projectId: project.ok.id, title });
  assert.ok(chat.ok, JSON.stringify(chat));
  const connected = await invoke(driver, 'session_connect', { projectPath: folder, sessionId: chat.ok.id, mode: null });
  assert.ok(connected.ok, JSON.stringify(connected));
  return { id: chat.ok.id, state: connected.ok };
}

async function main() {
  // The SDK peer stands in for the agent tool, so every chat that connects runs a real
  // agent child process that the session manager counts.
  const { bin, launcher } = harness.peerLauncher();
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}` });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'pool-app');
  fs.mkdirSync(folder, { recursive: true });
  let driver = await harness.launch(env, `s${process.pid}a`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark', manualCliPath: launcher });
  await passStartupGate(driver);

  // The theme: the page and the stored record follow.
  await go(driver, 'appearance/theme');
  await until('the theme row', () => radio(driver, 'Light'));
  await until('the light page', () => driver.sync(`return document.documentElement.getAttribute('data-theme') === 'light';`));
  await idle(driver);
  await until('the stored theme', async () => stored(env).theme === 'light');
  await shot(driver, 'desktop-settings-theme-light');

  // The language: every text of the page follows, and the record keeps it.
  await go(driver, 'general/app');
  await until('the language row', () => setSelect(driver, 'Language', 'zh'));
  await until('the Chinese page', async () =>
    // A choice made while the row was still being filled from the record is made again.
    (await driver.sync(`return document.documentElement.lang === 'zh-CN';`)) || (await setSelect(driver, 'Language', 'zh'), false),
  );
  await until('every text in Chinese', () =>
    driver.sync(`return document.querySelector('#settings-title').textContent === '设置'
      && document.querySelector('#settings-section-title').textContent === '常规'
      && [...document.querySelectorAll('[role=tab]')].map((e) => e.textContent).join('|') === '输入框|权限|Agent|应用'
      && !!document.querySelector('[data-section=runtime]').textContent.includes('运行时')
      && document.documentElement.lang === 'zh-CN';`),
  );
  await idle(driver);
  await until('the stored locale', async () => stored(env).locale === 'zh');
  await shot(driver, 'desktop-settings-zh-light');
  await setSelect(driver, '语言', 'en');
  await until('the English page', () => driver.sync(`return document.querySelector('#settings-title').textContent === 'Settings';`));
  await idle(driver);

  // The process pool limit: with a limit of one, a second chat connecting reclaims the first
  // chat's idle agent; the budget the page shows is the manager's own.
  await go(driver, 'runtime/pool');
  await until('the pool row', () => setNumber(driver, 'Max concurrent agents', '1'));
  await idle(driver);
  await until('the stored maxConcurrentAgents', async () => stored(env).maxConcurrentAgents === 1);
  // A chat whose turn is running holds the one process the limit allows.
  const first = await openChat(driver, folder, 'holding');
  assert.equal(first.state.state, 'ready', JSON.stringify(first.state));
  const sent = await invoke(driver, 'session_send', { sessionId: first.id, text: 'Hold on for a while' });
  assert.ok(!sent.error, JSON.stringify(sent));
  await until('the held turn', async () => (await invoke(driver, 'process_budget_snapshot')).ok?.busy >= 1);
  const refused = await openChat(driver, folder, 'second');
  assert.equal(refused.state.lastError?.code, 'PROCESS_LIMIT', JSON.stringify(refused.state));
  assert.match(refused.state.lastError?.message ?? '', /max 1 concurrent/);
  // A wider limit set on the page lets the same chat connect beside the running one.
  await setNumber(driver, 'Max concurrent agents', '4');
  await idle(driver);
  await until('the stored maxConcurrentAgents', async () => stored(env).maxConcurrentAgents === 4);
  const again = await invoke(driver, 'session_connect', { projectPath: folder, sessionId: refused.id, mode: null });
  assert.equal(again.ok?.state, 'ready', JSON.stringify(again));
  const budget = (await invoke(driver, 'process_budget_snapshot')).ok;
  assert.equal(budget.maxConcurrent, 4);
  assert.equal(budget.totalWarm, 2, JSON.stringify(budget));
  await go(driver, 'runtime/cli');
  await go(driver, 'runtime/pool');
  await until('the budget line from the program', () =>
    driver.sync(`const e = document.querySelector('[data-testid=process-budget]'); return e && e.textContent.includes('of 4 warm');`),
  );
  await shot(driver, 'desktop-settings-pool');

  // The agent tool's own switches in the agent home's config.toml: each save changes exactly
  // its line and soft-respawns the live agent.
  const config = path.join(appHome(env), 'agent-home', 'config.toml');
  fs.mkdirSync(path.dirname(config), { recursive: true });
  // It already holds what every agent start writes from the settings, so those writes change
  // nothing while the page saves.
  const startupLines = 'todo_gate_enabled = false\ntodo_gate_max_fires_per_prompt = 3\nsubagent_worktree_snapshot_enabled = false\nauto_wake_enabled = false\ntwo_pass_compaction_enabled = false\n';
  fs.writeFileSync(config, `# kept as it is\n${startupLines}[ui]\ntheme = "dark"\n\n[features]\ncodebase_indexing = true\n\n[subagents]\nenabled = true\n\n[memory]\nenabled = false\n`, { mode: 0o600 });
  await driver.sync(`window.__respawns = []; window.__PELMOR_SHELL__.listen('session://agent_soft_respawn', (p) => window.__respawns.push(p && p.reason)); return true;`);
  await go(driver, 'general/agent');
  await until('the codebase indexing switch on', async () => (await checked(driver, 'Codebase indexing (code graph)')) === 'true');
  let before = fs.readFileSync(config, 'utf8');
  await clickControl(driver, 'Codebase indexing (code graph)');
  await until('the indexing line written', async () => fs.readFileSync(config, 'utf8') !== before);
  assert.deepEqual(lineChange(before, fs.readFileSync(config, 'utf8')), { added: ['codebase_indexing = false'], removed: ['codebase_indexing = true'], lengths: [18, 18] });
  await until('the agent respawned for the indexing switch', async () => (await respawns(driver)).includes('codebase_indexing'));

  await go(driver, 'runtime/privacy');
  await until('five unset privacy keys', () => pageHas(driver, 'All 5 privacy keys unset'));
  before = fs.readFileSync(config, 'utf8');
  await driver.sync(`document.querySelector('[aria-labelledby=privacy-telemetry]').click(); return true;`);
  await until('the privacy save', () => clickButton(driver, 'Save privacy keys'));
  await until('the privacy line written', async () => fs.readFileSync(config, 'utf8') !== before);
  const privacy = lineChange(before, fs.readFileSync(config, 'utf8'));
  assert.deepEqual(privacy.added, ['telemetry = true'], JSON.stringify(privacy));
  assert.deepEqual(privacy.removed, []);
  await until('one privacy key set', () => pageHas(driver, '1 of 5 privacy keys set · 4 still unset'));
  await shot(driver, 'desktop-settings-privacy');

  await go(driver, 'general/permissions');
  await until('the rule pattern field', () =>
    driver.sync(`const c = document.querySelector('input[aria-label="Rule pattern"]'); if (!c) return false;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, 'Bash(git *)');
      c.dispatchEvent(new Event('input', { bubbles: true })); return true;`),
  );
  await until('the rule added', () => clickButton(driver, 'Add rule'));
  await until('the rule in [permission]', async () => /\[permission\](?:\n(?!\[)[^\n]*)*?\nallow = \[\s*"Bash\(git \*\)",?\s*\]/.test(fs.readFileSync(config, 'utf8')));
  await until('the git status sample', () => clickButton(driver, 'git status'));
  await until('the simulated verdict', () =>
    driver.sync(`const v = document.querySelector('[data-testid=permission-verdict]'); return !!v && v.textContent.includes('Would allow') && v.textContent.includes('Matched: Bash(git *)');`),
  );
  await shot(driver, 'desktop-settings-permission-rule');
  await until('the remove button', () => driver.sync(`const b = document.querySelector('button[aria-label="Remove Allow rule Bash(git *)"]'); if (!b) return false; b.click(); return true;`));
  await until('the remove question', () => driver.sync(`const d = document.querySelector('[data-testid=confirm-dialog]'); if (!d || !d.textContent.includes('from config.toml?')) return false;
    const b = [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Remove'); if (b) b.click(); return !!b;`));
  await until('the rule removed', async () => !fs.readFileSync(config, 'utf8').includes('Bash(git *)'));
  assert.ok(fs.readFileSync(config, 'utf8').startsWith(`# kept as it is\n${startupLines}[ui]\ntheme = "dark"\n\n[features]\n`));

  // A switch and a number, kept across a restart of the program.
  await go(driver, 'general/agent');
  await until('the agent tab', () => clickControl(driver, 'Allow plan mode'));
  await setNumber(driver, 'Max agent turns', '250');
  await idle(driver);
  await until('the stored planEnabled', async () => stored(env).planEnabled === false);
  await until('the stored maxAgentTurns', async () => stored(env).maxAgentTurns === 200);
  await driver.sync(`window.__PELMOR_SHELL__.invoke('plugin:window|close', {}); return true;`).catch(() => {});
  // While a chat held busy above is still working, the page asks before quitting: the
  // question is confirmed; otherwise the program ends at once.
  await until(
    'the program to quit',
    async () => {
      if (!appRunning(`s${process.pid}a`)) return true;
      await driver
        .sync(`const d = document.querySelector('dialog[open]'); if (!d || !d.textContent.includes('Quit while agents are busy?')) return false;
          const b = [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Quit'); if (b) b.click(); return !!b;`)
        .catch(() => false);
      return false;
    },
    20000,
  );

  driver = await harness.launch(env, `s${process.pid}b`);
  await passStartupGate(driver);
  assert.equal(await driver.sync(`return document.documentElement.getAttribute('data-theme');`), 'light');
  await go(driver, 'general/agent');
  await until('the kept switch', async () => (await checked(driver, 'Allow plan mode')) === 'false');
  assert.equal(await valueOf(driver, 'Max agent turns'), '200');
  await go(driver, 'runtime/pool');
  await until('the kept limit', async () => (await valueOf(driver, 'Max concurrent agents')) === '4');
  await shot(driver, 'desktop-settings-after-restart');
  console.log('desktop settings: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 240000 ms')), 240000));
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
