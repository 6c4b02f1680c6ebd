// The Plugins and Hooks tabs of the extensions view in a real browser (Debian's Chromium
// driven by playwright-core), under the shell's content security policy, found by role and name.
// The desktop shell is stood in for by a small model of the agent tool's plugin store and of
// the hook runner that answers the commands as the program does and records every call.
// page_browser.mjs runs these checks with its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { axeProblems } from './axe.mjs';

// Runs inside the page before its scripts.
function installExtensionsShell() {
  const calls = [];
  window.__extCalls = calls;
  let installed = [];
  let sources = [
    { name: 'team-market', kind: 'git', url: 'https://git.example/team-market.git' },
    { name: 'old-market', kind: 'git', url: 'https://git.example/claude-market.git' },
  ];
  // Eight entries of one category: the group shows seven and a tile for the eighth.
  const office = ['Calendar', 'Docs', 'Mail', 'Notes', 'Sheets', 'Slides', 'Tasks', 'Wiki'].map((title) => ({
    name: title.toLowerCase(), marketplace: 'official', title, description: `${title} for the team.`, categoryLabel: 'Productivity',
  }));
  const hooks = [
    { name: 'pre.sh', path: '/home/me/.dovu/hooks/pre.sh', scope: 'user', kind: 'file', ext: 'sh', size: 120, mtimeMs: Date.UTC(2026, 0, 5, 9, 30) },
    { name: 'slow.sh', path: '/home/me/.dovu/hooks/slow.sh', scope: 'user', kind: 'file', ext: 'sh', size: 2048, mtimeMs: Date.UTC(2026, 0, 5, 9, 31) },
    { name: 'README.md', path: '/home/me/.dovu/hooks/README.md', scope: 'user', kind: 'file', ext: 'md', size: 10, mtimeMs: 0 },
    { name: 'lint.py', path: '/home/me/widget/.dovu/hooks/lint.py', scope: 'project', kind: 'file', ext: 'py', size: 300, mtimeMs: Date.UTC(2026, 0, 6, 8, 0) },
  ];
  const base = { refused: false, timedOut: false, stdout: '', stderr: '', durationMs: 0, scope: 'user', timeoutSecs: 5 };
  const answers = {
    settings_get: () => ({ setupWizardCompleted: true, onboardingDone: true, locale: 'en', sessionDataMode: 'independent' }),
    probe_cli: () => ({ found: true, path: '/usr/local/bin/pelmor', version: 'pelmor 0.3.0', source: 'path', cliAuthPresent: true }),
    projects_list: () => [{ id: 'p1', name: 'Widget', path: '/home/me/widget', trusted: true, pathOk: true }],
    sessions_list: () => [],
    tray_refresh: () => null,
    plugins_list: () => ({ plugins: installed }),
    marketplace_website_catalog: () => ({ status: 'ok', etag: '"r1"', catalog: { revision: 'r1', plugins: [
      { name: 'formatter', marketplace: 'official', title: 'Formatter', description: 'Formats code on save.', category: 'devtools' },
      { name: 'broken', marketplace: 'official', title: 'Broken', description: 'Its repository cannot be reached.', category: 'devtools' },
      ...office,
    ] } }),
    marketplace_plugin_meta_index: () => ({ plugins: [
      { name: 'lint', category: 'Developer Tools', author: 'Team', license: 'MIT', logoPath: '/home/me/.dovu/marketplace-cache/team-market/plugins/lint/assets/logo.png' },
    ] }),
    media_server_endpoint: () => ({ baseUrl: 'http://127.0.0.1:9', token: 'tokMEDIA' }),
    marketplace_list: () => ({ sources }),
    marketplace_available: () => ({ plugins: [
      { name: 'formatter', status: 'available', marketplace: 'official', version: '1.2.0', hasHooks: false, hasAgents: false, hasMcp: false },
      { name: 'lint', status: 'available', marketplace: 'team-market', description: 'Lints on save', skillCount: 2, hasHooks: true, hasAgents: false, hasMcp: false },
      { name: 'broken', status: 'available', marketplace: 'official' },
      ...office.map((o) => ({ name: o.name, status: 'available', marketplace: 'official' })),
    ] }),
    marketplace_add: (a) => {
      sources = [...sources, { name: a.source.split('/').pop().replace(/\.git$/, ''), kind: 'git', url: a.source }];
      return { ok: true, name: a.source, message: 'Added' };
    },
    marketplace_update: (a) => ({ ok: true, name: a.name ?? '', message: 'Updated' }),
    marketplace_remove: (a) => {
      sources = sources.filter((s) => s.url !== a.nameOrUrl && s.name !== a.nameOrUrl);
      return { ok: true, name: a.nameOrUrl, removed: a.nameOrUrl, message: 'Removed' };
    },
    plugin_install: (a) => {
      if (!a.trustConfirmed) throw 'installing a plugin runs its code: confirm that you trust ' + a.source;
      if (a.source === 'broken@official') return { ok: false, error: 'fatal: unable to access https://git.example/broken.git', reason: 'network' };
      const name = a.source.split('@')[0];
      installed = [...installed, { name, enabled: true, marketplace: a.source.split('@')[1], version: '1.2.0', status: 'installed', repoKey: a.source,
        logoPath: `/home/me/.dovu/plugins/${name}/assets/logo.png` }];
      return { ok: true, name, message: `Installed ${name}. · enabled ${name}` };
    },
    plugin_disable: (a) => {
      installed = installed.map((p) => (p.name === a.name ? { ...p, enabled: false } : p));
      return { ok: true, name: a.name, message: `disabled ${a.name}` };
    },
    plugin_enable: (a) => {
      installed = installed.map((p) => (p.name === a.name ? { ...p, enabled: true } : p));
      return { ok: true, name: a.name, message: `enabled ${a.name}` };
    },
    plugin_details: (a) => ({ name: a.name, details: `${a.name} 1.2.0\nfrom official\nskills: 0` }),
    plugin_uninstall: (a) => {
      installed = installed.filter((p) => p.name !== a.name);
      return { ok: true, name: a.name, message: `Uninstalled ${a.name}` };
    },
    hooks_list: (a) => ({ hooks: a.projectPath ? hooks : hooks.filter((h) => h.scope === 'user'), userDir: '/home/me/.dovu/hooks', userDirExists: true,
      ...(a.projectPath ? { projectDir: `${a.projectPath}/.dovu/hooks`, projectDirExists: true } : {}) }),
    hooks_open_dir: (a) => ({ path: '/home/me/.dovu/hooks', scope: a.scope }),
    hooks_reveal: () => null,
    hooks_try_run: (a) => {
      if (a.path === '/home/me/.dovu/hooks/pre.sh')
        return { ...base, ok: true, exitCode: 0, durationMs: 12, stdout: 'saw PreToolUse\ntoken: [REDACTED]\n', path: a.path, timeoutSecs: a.timeoutSecs };
      if (a.path === '/home/me/.dovu/hooks/slow.sh')
        return { ...base, ok: false, timedOut: true, durationMs: 2004, stdout: 'before\n', path: a.path, timeoutSecs: a.timeoutSecs, reason: 'timeout', message: `timed out after ${a.timeoutSecs}s` };
      return { ...base, ok: false, refused: true, scope: '', path: a.path, timeoutSecs: a.timeoutSecs, reason: 'path_outside_hooks', message: 'refused: path is outside user/project hooks directories' };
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

export async function extensionsChecks({ browser, server, check, shots }) {
  async function open(tab, { width = 1280, height = 900, scheme = 'dark', project = true } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme, locale: 'en-US', acceptDownloads: true });
    await context.addInitScript(installExtensionsShell);
    await context.addInitScript((s) => localStorage.setItem('pelmor-gui.theme', s), scheme);
    const asked = await serveMedia(context);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused/.test(m.text())) page.problems.push(m.text());
    });
    await page.goto(`${server.origin}/`);
    await page.getByTestId('sidebar').waitFor();
    if (project) await page.getByRole('button', { name: 'New conversation · Widget' }).click();
    await page.evaluate((t) => (window.location.hash = `#/plugins/${t}`), tab);
    await page.getByTestId(tab === 'plugins' ? 'ext-plugins' : 'ext-hooks-panel').waitFor();
    return { context, page, asked };
  }
  async function shot(page, name) {
    if (!shots) return;
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: false });
  }
  const calls = (page, name) => page.evaluate((n) => window.__extCalls.filter(([c]) => c === n).map(([, a]) => a), name);

  // A tiny picture for every media-server address, with the addresses the page asked for.
  async function serveMedia(context) {
    const asked = [];
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    await context.route(/^http:\/\/127\.0\.0\.1:9\/v1\/media/, (route) => {
      asked.push(new URL(route.request().url()));
      return route.fulfill({ status: 200, contentType: 'image/png', body: png });
    });
    return asked;
  }

  await check('plugins tab: discover merges the catalogue with the marketplace, install asks with the trust note, disable dims, details, uninstall asks; the sources dialog adds, refreshes and removes', async () => {
    const { context, page, asked } = await open('plugins');
    const discover = page.getByRole('group', { name: 'Discover' });
    await discover.getByText('Formatter').waitFor();
    await discover.getByText('lint', { exact: true }).waitFor();
    // Groups in their fixed order; the eight productivity plugins show seven and a tile for one more.
    assert.deepEqual(await discover.getByRole('heading').allTextContents(), ['Developer Tools', 'Productivity']);
    assert.equal(await discover.getByRole('list', { name: 'Productivity' }).getByTestId('discover-plugin').count(), 7);
    await shot(page, 'plugins-discover-dark-1280');
    assert.deepEqual(await axeProblems(page, { include: '.ext-plugins' }), []);
    const moreTile = discover.getByRole('button', { name: '1 more plugins' });
    await moreTile.focus();
    await page.keyboard.press('Enter');
    await discover.getByText('Wiki', { exact: true }).waitFor();
    // The metadata index's logo comes through the media server's address with its token.
    await page.locator('[data-testid=discover-plugin]', { hasText: 'Lints on save' }).getByTestId('plugin-icon').waitFor();
    assert.ok(asked.some((u) => u.searchParams.get('t') === 'tokMEDIA' && u.searchParams.get('p') === '/home/me/.dovu/marketplace-cache/team-market/plugins/lint/assets/logo.png'));

    // The source filter: one source's plugins, then all again.
    const filter = page.getByRole('combobox', { name: 'Source' });
    assert.equal(await filter.inputValue(), 'all');
    await filter.selectOption('team-market');
    assert.equal(await discover.getByTestId('discover-plugin').count(), 1);
    await filter.selectOption('all');

    // A tile opens its details by keyboard.
    await discover.getByRole('button', { name: 'Plugin details: lint' }).focus();
    await page.keyboard.press('Enter');
    const entry = page.getByTestId('plugin-entry-dialog');
    await entry.getByText('team-market').waitFor();
    await entry.getByText('MIT').waitFor();
    await entry.getByText(/Third-party plugin code runs/).waitFor();
    assert.deepEqual(await axeProblems(page, { include: '.modal' }), []);
    await entry.getByRole('button', { name: 'Close' }).first().click();

    // A failed install stays on its tile with its kind and a retry.
    await discover.getByRole('button', { name: 'Install Broken' }).click();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Install' }).click();
    const failure = page.locator('[data-testid=discover-plugin]', { hasText: 'Broken' }).getByTestId('install-failure');
    await failure.getByText('Network error').waitFor();
    await discover.getByRole('button', { name: 'Retry Broken' }).waitFor();

    assert.equal((await calls(page, 'plugins_list')).length, 1, 'the installed list is read once, then kept');
    await discover.getByRole('button', { name: 'Install Formatter' }).click();
    const ask = page.getByTestId('confirm-dialog');
    await ask.getByText(/runs its own code/).waitFor();
    await shot(page, 'plugins-install-ask-dark-1280');
    await ask.getByRole('button', { name: 'Install' }).click();
    const installed = page.getByRole('list', { name: 'Installed plugins' });
    await installed.getByText('formatter', { exact: true }).waitFor();
    assert.deepEqual((await calls(page, 'plugin_install')).at(-1), { source: 'formatter@official', trustConfirmed: true });
    assert.equal((await calls(page, 'plugins_list')).length, 2, 'an install reads the list again');
    await page.locator('[data-testid=discover-plugin]', { hasText: 'Formatter' }).getByText('Installed', { exact: true }).waitFor();
    await installed.getByTestId('plugin-icon').waitFor();
    assert.ok(asked.some((u) => u.searchParams.get('p') === '/home/me/.dovu/plugins/formatter/assets/logo.png'));

    await installed.getByRole('button', { name: 'Disable formatter' }).click();
    await page.locator('.ext-card--off').waitFor();
    await installed.getByRole('button', { name: 'Details formatter' }).click();
    const details = page.getByTestId('plugin-details');
    await details.getByText(/from official/).waitFor();
    await details.getByText('v1.2.0').waitFor();
    await details.getByRole('button', { name: 'Close' }).click();

    await installed.getByRole('button', { name: 'Uninstall formatter' }).click();
    await page.getByTestId('confirm-dialog').getByText(/will stop loading/).waitFor();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Uninstall' }).click();
    await page.getByText('No plugins installed yet.').waitFor();

    // The recommended preset waits for the maker's marketplace source.
    assert.equal(await page.getByRole('button', { name: 'Install Starter kit' }).isDisabled(), true);
    await page.getByText('Add the official marketplace source to install it.').waitFor();

    await page.getByRole('button', { name: 'Sources & install' }).click();
    const dialog = page.getByTestId('plugin-sources-dialog');
    await dialog.getByText('team-market', { exact: true }).waitFor();
    const field = dialog.getByRole('textbox', { name: 'Add source' });
    await field.fill('https://git.example/more.git');
    await field.press('Enter');
    await dialog.getByText('more', { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Refresh more' }).click();
    await dialog.getByRole('button', { name: 'Remove team-market' }).click();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Remove' }).click();
    await dialog.getByText('team-market', { exact: true }).waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'marketplace_remove'), [{ nameOrUrl: 'https://git.example/team-market.git' }]);
    assert.deepEqual(await calls(page, 'marketplace_update'), [{ name: 'more' }]);
    await dialog.getByText('Install from path or git…').click();
    await dialog.getByRole('textbox', { name: 'Source', exact: true }).fill(' /home/me/src/my-plugin ');
    await shot(page, 'plugins-sources-dark-1280');
    assert.deepEqual(await axeProblems(page, { include: '.modal' }), []);
    await dialog.getByRole('button', { name: 'Install', exact: true }).click();
    await page.getByTestId('confirm-dialog').getByText(/from \/home\/me\/src\/my-plugin\?/).waitFor();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Install' }).click();
    await page.getByRole('list', { name: 'Installed plugins' }).getByText('/home/me/src/my-plugin').waitFor();
    assert.deepEqual((await calls(page, 'plugin_install')).at(-1), { source: '/home/me/src/my-plugin', trustConfirmed: true });
    await page.getByTestId('plugin-sources-dialog').getByRole('button', { name: 'Close' }).first().click();

    // The source upkeep only proposes: nothing changes until a change is applied, one at a time.
    const removed = (await calls(page, 'marketplace_remove')).length;
    const notice = page.getByTestId('plugin-upkeep');
    await notice.getByText('3 suggested change(s)').waitFor();
    assert.equal((await calls(page, 'marketplace_remove')).length, removed);
    await notice.getByRole('button', { name: 'Review…' }).click();
    const upkeep = page.getByTestId('plugin-upkeep-dialog');
    await upkeep.getByText('https://git.example/claude-market.git').waitFor();
    await shot(page, 'plugins-upkeep-dark-1280');
    assert.deepEqual(await axeProblems(page, { include: '.modal' }), []);
    await upkeep.getByRole('button', { name: 'Apply: Add the openai/plugins marketplace' }).click();
    await upkeep.getByText('Done').waitFor();
    assert.deepEqual((await calls(page, 'marketplace_add')).at(-1), { source: 'https://github.com/openai/plugins.git' });
    await upkeep.getByRole('button', { name: 'Apply: Add the official marketplace' }).click();
    await upkeep.getByText('Done').nth(1).waitFor();
    assert.equal((await calls(page, 'marketplace_remove')).length, removed);
    await upkeep.getByRole('button', { name: 'Close' }).first().click();
    // With the maker's source there, the preset asks first, naming its source.
    await page.getByRole('button', { name: 'Install Starter kit' }).click();
    await page.getByTestId('confirm-dialog').getByText(/starter-kit@pelmor-official-marketplace\? .*Third-party plugin code runs/).waitFor();
    await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Cancel' }).click();
    // The OpenAI source now leads the filter's choices.
    assert.equal(await filter.locator('option').first().getAttribute('value'), 'plugins');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('hooks tab: user and project scripts, Try runs with the sample stdin, a time-out, a refusal, and the activity exported masked', async () => {
    const { context, page } = await open('hooks');
    await page.getByRole('list', { name: 'Project' }).getByText('lint.py').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Try README.md' }).count(), 0);
    // A dry run noted by the host is kept with the try runs.
    await page.evaluate(() => {
      localStorage.setItem('pelmor.hookActivity', JSON.stringify([{ id: 'ha-dry', type: 'PreToolUse', outcome: 'info', atMs: Date.now() - 60000, source: 'debug', detail: 'dry run of pre.sh' }]));
      window.dispatchEvent(new CustomEvent('dovu-hook-activity-change'));
    });
    await page.getByRole('list', { name: 'Recent activity' }).getByText('dry-run', { exact: true }).waitFor();
    // The search keeps the matching scripts.
    const search = page.getByRole('searchbox', { name: 'Search hooks' });
    await search.fill('PY');
    await page.getByTestId('hook-file').getByText('pre.sh').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('hook-file').count(), 1);
    await page.getByTestId('hook-file').getByText('lint.py').waitFor();
    await search.fill('');
    // The try block folds away by keyboard and opens again with Try.
    const tryBlock = page.locator('.ext-hooks__try > summary');
    await tryBlock.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('textbox', { name: 'Stdin JSON (optional)' }).waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Try pre.sh' }).click();
    assert.equal(await page.getByRole('combobox', { name: 'Script path' }).inputValue(), '/home/me/.dovu/hooks/pre.sh');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    const result = page.getByTestId('hook-result');
    await result.getByText('Exit 0 · 12 ms').waitFor();
    await result.getByText(/token: \[REDACTED\]/).waitFor();
    const sent = (await calls(page, 'hooks_try_run'))[0];
    assert.equal(JSON.parse(sent.stdinJson).hookEventName, 'PreToolUse');
    assert.equal(sent.projectPath, '/home/me/widget');
    assert.equal(sent.timeoutSecs, 5);
    await shot(page, 'hooks-try-ok-dark-1280');
    await page.getByRole('button', { name: 'View result' }).click();
    const shown = page.getByTestId('hook-result-dialog');
    await shown.getByRole('heading', { name: 'Try-run result' }).waitFor();
    await shown.getByText('/home/me/.dovu/hooks/pre.sh').waitFor();
    await shown.getByText('12 ms', { exact: true }).waitFor();
    await shot(page, 'hooks-result-dialog-dark-1280');
    assert.deepEqual(await axeProblems(page, { include: '.modal' }), []);
    await page.keyboard.press('Escape');
    await shown.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Try slow.sh' }).click();
    await page.getByRole('spinbutton', { name: 'Timeout (seconds)' }).fill('2');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await result.getByText('Timed out after 2s').waitFor();

    await page.getByRole('combobox', { name: 'Script path' }).fill('/etc/passwd');
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await result.getByText(/^Refused \(path_outside_hooks\)/).waitFor();

    await page.getByRole('textbox', { name: 'Stdin JSON (optional)' }).fill('[]');
    await page.getByRole('button', { name: 'Validate' }).click();
    await page.getByText('The JSON must be an object').waitFor();
    await page.getByRole('button', { name: 'View result' }).click();
    await page.getByTestId('hook-result-dialog').getByRole('heading', { name: 'Stdin validation' }).waitFor();
    await page.keyboard.press('Escape');

    const activity = page.getByRole('list', { name: 'Recent activity' });
    assert.equal(await activity.getByRole('listitem').count(), 4);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export redacted…' }).click()]);
    assert.match(download.suggestedFilename(), /^pelmor-gui-hooks-activity-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.json$/);
    const record = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(record.kind, 'hooks_activity');
    assert.equal(record.count, 4);
    assert.deepEqual(record.summary, { ok: 1, fail: 1, skip: 1, info: 1, total: 4 });
    assert.ok(!JSON.stringify(record).includes('token: abc'));
    await shot(page, 'hooks-activity-dark-1280');
    assert.deepEqual(await axeProblems(page, { include: '.ext-hooks' }), []);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('plugins and hooks tabs in light and at phone width, without a project', async () => {
    for (const [tab, scheme, width] of [['plugins', 'light', 1280], ['hooks', 'light', 1280], ['plugins', 'dark', 390], ['hooks', 'light', 390]]) {
      const { context, page } = await open(tab, { scheme, width, height: 844, project: false });
      if (tab === 'hooks') await page.getByText('No project selected — showing user hooks only.').waitFor();
      else await page.getByRole('group', { name: 'Discover' }).getByText('Formatter').waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${tab} ${scheme} ${width}px overflows by ${overflow}px`);
      await shot(page, `${tab}-${scheme}-${width}`);
      assert.deepEqual(page.problems, []);
      await context.close();
    }
  });
}
