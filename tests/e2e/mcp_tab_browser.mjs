// Extensions › MCP in a real browser: the servers with their switches, adding a local server,
// removing one after asking, the doctor's health badges and the OAuth wizard, whose success is
// read only from a fresh doctor report. A stand-in of the desktop bridge in this process answers
// the MCP commands as the program does.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

function mcpStandIn({ oauthOutcome = 'success' } = {}) {
  const host = {
    servers: [
      { name: 'everything', transport: 'stdio', target: 'npx -y @modelcontextprotocol/server-everything', vendor: 'local', compatibilityStatus: 'compatible', enabled: true },
      { name: 'protected', transport: 'http', target: 'http://127.0.0.1:4555/mcp', vendor: 'local', compatibilityStatus: 'compatible', enabled: true },
    ],
    calls: [],
    signedIn: false,
    statusPolls: 0,
  };
  const doctor = (name) => {
    const all = host.servers.map((s) =>
      s.name === 'protected' && !host.signedIn
        ? { name: s.name, transport: 'http', target: s.target, source: 'agent-home', healthy: false,
            checks: [{ label: 'auth', passed: false, detail: 'AuthRequired resource_metadata="http://127.0.0.1:4555/.well-known/oauth-protected-resource/mcp"' }] }
        : { name: s.name, transport: s.transport, target: s.target, source: 'agent-home', healthy: true, checks: [{ label: 'connect', passed: true, detail: '11 tools' }] });
    const servers = name ? all.filter((s) => s.name === name) : all;
    const healthy = servers.filter((s) => s.healthy).length;
    return { ok: healthy === servers.length, summary: { total: servers.length, healthy, unhealthy: servers.length - healthy }, servers,
      sources: [{ path: '/home/u/.pelmor-gui/agent-home/config.toml', status: 'loaded', serverCount: host.servers.length }] };
  };
  host.answer = (name, args) => {
    host.calls.push([name, structuredClone(args)]);
    if (name === 'settings_get')
      return { theme: 'system', locale: 'en', sessionDataMode: 'independent', permissionPolicy: 'ask', mode: 'agent', onboardingDone: true, setupSkipped: false, setupWizardCompleted: true };
    if (name === 'probe_cli')
      return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true, minVersion: '0.2.112', recommendedVersion: '1.0.0' };
    if (name === 'sessions_list' || name === 'projects_list' || name === 'cli_sessions_list') return [];
    if (name === 'tray_refresh') return null;
    if (name === 'inspect_mcp') return { servers: structuredClone(host.servers) };
    if (name === 'extensions_set_mcp') {
      host.servers = host.servers.map((s) => (s.name === args.name ? { ...s, enabled: args.enabled } : s));
      return { mcp: Object.fromEntries(host.servers.map((s) => [s.name, s.enabled])), skills: {} };
    }
    if (name === 'mcp_add') {
      if (!/^[A-Za-z0-9][A-Za-z0-9_-]*$/.test(args.name)) throw new Error('MCP server name may only contain letters, digits, _ and -');
      host.servers.push({ name: args.name, transport: 'stdio', target: args.command, vendor: 'local', compatibilityStatus: 'compatible', enabled: true });
      return { args: args.args, command: args.command, enabled: true, name: args.name, ok: true, transport: 'stdio' };
    }
    if (name === 'mcp_remove') {
      host.servers = host.servers.filter((s) => s.name !== args.name);
      return { name: args.name, ok: true };
    }
    if (name === 'mcp_doctor') return doctor(args.name ?? null);
    if (name === 'mcp_oauth_start')
      return { ok: true, server: args.name, authUrl: 'http://127.0.0.1:4555/authorize?response_type=code&client_id=c&code=leak&state=s', redirectUri: 'http://127.0.0.1:5999/callback', message: 'Open the URL…' };
    if (name === 'open_external_url') return null;
    if (name === 'mcp_oauth_status') {
      host.statusPolls += 1;
      if (host.statusPolls < 2) return { ok: true, server: args.name, phase: 'pending', message: 'waiting for browser consent… (0s)' };
      if (oauthOutcome === 'success') {
        host.signedIn = true;
        return { ok: true, server: args.name, phase: 'success', message: 'OAuth complete — access + refresh token stored for long-lived sessions' };
      }
      return { ok: false, server: args.name, phase: 'error', message: 'OAuth state mismatch (possible CSRF)', error: 'OAuth state mismatch (possible CSRF)' };
    }
    throw new Error(`Command ${name} not found`);
  };
  return host;
}

async function withHost(context, host) {
  await context.exposeBinding('__mcpInvoke', (_source, name, args) => {
    try {
      return { ok: host.answer(name, args ?? {}) ?? null };
    } catch (error) {
      return { error: error.message };
    }
  });
  await context.addInitScript(() => {
    window.__PELMOR_SHELL__ = {
      invoke: (name, args) => window.__mcpInvoke(name, args).then((r) => (r && 'error' in r ? Promise.reject(new Error(r.error)) : r.ok)),
      listen: async () => () => {},
    };
  });
}

export async function mcpTabChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const openWith = async (host, { viewport = { width: 1280, height: 900 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && page.problems.push(m.text()));
    await page.goto(server.origin + '/#/plugins/mcp');
    await page.getByTestId('mcp-tab').waitFor();
    await page.getByTestId('mcp-row').first().waitFor();
    // At phone width the tab gets the whole window.
    if (viewport.width < 600) await page.getByRole('button', { name: 'Hide sidebar', exact: true }).click();
    return { page, context };
  };

  try {
    await check('mcp tab: lists servers with switches, adds a local server, removes one after asking', async () => {
      const host = mcpStandIn();
      const { page, context } = await openWith(host);
      assert.equal(await page.getByTestId('mcp-row').count(), 2);
      const toggle = page.getByRole('switch', { name: 'everything' });
      assert.equal(await toggle.getAttribute('aria-checked'), 'true');
      await toggle.click();
      await page.waitForFunction(() => document.querySelector('[role=switch][aria-checked=false]'));
      assert.deepEqual(host.calls.find(([n]) => n === 'extensions_set_mcp')[1], { name: 'everything', enabled: false });
      await page.getByRole('button', { name: 'Enable all' }).waitFor();

      await page.getByRole('button', { name: 'Add server' }).click();
      const dialog = page.getByTestId('mcp-add-dialog');
      await dialog.getByLabel('Name').fill('my.files');
      await dialog.getByLabel('Command').fill('npx');
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await dialog.getByRole('alert').getByText('MCP server name may only contain letters, digits, _ and -').waitFor();
      assert.equal(await dialog.getByLabel('Command').inputValue(), 'npx', 'a refused add keeps what was typed');
      await dialog.getByLabel('Name').fill('files');
      await dialog.getByLabel('Arguments').fill('-y @modelcontextprotocol/server-filesystem /tmp');
      await dialog.getByLabel('Environment (optional)').fill('ROOT="/tmp"\n# note');
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'mcp-add-dark-1280');
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByText('files', { exact: true }).waitFor();
      assert.deepEqual(host.calls.filter(([n]) => n === 'mcp_add').at(-1)[1],
        { name: 'files', command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '/tmp'], env: { ROOT: '/tmp' } });

      await page.getByRole('button', { name: 'Server settings · files' }).click();
      await page.getByRole('button', { name: 'Remove' }).click();
      await page.getByTestId('confirm-dialog').getByText('Remove “files” from agent config?', { exact: false }).waitFor();
      await page.getByTestId('confirm-dialog').getByRole('button', { name: 'Remove' }).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=mcp-row]').length === 2);
      assert.deepEqual(host.calls.find(([n]) => n === 'mcp_remove')[1], { name: 'files' });
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'mcp-tab-dark-1280');
      assert.deepEqual(page.problems, []);
      await context.close();

      for (const [colorScheme, width] of [['light', 1280], ['light', 390], ['dark', 390]]) {
        const view = await openWith(mcpStandIn(), { viewport: { width, height: 844 }, colorScheme });
        assert.deepEqual(await axeProblems(view.page), []);
        await shot(view.page, `mcp-tab-${colorScheme}-${width}`);
        await view.context.close();
      }
    });

    await check('mcp tab: doctor shows Auth required, the wizard signs in and succeeds only from a fresh doctor report', async () => {
      const host = mcpStandIn();
      const { page, context } = await openWith(host);
      await page.getByRole('button', { name: 'Doctor' }).first().click();
      const doctor = page.getByTestId('mcp-doctor-dialog');
      await doctor.getByTestId('mcp-doctor-summary').getByText('1 healthy · 1 unhealthy · 2 total').waitFor();
      await shot(page, 'mcp-doctor-dark-1280');
      await doctor.locator('.modal__actions').getByRole('button', { name: 'Close' }).click();
      await page.getByTestId('mcp-status').filter({ hasText: 'Auth required' }).waitFor();

      await page.getByRole('button', { name: 'Server settings · protected' }).click();
      await page.getByRole('button', { name: 'Authorize…' }).click();
      const wizard = page.getByTestId('mcp-oauth-wizard');
      await wizard.getByTestId('mcp-oauth-success').waitFor({ timeout: 15000 });
      const opened = host.calls.find(([n]) => n === 'open_external_url')[1].url;
      assert.ok(!opened.includes('code=leak'), `the secret query parameter is dropped: ${opened}`);
      const doctors = host.calls.filter(([n]) => n === 'mcp_doctor');
      assert.deepEqual(doctors.at(-1)[1], { name: 'protected' }, 'success follows a fresh doctor run for the server');
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'mcp-oauth-success-dark-1280');
      await wizard.locator('.modal__actions').getByRole('button', { name: 'Close' }).click();
      await page.getByTestId('mcp-status').filter({ hasText: 'Auth required' }).waitFor({ state: 'detached' });
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('mcp tab: a failed sign-in ends in Needs attention', async () => {
      const host = mcpStandIn({ oauthOutcome: 'error' });
      // A server the listing marks as a plugin's is shown read-only under "From plugins".
      host.servers.push({ name: 'bundled-search', transport: 'stdio', target: 'node search.js', vendor: 'acme', compatibilityStatus: 'compatible', enabled: true, fromPlugin: true });
      const { page, context } = await openWith(host, { viewport: { width: 390, height: 844 }, colorScheme: 'light' });
      const plugins = page.getByRole('list', { name: 'From plugins' });
      await plugins.getByText('bundled-search').waitFor();
      assert.equal(await plugins.getByRole('switch').count(), 0);
      await page.getByRole('button', { name: 'Server settings · protected' }).click();
      await page.getByRole('button', { name: 'Authorize…' }).click();
      const wizard = page.getByTestId('mcp-oauth-wizard');
      await wizard.getByTestId('mcp-oauth-fail').waitFor({ timeout: 15000 });
      await wizard.getByText('Needs attention').waitFor();
      await wizard.getByText('OAuth state mismatch (possible CSRF)').waitFor();
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'mcp-oauth-fail-light-390');
      await context.close();
    });

    await check('mcp status dialog: classes with filter chips, the copied summary, findings by server, sign-in from a finding', async () => {
      const host = mcpStandIn();
      host.servers.push({ name: 'old', transport: 'stdio', target: 'npx old-server', vendor: 'local', compatibilityStatus: 'compatible', enabled: false });
      const { page, context } = await openWith(host);
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
      await page.evaluate(() => (window.location.hash = '#/'));
      await page.getByRole('combobox', { name: 'Message' }).click();
      await page.keyboard.type('/mc');
      await page.getByRole('option', { name: /^\/mcp/ }).click();
      const dialog = page.getByTestId('chunk-McpStatusModal');
      await dialog.getByTestId('mcp-modal-summary').getByText('3 servers').waitFor();
      const chips = dialog.getByRole('group', { name: 'Filter by status' });
      assert.deepEqual(await chips.getByRole('button').allTextContents(), ['All 3', 'OK 2', 'Disabled 1']);
      await dialog.getByText('Run MCP doctor to check connectivity and auth for configured servers.').waitFor();

      await dialog.getByRole('button', { name: 'Run MCP doctor' }).click();
      await dialog.getByTestId('mcp-findings-summary').getByText('2 ok · 0 warn · 1 fail').waitFor();
      assert.deepEqual(await chips.getByRole('button').allTextContents(), ['All 3', 'OK 1', 'OAuth 1', 'Disabled 1']);
      assert.match(await dialog.getByTestId('mcp-modal-item').filter({ hasText: 'old' }).getAttribute('class'), /mcp-modal__item--disabled/,
        'a server switched off stays disabled though the doctor calls it healthy');
      await chips.getByRole('button', { name: 'OAuth 1' }).click();
      await dialog.getByTestId('mcp-modal-summary').getByText('1 of 3').waitFor();
      await dialog.getByRole('button', { name: 'Copy summary' }).click();
      await dialog.getByRole('button', { name: 'Copied' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
        '1 servers\n- protected [OAuth] http → http://127.0.0.1:4555/mcp — auth — AuthRequired resource_metadata="http://127.0.0.1:4555/.well-known/oauth-protected-resource/mcp"');
      await dialog.getByRole('searchbox', { name: 'Filter by name, target, transport…' }).fill('nothing-like-this');
      await dialog.getByText('No servers match these filters').waitFor();
      await dialog.getByRole('button', { name: 'Clear filters' }).click();
      await dialog.getByTestId('mcp-modal-summary').getByText('3 servers').waitFor();

      const byServer = dialog.getByRole('group', { name: 'Filter findings by server' });
      assert.deepEqual(await byServer.getByRole('button').allTextContents(), ['All servers', 'everything', 'protected', 'old']);
      await byServer.getByRole('button', { name: 'protected' }).click();
      await dialog.getByTestId('mcp-findings-summary').getByText('0 ok · 0 warn · 1 fail').waitFor();
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'mcp-status-dialog-dark-1280');
      await dialog.getByTestId('mcp-finding').getByRole('button', { name: 'Authorize… · protected' }).click();
      const wizard = page.getByTestId('mcp-oauth-wizard');
      await wizard.getByTestId('mcp-oauth-success').waitFor({ timeout: 15000 });
      await wizard.locator('.modal__actions').getByRole('button', { name: 'Close' }).click();
      // The wizard's fresh doctor run is the dialog's too: the server is no longer asking.
      await dialog.getByTestId('mcp-findings-summary').getByText('1 ok · 0 warn · 0 fail').waitFor();
      assert.deepEqual(page.problems, []);
      await context.close();

      for (const [colorScheme, width] of [['light', 1280], ['light', 390], ['dark', 390]]) {
        const view = await openWith(mcpStandIn(), { viewport: { width, height: 844 }, colorScheme });
        await view.page.evaluate(() => (window.location.hash = '#/'));
        await view.page.getByRole('combobox', { name: 'Message' }).click();
        await view.page.keyboard.type('/mc');
        await view.page.getByRole('option', { name: /^\/mcp/ }).click();
        const shown = view.page.getByTestId('chunk-McpStatusModal');
        await shown.getByRole('button', { name: 'Run MCP doctor' }).click();
        await shown.getByTestId('mcp-findings-summary').waitFor();
        assert.deepEqual(await axeProblems(view.page), [], `${colorScheme} ${width}`);
        await shot(view.page, `mcp-status-dialog-${colorScheme}-${width}`);
        await view.context.close();
      }
    });
  } finally {
    await server.close();
  }
}
