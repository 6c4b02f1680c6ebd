#!/usr/bin/env node
// The composer's worktree menu, its dialogs, shipping a branch, the Pull requests card and
// forking a chat into a worktree, in a real browser (Debian's Chromium driven by
// playwright-core) under the shell's content security policy, found by role and name. The
// desktop shell is stood in for by a small host model of one repository with a linked
// worktree, a stale worktree record, a worktree with local changes and two open pull requests
// (one carrying markup in its comment, which must stay text).
// page_browser.mjs runs these checks with its own.
import assert from 'node:assert/strict';
import path from 'node:path';
import { axeProblems } from './axe.mjs';
import { sampleChat } from './chat_fixture.mjs';

function installShell(chat) {
  const calls = [];
  window.__gitCalls = calls;
  const host = {
    projects: [{ id: 'p1', name: 'repo', path: '/w/repo', trusted: true, pathOk: true }],
    sessions: [
      { id: 's1', title: 'Fix the login form', projectId: 'p1', updatedAt: '2026-01-01T10:00:00Z' },
      { id: 's2', title: 'Feature work', projectId: 'p1', worktreePath: '/w/repo-feat-x', worktreeBranch: 'feat-x', isWorktreeSession: true, updatedAt: '2026-01-01T09:00:00Z' },
    ],
    worktrees: [
      { path: '/w/repo', head: '1111111aaaaaaa', branch: 'main', detached: false, isMain: true, locked: false, prunable: false },
      { path: '/w/repo-feat-x', head: '2222222bbbbbbb', branch: 'feat-x', detached: false, isMain: false, locked: false, prunable: false },
      { path: '/w/gone', head: '3333333ccccccc', branch: 'old', detached: false, isMain: false, locked: false, prunable: true },
    ],
    dirty: new Set(['/w/repo-feat-x']),
    nextSession: 3,
  };
  const fail = (text) => {
    throw text;
  };
  const answers = {
    settings_get: () => ({ setupWizardCompleted: true, onboardingDone: true, locale: 'en' }),
    probe_cli: () => ({ found: true, path: '/usr/local/bin/pelmor', version: 'pelmor 0.9.0', source: 'path', cliAuthPresent: false }),
    tray_refresh: () => null,
    projects_list: () => host.projects,
    sessions_list: () => host.sessions,
    session_messages: (a) => (a.id === 's1' ? chat : []),
    session_get_state: () => ({ sessionId: null, agentSessionId: null, state: 'idle', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: '' }),
    git_worktrees_list: () => ({ available: true, worktrees: host.worktrees, cliDovuHome: '/home/me/.pelmor' }),
    cli_worktrees_list: () => ({ available: true, worktrees: [{ id: 'w1', name: 'agent-task', path: '/home/me/.pelmor/worktrees/repo/agent-task', branch: 'agent/task', status: 'alive', kind: 'task', sourceRepo: '/w/repo', pathOk: true }] }),
    git_status: (a) => ({ available: true, branch: 'main', files: a.projectPath === '/w/repo' ? [{ path: 'a.ts' }, { path: 'b.ts' }, { path: 'c.ts' }] : [] }),
    git_worktree_add: (a) => {
      const where = a.layout === 'sibling' ? `/w/repo-${a.name}` : `/home/me/.pelmor/worktrees/repo/${a.name}`;
      if (host.worktrees.some((w) => w.path === where)) fail(`fatal: '${where}' already exists`);
      host.worktrees.push({ path: where, head: '4444444', branch: a.name, detached: false, isMain: false, locked: false, prunable: false });
      return { path: where, branch: a.name, name: a.name };
    },
    git_worktree_gc: (a) => {
      const stale = host.worktrees.filter((w) => w.prunable).map((w) => w.path);
      if (!a.dryRun) host.worktrees = host.worktrees.filter((w) => !w.prunable);
      return { dryRun: a.dryRun, forced: a.force, maxAge: a.maxAge, prunable: stale, prunedCount: a.dryRun ? 0 : stale.length, output: stale.map((p) => `Removing worktrees/${p.split('/').pop()}: gitdir file points to non-existent location`).join('\n') };
    },
    git_worktree_remove: (a) => {
      if (a.projectPath !== '/w/repo') fail('worktree not registered for this repository');
      if (host.dirty.has(a.worktreePath) && !a.force) fail(`fatal: '${a.worktreePath}' contains modified or untracked files, use --force to delete it`);
      host.worktrees = host.worktrees.filter((w) => w.path !== a.worktreePath);
      return { path: a.worktreePath, forced: !!a.force };
    },
    session_set_worktree: (a) => {
      const s = host.sessions.find((x) => x.id === a.id);
      if (s) Object.assign(s, { worktreePath: a.worktreePath, worktreeBranch: a.worktreeBranch, isWorktreeSession: !!a.worktreePath });
      return s;
    },
    project_add: (a) => {
      const p = { id: `p${host.projects.length + 1}`, name: a.path.split('/').pop(), path: a.path, trusted: a.trust, pathOk: true };
      host.projects.push(p);
      return p;
    },
    session_create: (a) => {
      const s = { id: `s${host.nextSession++}`, title: a.title, projectId: a.projectId, updatedAt: '2026-01-02T00:00:00Z' };
      host.sessions.unshift(s);
      return s;
    },
    session_fork: (a) => {
      const s = { id: `s${host.nextSession++}`, title: a.title, projectId: 'p1', updatedAt: '2026-01-02T00:00:00Z' };
      host.sessions.unshift(s);
      return s;
    },
    session_set_project: (a) => {
      const s = host.sessions.find((x) => x.id === a.id);
      if (s) s.projectId = a.projectId;
      return s;
    },
    git_push_branch: () => ({ ok: true, available: true, remote: 'origin', branch: 'main' }),
    gh_pr_create: (a) => {
      window.__prCreate = a;
      return { ok: true, available: true, url: 'https://github.com/acme/repo/pull/12', stdout: 'https://github.com/acme/repo/pull/12\n' };
    },
    git_pr_list: () => ({
      ghFound: true,
      available: true,
      prs: [
        { number: 12, title: 'feat: login page', url: 'https://github.com/acme/repo/pull/12', author: 'ann', headRefName: 'feat/login', baseRefName: 'main', isDraft: false, mergeable: 'MERGEABLE', checks: { pass: 1, fail: 1, total: 2 } },
        { number: 9, title: 'docs: <b>readme</b>', url: 'https://github.com/acme/repo/pull/9', author: 'bob', headRefName: 'docs/readme', baseRefName: 'main', isDraft: true, mergeable: 'CONFLICTING' },
      ],
    }),
    git_pr_checks: () => ({
      available: true,
      checks: [
        { name: 'build', workflow: 'CI', state: 'SUCCESS', bucket: 'pass', link: 'https://github.com/acme/repo/actions/runs/1' },
        { name: 'test', workflow: 'CI', state: 'FAILURE', bucket: 'fail', link: 'javascript:alert(1)' },
      ],
    }),
    git_pr_comments: () => ({
      available: true,
      url: 'https://github.com/acme/repo/pull/12',
      comments: [
        { id: 'c1', author: 'carol', kind: 'review', state: 'CHANGES_REQUESTED', body: '<img src=x onerror="window.__pwned=1">Please rename', excerpt: '<img src=x onerror="window.__pwned=1">Please rename', url: 'https://github.com/acme/repo/pull/12#r1' },
        { id: 'c2', author: null, kind: 'comment', body: '', excerpt: '' },
      ],
    }),
    open_external_url: (a) => {
      window.__opened = a.url;
      return null;
    },
  };
  window.__PELMOR_SHELL__ = {
    invoke: async (name, args) => {
      calls.push([name, args ?? {}]);
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args ?? {});
    },
    listen: async () => () => {},
  };
}

export async function gitPageChecks({ browser, server, check, shots }) {
  async function openPage({ width = 1280, height = 860, scheme = 'dark' } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await context.addInitScript(installShell, sampleChat());
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused/.test(m.text())) page.problems.push(m.text());
    });
    await page.goto(`${server.origin}/`);
    await page.getByTestId('sidebar').waitFor();
    return { context, page };
  }

  // A new chat in the project: the welcome screen shows the context row.
  async function newChatInRepo(page) {
    await page.getByRole('button', { name: 'New conversation · repo' }).click();
    const menu = page.getByRole('button', { name: /^Git worktrees: main \/w\/repo$/ });
    await menu.waitFor();
    return menu;
  }

  const calls = (page, name) => page.evaluate((n) => window.__gitCalls.filter((c) => c[0] === n).map((c) => c[1]), name);

  async function shot(page, name) {
    if (!shots) return;
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shots, `${name}.png`) });
  }

  await check('worktrees: the menu lists main and linked worktrees with the changed count, and switches', async () => {
    const { context, page } = await openPage();
    const menu = await newChatInRepo(page);
    await page.getByRole('status').filter({ hasText: '3 changed' }).waitFor();
    await menu.focus();
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', { name: 'Git worktrees' });
    await panel.getByRole('button', { name: /main.*main · current/ }).waitFor();
    assert.equal(await panel.getByRole('button', { name: /main.*current/ }).isDisabled(), true);
    await panel.getByRole('button', { name: /^feat-x$/ }).waitFor();
    await panel.getByRole('button', { name: /old.*prunable/ }).waitFor();
    await panel.getByRole('button', { name: /agent-task.*task · agent\/task/ }).waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Remove worktree main' }).count(), 0, 'the main worktree has no remove button');
    assert.deepEqual(await axeProblems(page), []);
    await shot(page, 'worktree-menu-dark-1280');
    await page.keyboard.press('Escape');
    assert.equal(await panel.count(), 0);
    await menu.click();
    await panel.getByRole('button', { name: /^feat-x$/ }).click();
    await page.getByRole('button', { name: /^Git worktrees: feat-x\b/ }).waitFor();
    assert.deepEqual((await calls(page, 'project_add')).map((a) => [a.path, a.trust]), [['/w/repo-feat-x', true]]);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('worktrees: "New worktree" refuses bad names before any call, previews the path and creates it', async () => {
    const { context, page } = await openPage({ scheme: 'light' });
    const menu = await newChatInRepo(page);
    await menu.click();
    await page.getByRole('button', { name: 'New worktree…' }).click();
    const dialog = page.getByRole('dialog', { name: 'New worktree' });
    const name = dialog.getByRole('textbox', { name: 'Name' });
    assert.equal(await name.evaluate((e) => e === document.activeElement), true, 'the name takes the focus');
    for (const bad of ['..', '-x', 'a/b', 'x'.repeat(65)]) {
      await name.fill(bad);
      await name.press('Enter');
      await dialog.getByRole('alert').filter({ hasText: /Use letters, digits/ }).waitFor();
    }
    assert.deepEqual(await calls(page, 'git_worktree_add'), []);
    await name.fill('feat-login');
    await dialog.getByText('Will be created at /home/me/.pelmor/worktrees/repo/feat-login').waitFor();
    await dialog.getByRole('radio', { name: 'Beside the repository' }).check();
    await dialog.getByText('Will be created at /w/repo-feat-login').waitFor();
    assert.deepEqual(await axeProblems(page), []);
    await shot(page, 'worktree-new-light-1280');
    await name.press('Enter');
    await page.getByRole('button', { name: /^Git worktrees: feat-login\b/ }).waitFor();
    const [add] = await calls(page, 'git_worktree_add');
    assert.deepEqual(add, { projectPath: '/w/repo', name: 'feat-login', startPoint: null, layout: 'sibling' });
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('worktrees: "Clean up" previews the stale record, prunes only when confirmed, and sends maxAge', async () => {
    const { context, page } = await openPage();
    const menu = await newChatInRepo(page);
    for (const round of [1, 2]) {
      await menu.click();
      await page.getByRole('button', { name: 'Clean up worktrees…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Clean up worktrees' });
      await dialog.getByText('1 prunable worktree record(s)').waitFor();
      await dialog.getByText(/Removing worktrees\/gone/).waitFor();
      if (round === 1) {
        await dialog.getByRole('checkbox', { name: 'Prune records of every age' }).check();
        await dialog.getByText('1 prunable worktree record(s)').waitFor();
        await shot(page, 'worktree-gc-dark-1280');
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        assert.ok((await calls(page, 'git_worktree_gc')).every((a) => a.dryRun === true), 'closing prunes nothing');
      } else {
        await dialog.getByRole('button', { name: 'Prune', exact: true }).click();
        await dialog.waitFor({ state: 'detached' });
      }
    }
    const gc = await calls(page, 'git_worktree_gc');
    assert.deepEqual(gc.at(-1), { projectPath: '/w/repo', dryRun: false, force: false, maxAge: null });
    assert.ok(gc.every((a) => 'maxAge' in a && !('expire' in a)));
    await menu.click();
    assert.equal(await page.getByRole('button', { name: /old.*prunable/ }).count(), 0);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('worktrees: removing asks first, asks again for local changes, then forces and unbinds the chat', async () => {
    const { context, page } = await openPage();
    const menu = await newChatInRepo(page);
    await menu.click();
    await page.getByRole('button', { name: 'Remove worktree feat-x' }).click();
    const confirm = page.getByRole('dialog', { name: 'Remove worktree' });
    await confirm.getByText(/Remove feat-x at \/w\/repo-feat-x\?/).waitFor();
    assert.deepEqual(await calls(page, 'git_worktree_remove'), [], 'nothing is removed before the answer');
    await confirm.getByRole('button', { name: 'Remove', exact: true }).click();
    const again = page.getByRole('dialog', { name: 'Remove worktree' });
    await again.getByText(/contains modified or untracked files/).waitFor();
    await again.getByRole('button', { name: 'Remove', exact: true }).click();
    await again.waitFor({ state: 'detached' });
    const removes = await calls(page, 'git_worktree_remove');
    assert.deepEqual(removes.map((a) => a.force), [false, true]);
    const unbind = await calls(page, 'session_set_worktree');
    assert.deepEqual(unbind, [{ id: 's2', worktreePath: null, worktreeBranch: null }]);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('worktrees: "Ship" pushes, creates the pull request, shows its URL and opens it in the PR hub', async () => {
    const { context, page } = await openPage();
    const menu = await newChatInRepo(page);
    await menu.click();
    await page.getByRole('button', { name: 'Ship branch…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ship branch' });
    await dialog.getByText('Branch: main').waitFor();
    const title = dialog.getByRole('textbox', { name: 'Pull request title' });
    assert.equal(await title.inputValue(), 'main');
    await title.fill('feat: login page');
    await dialog.getByRole('textbox', { name: 'Description (optional)' }).fill('Adds the login page.\r\nTested by hand.');
    assert.deepEqual(await axeProblems(page), []);
    await dialog.getByRole('button', { name: 'Push and create PR' }).click();
    const done = page.getByRole('dialog', { name: 'Shipped' });
    await done.getByText('https://github.com/acme/repo/pull/12', { exact: true }).waitFor();
    const create = await page.evaluate(() => window.__prCreate);
    assert.deepEqual(create, { projectPath: '/w/repo', title: 'feat: login page', body: 'Adds the login page.\nTested by hand.', draft: false, base: 'main', head: null, repo: null });
    await shot(page, 'worktree-shipped-dark-1280');
    await done.getByRole('button', { name: 'Open in PR hub' }).click();
    const card = page.getByRole('region', { name: 'Pull requests' });
    await card.getByText('2 open').waitFor();
    // The handed-over number opens its row.
    await card.getByRole('button', { name: 'Hide checks and comments' }).waitFor();
    await card.getByRole('cell', { name: /test/ }).waitFor();
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('PR hub: rows expand to checks and comments; other people\'s markup stays text', async () => {
    for (const [width, height, scheme] of [[1280, 900, 'dark'], [1280, 900, 'light'], [390, 844, 'dark'], [390, 844, 'light']]) {
      const { context, page } = await openPage({ width, height, scheme });
      await page.getByRole('button', { name: 'New conversation · repo' }).click();
      await page.evaluate(() => (window.location.hash = '#/settings/runtime/tools'));
      const card = page.getByRole('region', { name: 'Pull requests' });
      if (!(await card.waitFor({ timeout: 5000 }).then(() => true, () => false))) {
        await page.getByRole('button', { name: /CLI \/ Runtime/ }).or(page.getByRole('link', { name: /CLI \/ Runtime/ })).first().click();
        const tab = page.getByRole('tab', { name: 'Diagnostics', exact: true });
        if (await tab.isVisible()) await tab.click();
      }
      await card.getByText('2 open').waitFor();
      await card.getByText('docs: <b>readme</b>').waitFor();
      await card.getByText('1 pass · 1 fail').waitFor();
      await card.getByText('Conflicts').waitFor();
      const toggle = card.getByRole('button', { name: 'Show checks and comments' }).first();
      await toggle.focus();
      await page.keyboard.press('Enter');
      await card.getByRole('cell', { name: 'build CI' }).waitFor();
      await card.getByText('Changes requested').waitFor();
      await card.getByText('<img src=x onerror="window.__pwned=1">Please rename').waitFor();
      await card.getByText('Unknown').waitFor();
      assert.equal(await card.getByRole('button', { name: 'Open check details: test' }).count(), 0, 'a script link is not offered');
      await card.getByRole('button', { name: 'Open check details: build' }).click();
      assert.equal(await page.evaluate(() => window.__opened), 'https://github.com/acme/repo/actions/runs/1');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await card.locator('img').count(), 0);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `no sideways scroll at ${width}px (${overflow})`);
      assert.deepEqual(await axeProblems(page), [], `no serious or critical accessibility findings (${scheme}, ${width}px)`);
      await shot(page, `pr-hub-${scheme}-${width}`);
      assert.deepEqual(page.problems, []);
      await context.close();
    }
  });

  await check('worktrees: a worktree chat\'s menu copies its path and ships its branch', async () => {
    const { context, page } = await openPage();
    const open = async () => {
      await page.getByRole('button', { name: /Feature work/ }).first().hover();
      await page.getByRole('button', { name: 'Menu for Feature work' }).click();
      await page.getByRole('menuitem', { name: 'Worktree…' }).click();
    };
    await open();
    await page.getByRole('menuitem', { name: 'Copy worktree path' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/w/repo-feat-x');
    await open();
    await page.getByRole('menuitem', { name: 'Ship branch…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ship branch' });
    await dialog.getByText('Branch: feat-x').waitFor();
    assert.equal(await dialog.getByRole('textbox', { name: 'Pull request title' }).inputValue(), 'feat x');
    await dialog.getByRole('checkbox', { name: 'Create a GitHub pull request after pushing' }).uncheck();
    await dialog.getByRole('button', { name: 'Push', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'git_push_branch'), [{ projectPath: '/w/repo-feat-x' }]);
    assert.deepEqual(await calls(page, 'gh_pr_create'), []);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('worktrees: forking a chat through a prompt opens the fork on a clean worktree', async () => {
    const { context, page } = await openPage();
    await page.evaluate(() => {
      // The main worktree is clean for this one.
      const shell = window.__PELMOR_SHELL__;
      const invoke = shell.invoke;
      shell.invoke = (name, args) => (name === 'git_status' ? Promise.resolve({ available: true, branch: 'main', files: [] }) : invoke(name, args));
    });
    await page.getByRole('button', { name: /Fix the login form/ }).first().click();
    await page.getByRole('button', { name: 'Fork from here' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Fork chat' });
    await dialog.getByRole('checkbox', { name: /Also restore workspace files/ }).check();
    await dialog.getByRole('button', { name: 'Fork chat' }).click();
    await page.getByText('Forked · opened new chat on a clean worktree').waitFor();
    const [add] = await calls(page, 'git_worktree_add');
    assert.match(add.name, /^fork-s1-[0-9a-z]+$/);
    const [bind] = await calls(page, 'session_set_project');
    assert.equal(bind.projectId, 'p2');
    assert.deepEqual(page.problems, []);
    await context.close();
  });
}
