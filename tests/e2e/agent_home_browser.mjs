// The agent tool's config.toml pages in a real browser: General › Permissions (permission
// rules with their simulator) and Runtime › Privacy (the five privacy keys, unset shown as
// such). A stand-in of the desktop bridge in this process answers the commands as the program
// does: it keeps the rule lists and the privacy keys, and refuses saves in shared mode.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

const privacyKeys = ['telemetry', 'traceUpload', 'mixpanelEnabled', 'disableCodebaseUpload', 'disableWorkspaceTeleport'];

function agentHomeStandIn({ mode = 'independent' } = {}) {
  const host = {
    mode,
    rules: { allow: [], deny: ['Bash(rm -rf *)'], ask: [] },
    privacy: Object.fromEntries(privacyKeys.map((k) => [k, null])),
    preview: '',
    policy: 'ask',
    record: { theme: 'system', locale: 'en', sessionDataMode: mode, permissionPolicy: 'ask', mode: 'agent', onboardingDone: true, setupSkipped: false, setupWizardCompleted: true },
    sets: [],
  };
  const normal = (list) => [...new Set((list ?? []).map((r) => r.trim()).filter(Boolean))];
  const rulesView = () => ({ ...structuredClone(host.rules), configPath: '/home/u/.pelmor-gui/agent-home/config.toml', sessionDataMode: host.mode, fileExists: true });
  const privacyView = () => ({
    path: '/home/u/.pelmor-gui/agent-home/config.toml', dovuHome: '/home/u/.pelmor-gui/agent-home', mode: host.mode,
    writable: host.mode === 'independent', fileExists: true, ...structuredClone(host.privacy),
    redactedPreview: host.preview, cliPrivacyCommand: '/privacy',
  });
  host.answer = (name, args) => {
    if (name === 'settings_get') return structuredClone(host.record);
    if (name === 'settings_set') {
      host.sets.push(['settings_set', { sandboxProfile: args.settings?.sandboxProfile ?? null }]);
      host.record = structuredClone(args.settings);
      return structuredClone(host.record);
    }
    if (name === 'composer_prefs_resolve') return { modelId: 'pelmor-2.1', effort: 'high', permissionPolicy: host.policy };
    if (name === 'session_set_policy') {
      host.sets.push([name, structuredClone(args)]);
      host.policy = args.policy;
      return { ok: true };
    }
    if (name === 'probe_cli')
      return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true, minVersion: '0.2.112', recommendedVersion: '1.0.0' };
    if (name === 'sessions_list' || name === 'projects_list' || name === 'cli_sessions_list') return [];
    if (name === 'tray_refresh') return null;
    if (name === 'permission_rules_get') return rulesView();
    if (name === 'permission_rules_set') {
      host.sets.push(['permission_rules_set', structuredClone(args)]);
      host.rules = { allow: normal(args.allow), deny: normal(args.deny), ask: normal(args.ask) };
      return rulesView();
    }
    if (name === 'codebase_indexing_get' || name === 'codebase_indexing_set') {
      if (name === 'codebase_indexing_set') {
        host.sets.push([name, structuredClone(args)]);
        host.indexing = args.enabled;
      }
      const set = typeof host.indexing === 'boolean';
      return { path: '/home/u/.pelmor-gui/agent-home/config.toml', dovuHome: '/home/u/.pelmor-gui/agent-home', mode: host.mode, writable: host.mode === 'independent', fileExists: true,
        kind: set ? 'bool' : 'unset', enabled: set ? host.indexing : null, customRaw: null, cliDefault: true, effectiveEnabled: host.indexing !== false, redactedPreview: '', inventsEmbeddings: false };
    }
    if (name === 'agent_config_toml_read')
      return { path: '/home/u/.pelmor-gui/agent-home/config.toml', exists: true, mode: host.mode, dovuHome: '/home/u/.pelmor-gui/agent-home',
        text: '[model.a]\napi_key = [REDACTED]\n[features]\ncodebase_indexing = true\n', sections: ['[model.a]', '[features]'], truncated: false };
    if (name === 'privacy_config_get') return privacyView();
    if (name === 'privacy_config_set') {
      if (host.mode === 'shared') throw new Error('shared session mode: agent-home config.toml is not the live PELMOR_HOME; switch to independent to edit privacy keys');
      host.sets.push(['privacy_config_set', structuredClone(args)]);
      for (const key of privacyKeys) if (typeof args[key] === 'boolean') host.privacy[key] = args[key];
      return privacyView();
    }
    throw new Error(`Command ${name} not found`);
  };
  return host;
}

async function withHost(context, host) {
  await context.exposeBinding('__agentHomeInvoke', (_source, name, args) => {
    try {
      return { ok: host.answer(name, args ?? {}) ?? null };
    } catch (error) {
      return { error: error.message };
    }
  });
  await context.addInitScript(() => {
    window.__PELMOR_SHELL__ = {
      invoke: (name, args) => window.__agentHomeInvoke(name, args).then((r) => (r && 'error' in r ? Promise.reject(new Error(r.error)) : r.ok)),
      listen: async () => () => {},
    };
  });
}

// At phone width the page opens on its list of sections: the person picks one, then the tab.
async function showOnPhone(page, width, section, tab) {
  if (width > 600) return;
  await page.getByRole('navigation', { name: 'Settings sections' }).getByText(section, { exact: true }).click();
  await page.getByRole('tab', { name: tab, exact: true }).click();
}

export async function agentHomeChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const openWith = async (host, route, { viewport = { width: 1280, height: 900 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && /Content Security Policy|Refused/.test(m.text()) && page.problems.push(m.text()));
    await page.goto(server.origin + route);
    await page.getByTestId('settings-page').waitFor();
    return { page, context };
  };

  try {
    await check('agent home: General › Permissions adds a rule under Allow, simulates it, and removes it after asking', async () => {
      const host = agentHomeStandIn();
      const { page, context } = await openWith(host, '/#/settings/general/permissions');
      await page.getByText('Config: /home/u/.pelmor-gui/agent-home/config.toml').waitFor();
      const add = page.getByRole('button', { name: 'Add rule' });
      assert.equal(await add.isDisabled(), true, 'nothing to add yet');
      await page.getByRole('textbox', { name: 'Rule pattern' }).fill('Bash(git');
      assert.equal(await add.isDisabled(), true, 'an unclosed pattern cannot be added');
      await page.getByText('Close the pattern with “)”.').waitFor();
      await page.getByRole('textbox', { name: 'Rule pattern' }).fill('Bash(git *)');
      assert.equal(await page.getByRole('combobox', { name: 'Rule action' }).inputValue(), 'allow');
      await page.getByRole('textbox', { name: 'Rule pattern' }).press('Enter');
      await page.getByRole('list', { name: 'Permission rules' }).getByText('Bash(git *)').waitFor();
      assert.deepEqual(host.rules, { allow: ['Bash(git *)'], deny: ['Bash(rm -rf *)'], ask: [] });
      assert.deepEqual(host.sets[0][1], { allow: ['Bash(git *)'], deny: ['Bash(rm -rf *)'], ask: [] }, 'all three lists sent');

      await page.getByRole('button', { name: 'git status', exact: true }).click();
      const verdict = page.getByTestId('permission-verdict');
      await verdict.getByText('Would allow').waitFor();
      await verdict.getByText('Matched: Bash(git *)').waitFor();
      await page.getByRole('button', { name: 'rm', exact: true }).click();
      await verdict.getByText('Would deny').waitFor();
      await page.getByRole('textbox', { name: 'Tool call to simulate' }).fill('Read(src/a.ts)');
      await verdict.getByText('No matching rule').waitFor();
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'agent-home-permissions-dark-1280');

      await page.getByRole('button', { name: 'Remove Allow rule Bash(git *)' }).click();
      const dialog = page.getByRole('dialog', { name: 'Remove permission rule' });
      await dialog.getByText('Remove Allow rule “Bash(git *)” from config.toml?').waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.deepEqual(host.rules.allow, ['Bash(git *)'], 'cancel keeps the rule');
      await page.getByRole('button', { name: 'Remove Allow rule Bash(git *)' }).click();
      await page.getByRole('dialog', { name: 'Remove permission rule' }).getByRole('button', { name: 'Remove' }).click();
      await page.getByRole('list', { name: 'Permission rules' }).getByText('Bash(git *)').waitFor({ state: 'detached' });
      assert.deepEqual(host.rules.allow, []);
      assert.deepEqual(page.problems, []);
      await context.close();

      for (const [colorScheme, width] of [['light', 1280], ['dark', 390], ['light', 390]]) {
        const narrow = await openWith(agentHomeStandIn(), '/#/settings/general/permissions', { viewport: { width, height: 900 }, colorScheme });
        await showOnPhone(narrow.page, width, 'General', 'Permissions');
        await narrow.page.getByRole('button', { name: 'Add rule' }).waitFor();
        await shot(narrow.page, `agent-home-permissions-${colorScheme}-${width}`);
        await narrow.context.close();
      }
    });

    await check('agent home: General › Permissions sets the policy, asks twice for full access, confirms the sandbox off, and offers a stored time-out', async () => {
      const host = agentHomeStandIn();
      const { page, context } = await openWith(host, '/#/settings/general/permissions', { colorScheme: 'light' });
      await page.evaluate(() => localStorage.setItem('pelmor.permissionTimeoutSec', '45'));
      await page.reload();
      const policy = page.getByRole('combobox', { name: 'Default permission' });
      await policy.selectOption('allow_for_session');
      await page.getByText('CLI --permission-mode: default (Host-only tier — shares CLI default with Ask.)').waitFor();
      await policy.selectOption('always_approve');
      let dialog = page.getByRole('dialog', { name: 'Full access' });
      await dialog.getByText(/This is dangerous/).waitFor();
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await page.getByRole('dialog', { name: 'Full access' }).getByText(/Really enable Always approve/).waitFor();
      await page.getByRole('dialog', { name: 'Full access' }).getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await policy.inputValue(), 'allow_for_session', 'cancelling the second question keeps the policy');
      await page.getByRole('combobox', { name: 'CLI permission mode' }).selectOption('acceptEdits');
      await page.getByText('CLI --permission-mode: acceptEdits').waitFor();
      assert.deepEqual(host.sets.map(([n, a]) => [n, a.policy]), [['session_set_policy', 'allow_for_session'], ['session_set_policy', 'accept_edits']]);

      const sandbox = page.getByRole('combobox', { name: 'Sandbox profile' });
      assert.equal(await sandbox.inputValue(), 'workspace', 'no stored profile is the workspace profile');
      await page.getByText('Tip: Workspace is the recommended everyday profile.').waitFor();
      await sandbox.selectOption('off');
      dialog = page.getByRole('dialog', { name: 'Confirm sandbox change' });
      await dialog.getByText(/Turn off the OS sandbox\?/).waitFor();
      await dialog.getByRole('button', { name: 'Confirm' }).click();
      await page.getByText(/No OS sandbox flags/).waitFor();
      assert.deepEqual(host.sets.at(-1), ['settings_set', { sandboxProfile: 'off' }]);

      const timeout = page.getByRole('combobox', { name: 'Auto-deny after' });
      assert.equal(await timeout.inputValue(), '45');
      assert.equal(await timeout.locator('option:checked').textContent(), '45s');
      await timeout.selectOption('120');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelmor.permissionTimeoutSec')), '120');
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'agent-home-permission-policy-light-1280');
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('agent home: General › Agent shows the masked config.toml and switches codebase indexing', async () => {
      const host = agentHomeStandIn();
      const { page, context } = await openWith(host, '/#/settings/general/agent');
      const indexing = page.getByRole('switch', { name: 'Codebase indexing (code graph)' });
      assert.equal(await indexing.getAttribute('aria-checked'), 'true', 'unset reads as the tool default, on');
      await page.getByText('Not set — the agent tool indexes by default').waitFor();
      await indexing.click();
      await page.getByText('Off', { exact: true }).first().waitFor();
      assert.deepEqual(host.sets, [['codebase_indexing_set', { enabled: false }]]);
      await page.getByRole('button', { name: 'Show config.toml (secrets masked)' }).click();
      await page.getByText('api_key = [REDACTED]').waitFor();
      await shot(page, 'agent-home-agent-tab-dark-1280');
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('agent home: Runtime › Privacy shows five unset keys, saves one, and is read-only in shared mode', async () => {
      const host = agentHomeStandIn();
      const { page, context } = await openWith(host, '/#/settings/runtime/privacy');
      await page.getByText('All 5 privacy keys unset (5 unset · 0 set) — unset is not off').waitFor();
      for (const key of privacyKeys) assert.equal(await page.getByTestId(`privacy-badge-${key}`).textContent(), 'unset');
      const telemetry = page.getByRole('switch', { name: 'Product telemetry' });
      assert.equal(await telemetry.getAttribute('aria-checked'), 'mixed');
      const save = page.getByRole('button', { name: 'Save privacy keys' });
      assert.equal(await save.isDisabled(), true, 'nothing changed yet');
      await telemetry.focus();
      await page.keyboard.press('Space');
      assert.equal(await telemetry.getAttribute('aria-checked'), 'true', 'an unset key turns on');
      await save.click();
      await page.getByText('1 of 5 privacy keys set · 4 still unset').waitFor();
      assert.deepEqual(host.sets, [['privacy_config_set', { telemetry: true, traceUpload: null, mixpanelEnabled: null, disableCodebaseUpload: null, disableWorkspaceTeleport: null }]]);
      await page.getByTestId('otel-checklist').getByText('External OTEL unset — not claimed off').waitFor();
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'agent-home-privacy-dark-1280');
      assert.deepEqual(page.problems, []);
      await context.close();

      const shared = agentHomeStandIn({ mode: 'shared' });
      shared.preview = '[telemetry]\notel_enabled = true\n';
      for (const [colorScheme, width] of [['light', 1280], ['dark', 390]]) {
        const view = await openWith(shared, '/#/settings/runtime/privacy', { viewport: { width, height: 900 }, colorScheme });
        await showOnPhone(view.page, width, 'CLI / Runtime', 'Privacy');
        await view.page.getByText(/Shared mode shows ~\/\.pelmor\/config\.toml/).waitFor();
        assert.equal(await view.page.getByRole('button', { name: 'Save privacy keys' }).isDisabled(), true);
        assert.equal(await view.page.getByRole('switch', { name: 'Product telemetry' }).isDisabled(), true);
        await view.page.getByText(/^Dual opt-in requires both the master switch/).waitFor();
        await shot(view.page, `agent-home-privacy-shared-${colorScheme}-${width}`);
        await view.context.close();
      }
    });
  } finally {
    await server.close();
  }
}
