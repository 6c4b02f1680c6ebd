#!/usr/bin/env node
// The worktree menu, shipping and the Pull requests card in the real desktop window (WebKitGTK
// under Xvfb, driven by WebKitWebDriver) against the program itself: a repository made with
// git, with a bare origin, a linked worktree and a record whose folder was deleted; the real gh
// against the code host's loopback stand-in, reached by name through the stand-in's tunnel.
// A worktree is created with its path previewed, the stale record pruned after its preview, the
// active worktree removed after asking, a branch shipped (pushed to the bare origin, the pull
// request made), and the hub lists the open pull requests, a row expanding to checks and comments.
// Usage: desktop_git.mjs <path to pelmor-gui> [--shots <dir>]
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
// A button found by its text or accessible name inside the first element matching `scope`.
const press = (driver, scope, label) =>
  driver.sync(`const root = document.querySelector(arguments[0]); if (!root) return false;
    const b = [...root.querySelectorAll('button')].find((e) => !e.disabled && (e.textContent.trim() === arguments[1] || e.getAttribute('aria-label') === arguments[1]));
    if (!b) return false; b.click(); return true;`, [scope, label]);
const textIn = (driver, selector) => driver.sync(`const e = document.querySelector(arguments[0]); return e ? e.innerText : '';`, [selector]);
const menuLabel = (driver) => driver.sync(`return document.querySelector('.wt-menu__button')?.getAttribute('aria-label') ?? '';`);
const fill = (driver, selector, value) =>
  driver.sync(`const c = document.querySelector(arguments[0]); if (!c) return false;
    const proto = c instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(c, arguments[1]);
    c.dispatchEvent(new Event('input', { bubbles: true })); c.focus(); return true;`, [selector, value]);

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'init.defaultBranch=main', ...args], { cwd, encoding: 'utf8' });
}

// A repository with a bare origin named like the stand-in's repository (and that repository as
// `upstream`), a linked worktree on its own branch, and a worktree record whose folder is gone.
function makeRepository(root) {
  const repo = path.join(root, 'repo');
  const bare = path.join(root, 'origin', 'octo', 'widgets.git');
  fs.mkdirSync(repo, { recursive: true });
  fs.mkdirSync(bare, { recursive: true });
  git(bare, 'init', '--bare', '--quiet');
  git(repo, 'init', '--quiet');
  fs.writeFileSync(path.join(repo, 'README.md'), '# widgets\n');
  git(repo, 'add', '.');
  git(repo, 'commit', '--quiet', '-m', 'first');
  git(repo, 'remote', 'add', 'origin', bare);
  git(repo, 'push', '--quiet', 'origin', 'main');
  // The code host's copy, which gh reads the pull requests of.
  git(repo, 'remote', 'add', 'upstream', 'https://code-host.test/octo/widgets.git');
  git(repo, 'worktree', 'add', '--quiet', '-b', 'feat-x', path.join(root, 'repo-feat-x'));
  git(repo, 'worktree', 'add', '--quiet', '-b', 'stale', path.join(root, 'repo-stale'));
  fs.rmSync(path.join(root, 'repo-stale'), { recursive: true, force: true });
  fs.writeFileSync(path.join(repo, 'notes.txt'), 'changed\n');
  return { repo, bare };
}

async function openMenu(driver) {
  await until('the worktree menu open', async () => {
    if (await driver.sync(`return !!document.querySelector('.wt-panel');`)) return true;
    await driver.sync(`document.querySelector('.wt-menu__button:not([disabled])')?.click(); return true;`);
    return false;
  });
}

async function main() {
  // The stand-in lives while its standard input stays open.
  const host = spawn('node', [path.join(repoRoot, 'tests', 'fixtures', 'standins', 'server.mjs'), 'code_host'], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  host.logName = 'code host';
  host.output = '';
  host.stdout.on('data', (d) => (host.output += d));
  host.stderr.on('data', (d) => (host.output += d));
  harness.children.push(host);
  const hello = JSON.parse(await until('the stand-in', async () => host.output.match(/^\{.*\}$/m)?.[0], 15000));
  const { repo, bare } = makeRepository(harness.root);
  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor'), path.join(bin, 'pelmor'));
  const env = harness.env({
    PATH: `${bin}:${process.env.PATH}`,
    PELMOR_GUI_ACP: 'mock',
    GH_HOST: 'code-host.test',
    GH_ENTERPRISE_TOKEN: 'test-token',
    GH_NO_UPDATE_NOTIFIER: '1',
    GH_CONFIG_DIR: path.join(harness.root, 'gh'),
    SSL_CERT_FILE: hello.ca,
    HTTPS_PROXY: `http://127.0.0.1:${hello.tunnelPort}`,
    NO_PROXY: '127.0.0.1,localhost',
  });
  await harness.startDisplay(env);
  const driver = await harness.launch(env, `x${process.pid}`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);

  // "Add project" opens the native folder chooser, which WebDriver cannot operate: the folder
  // is added with the command its choice leads to, and the page is loaded again to show it.
  assert.ok((await invoke(driver, 'project_add', { path: repo, trust: true })).ok, 'the project is added');
  await driver.sync(`window.__beforeReload = true; location.reload(); return true;`);
  await until('the reloaded page', () => driver.sync('return !window.__beforeReload && !!window.__PELMOR_SHELL__;').catch(() => false));
  await passStartupGate(driver);
  await until('a new chat in the project', () => press(driver, '[data-testid=sidebar]', 'New conversation · repo'));
  await until('the worktree menu on main', async () => (await menuLabel(driver)).startsWith('Git worktrees: main'), 30000);
  await until('the changed-file count', async () => (await textIn(driver, '.wt-context')).includes('1 changed'), 30000);

  // The menu lists main and the linked worktree.
  await openMenu(driver);
  await until('both worktrees listed', async () => {
    const panel = await textIn(driver, '.wt-list--git');
    return panel.includes('main · current') && panel.includes('feat-x');
  }, 30000);
  await shot(driver, 'desktop-worktree-menu');

  // "New worktree" previews its path and creates it.
  await until('New worktree', () => press(driver, '.wt-panel', 'New worktree…'));
  await until('the name field', () => fill(driver, '[data-testid=wt-create] input', 'feat-login'));
  const home = appHome(env);
  await until('the path preview', async () => /Will be created at .*\/worktrees\/repo\/feat-login$/.test(await textIn(driver, '[data-testid=wt-path-preview]')));
  const preview = (await textIn(driver, '[data-testid=wt-path-preview]')).replace('Will be created at ', '');
  await until('Create', () => press(driver, '[data-testid=wt-create]', 'Create worktree'));
  await until('the new worktree active', async () => (await menuLabel(driver)).startsWith('Git worktrees: feat-login'), 30000);
  assert.ok(fs.existsSync(path.join(preview, 'README.md')), `the worktree is where the preview said (${preview}; home ${home})`);

  // "Clean up" previews the record whose folder was deleted and prunes it.
  await openMenu(driver);
  await until('Clean up', () => press(driver, '.wt-panel', 'Clean up worktrees…'));
  await until('the preview of the stale record', async () => (await textIn(driver, '[data-testid=wt-gc]')).includes('repo-stale'), 30000);
  assert.match(git(repo, 'worktree', 'list', '--porcelain'), /repo-stale/, 'the preview prunes nothing');
  await shot(driver, 'desktop-worktree-gc');
  await until('Prune', () => press(driver, '[data-testid=wt-gc]', 'Prune'));
  await until('the record pruned', async () => !git(repo, 'worktree', 'list', '--porcelain').includes('repo-stale'), 30000);

  // Removing asks first; the active worktree removed, the project goes back to main.
  await openMenu(driver);
  await until('the remove button', () => press(driver, '.wt-panel', 'Remove worktree feat-login'));
  await until('the question', async () => (await textIn(driver, '[data-testid=confirm-dialog]')).includes('This is the active worktree'));
  assert.ok(fs.existsSync(preview), 'nothing is removed before the answer');
  await until('Remove', () => press(driver, '[data-testid=confirm-dialog]', 'Remove'));
  await until('the worktree folder gone', async () => !fs.existsSync(preview), 30000);
  await until('back on main', async () => (await menuLabel(driver)).startsWith('Git worktrees: main'), 30000);

  // Ship the linked worktree's branch: pushed to the bare origin, the pull request made.
  await openMenu(driver);
  await until('the linked worktree', () => press(driver, '.wt-list--git', 'feat-x'));
  await until('on feat-x', async () => (await menuLabel(driver)).startsWith('Git worktrees: feat-x'), 30000);
  await openMenu(driver);
  await until('Ship', () => press(driver, '.wt-panel', 'Ship branch…'));
  await until('the ship dialog', async () => (await textIn(driver, '[data-testid=wt-ship]')).includes('Branch: feat-x'));
  await until('Push and create PR', () => press(driver, '[data-testid=wt-ship]', 'Push and create PR'));
  await until('the pull request address', async () => (await textIn(driver, '[data-testid=wt-ship-url]')).includes('https://github.com/octo/widgets/pull/9'), 60000).catch(async (e) => {
    console.error('the ship dialog shows:', await textIn(driver, '[data-testid=wt-ship]'));
    throw e;
  });
  assert.equal(git(bare, 'rev-parse', 'refs/heads/feat-x').trim(), git(repo, 'rev-parse', 'feat-x').trim(), 'the branch is on the bare origin');
  await shot(driver, 'desktop-worktree-shipped');

  // The hub lists the open pull requests; a row expands to its checks and comments.
  await until('Open in PR hub', () => press(driver, '[data-testid=wt-ship]', 'Open in PR hub'));
  await until('2 open', async () => (await textIn(driver, '#settings-anchor-prHub')).includes('2 open'), 60000).catch(async (e) => {
    console.error('the card shows:', await textIn(driver, '#settings-anchor-prHub'));
    throw e;
  });
  await until('a row expanded', () => press(driver, '#pr-row-8', 'Show checks and comments'));
  await until('its comments', async () => (await textIn(driver, '#pr-row-8')).includes('Looks <i>good</i>'), 60000);
  // gh 2.23 has no JSON for checks: the row says so instead of inventing them.
  await until('its checks', async () => /unknown flag: --json|build/.test(await textIn(driver, '#pr-row-8')), 60000);
  assert.equal(await driver.sync(`return document.querySelectorAll('#pr-row-8 i').length;`), 0, 'comments stay text');
  await shot(driver, 'desktop-pr-hub');

  // A chat in the (clean) linked worktree, forked through its prompt onto a worktree of its own.
  await driver.sync(`location.hash = '#/'; return true;`);
  await until('the message box', () => fill(driver, 'textarea[aria-label="Message"]', 'Say hello').catch(() => false));
  await driver.sync(`const e = document.querySelector('textarea[aria-label="Message"]');
    e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true })); return true;`);
  await until('the answer', async () => (await textIn(driver, 'body')).includes('Mock ACP reply'), 30000);
  await until('the turn to end', async () => (await textIn(driver, 'body')).includes('Ready for PR3 swap.'), 30000);
  await until('Fork from here', () => press(driver, 'body', 'Fork from here'), 30000);
  await until('the restore box', () => driver.sync(`const b = document.getElementById('fork-restore'); if (!b) return false; if (!b.checked) b.click(); return b.checked;`));
  await until('Fork chat', () => press(driver, '[data-testid=fork-dialog]', 'Fork chat'));
  await until('the fork on a clean worktree', async () => (await textIn(driver, 'body')).includes('Forked · opened new chat on a clean worktree'), 60000);
  assert.match(git(repo, 'worktree', 'list', '--porcelain'), /\/fork-[^\n]*\n/, 'the fork has its worktree');
  console.log('desktop git: all checks passed');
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
