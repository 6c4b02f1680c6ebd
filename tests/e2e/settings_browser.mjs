// The settings page in a real browser: every control of the General, Appearance and
// CLI / Runtime sections is changed as a person would (found by role and label), the page is
// reloaded, and the control still shows the change. The record behind the page is kept by
// a stand-in of the desktop bridge in this process (settings_get answers it, settings_set
// replaces it whole, as the program does); commands this build does not have answer
// "Command <name> not found", as the program does. The real program is driven in
// desktop_settings.mjs.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

const defaults = () => ({
  theme: 'system', locale: 'en', sessionDataMode: 'independent', permissionPolicy: 'ask', mode: 'agent',
  onboardingDone: true, setupSkipped: false, setupWizardCompleted: true, defaultOpenTarget: 'finder', composerPrefsScope: 'global',
  maxConcurrentAgents: 8, agentIdleMinutes: 30, streamStallSeconds: 600, storeApiKeysInKeychain: false, experimentalMemory: false,
  compactionMode: 'summary', compactionDetail: 'verbose', twoPassCompactionEnabled: false, backgroundWaitPolicy: 'wait',
  backgroundWaitTimeoutSec: 600, includePartialMessages: false, disableWebSearch: false, noAskUser: false, todoGateEnabled: false,
  todoGateMaxFiresPerPrompt: 3, reopenLastSession: false, planEnabled: true, subagentsEnabled: true, subagentWorktreeSnapshotEnabled: false,
  autoWakeEnabled: false, preferredAgent: '', agentProfilePath: '', agentsJson: '', useLeader: false, voiceId: 'eve', closeToTray: true,
  keepTrayForSchedules: true, launchAtLogin: false, notifyOnTurnDone: true, notifyOnPermission: true, voiceDictationAutoSend: false,
  voiceKeepAgentsOnEnd: true, proxyMode: 'system', allowUnverifiedCliInstall: false,
});

// The desktop bridge as the page sees it, answered from this process.
function standIn() {
  const host = { record: defaults(), failKey: null, sets: 0, calls: [], sessions: [], saved: [] };
  host.answer = (name, args) => {
    host.calls.push(name);
    if (name === 'settings_get') return structuredClone(host.record);
    if (name === 'settings_set') {
      host.sets++;
      const next = args.settings;
      if (host.failKey && JSON.stringify(next[host.failKey]) !== JSON.stringify(host.record[host.failKey]))
        throw new Error(`cannot change ${host.failKey} here`);
      host.record = structuredClone(next);
      host.saved.push(structuredClone(next));
      return structuredClone(host.record);
    }
    if (name === 'probe_cli')
      return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true, minVersion: '0.2.112', recommendedVersion: '1.0.0' };
    if (name === 'sessions_list') return structuredClone(host.sessions);
    if (name === 'session_set_archived') {
      const meta = host.sessions.find((c) => c.id === args.id);
      meta.archived = args.archived;
      return structuredClone(meta);
    }
    if (name === 'session_delete') {
      host.sessions = host.sessions.filter((c) => c.id !== args.id);
      return null;
    }
    if (name === 'projects_list' || name === 'cli_sessions_list') return [];
    if (name === 'plugin:app|version') return '0.4.2';
    if (name === 'updater_status') return { channel: 'github_manual', pluginEnabled: false, platformSupported: true, endpoint: 'https://github.com/Pelmor/pelmor-gui/releases' };
    if (name === 'process_budget_snapshot')
      return { live: 0, background: 0, parked: 0, totalWarm: 0, busy: 0, maxConcurrent: host.record.maxConcurrentAgents, idleMinutes: host.record.agentIdleMinutes, available: true };
    throw new Error(`Command ${name} not found`);
  };
  return host;
}

async function withHost(context, host) {
  await context.exposeBinding('__standinInvoke', (_source, name, args) => {
    try {
      return { ok: host.answer(name, args ?? {}) ?? null };
    } catch (error) {
      return { error: error.message };
    }
  });
  await context.addInitScript(() => {
    window.__PELMOR_SHELL__ = {
      invoke: (name, args) => window.__standinInvoke(name, args).then((r) => (r && 'error' in r ? Promise.reject(new Error(r.error)) : r.ok)),
      listen: async () => () => {},
    };
  });
}

// One control, found by its role and its row's label, and how it is changed and read back.
const control = (page, [kind, label]) => {
  if (kind === 'switch') return page.getByRole('switch', { name: label, exact: true });
  if (kind === 'select') return page.getByRole('combobox', { name: label, exact: true });
  if (kind === 'radio') return page.getByRole('radiogroup', { name: label, exact: true });
  if (kind === 'number') return page.getByRole('spinbutton', { name: label, exact: true });
  return page.getByRole('textbox', { name: label, exact: true });
};

async function change(page, row) {
  const [kind, , value] = row;
  const c = control(page, row);
  await c.scrollIntoViewIfNeeded();
  if (kind === 'switch') {
    assert.equal(await c.getAttribute('aria-checked'), String(!value), `${row[1]} starts ${!value}`);
    await c.click();
  } else if (kind === 'select') await c.selectOption(value);
  else if (kind === 'radio') await c.getByRole('radio', { name: value, exact: true }).check();
  else {
    await c.fill(String(value));
    await c.blur();
  }
}

async function kept(page, row) {
  const [kind, label, value, shown] = row;
  const c = control(page, row);
  await c.waitFor();
  if (kind === 'switch') assert.equal(await c.getAttribute('aria-checked'), String(value), label);
  else if (kind === 'radio') assert.equal(await c.getByRole('radio', { name: value, exact: true }).isChecked(), true, label);
  else assert.equal(await c.inputValue(), String(shown ?? value), label);
}

// Per tab: [route, rows, what the record (or local storage) must hold afterwards].
const tabs = [
  ['general/composer', [
    ['select', 'Remember model & permission at', 'project'],
    ['radio', 'Composer height', '5 rows'],
    ['select', 'Send message with', 'mod-enter'],
    ['switch', 'Spellcheck', true],
    ['switch', 'Draft character count', false],
  ], { composerPrefsScope: 'project' }, { 'pelmor.composerMinRows': '5', 'pelmor.composerSendKey': 'mod-enter', 'pelmor.composerSpellcheck': 'true', 'pelmor.composerDraftStats': '0' }],
  ['general/app', [
    ['switch', 'Live Voice keyboard shortcut', false],
    ['select', 'Live voice speaker', 'rex'],
    ['switch', 'Send after dictation', true],
    ['switch', 'Keep coding sessions after Live Voice', false],
    ['switch', 'Store API keys in system keychain', true],
    ['switch', 'Reopen last chat on startup', true],
    ['switch', 'Close window to tray', false],
    ['switch', 'Keep tray for schedules', false],
    ['switch', 'Show unread count on dock/tray', false],
    ['switch', 'Launch at login', true],
    ['switch', 'Keep window on top', true],
    ['switch', 'Notify when a turn finishes', false],
    ['switch', 'Notify on permission requests', false],
    ['switch', 'Play a sound with notifications', true],
    ['switch', 'Quiet hours', true],
    ['switch', 'Skip confirm when stopping all', true],
    ['switch', 'Always quit without asking', true],
  ], { voiceId: 'rex', voiceDictationAutoSend: true, voiceKeepAgentsOnEnd: false, storeApiKeysInKeychain: true, reopenLastSession: true, closeToTray: false,
       keepTrayForSchedules: false, launchAtLogin: true, notifyOnTurnDone: false, notifyOnPermission: false },
     { 'pelmor.voiceHotkeyEnabled': '0', 'pelmor.trayBusyBadge': '0', 'pelmor.windowAlwaysOnTop': '1', 'pelmor.notifySound': '1', 'pelmor.stopAllSkipConfirm': '1', 'pelmor.alwaysQuitWithoutAsking': '1' }],
  ['general/agent', [
    ['number', 'Max agent turns', 250, 200],
    ['select', 'Background wait (headless)', 'timeout'],
    ['number', 'Background wait timeout (seconds)', 0, 1],
    ['text', 'Agent profile file', '/home/me/profile.md'],
    ['switch', 'Cross-session memory (experimental)', true],
    ['select', 'Compaction mode', 'segments'],
    ['select', 'Segments detail', 'minimal'],
    ['switch', 'Two-pass prefire compaction', true],
    ['switch', 'Allow subagents', false],
    ['switch', 'Subagent worktree snapshot', true],
    ['switch', 'Auto-wake on background completion', true],
    ['switch', 'Allow plan mode', false],
    ['switch', 'Todo gate', true],
    ['number', 'Todo gate max fires', 25, 20],
    ['switch', 'Disable web search & fetch', true],
    ['switch', 'Disable ask-user questions', true],
    ['switch', 'Share agent backend (leader)', true],
  ], { maxAgentTurns: 200, backgroundWaitPolicy: 'timeout', backgroundWaitTimeoutSec: 1, agentProfilePath: '/home/me/profile.md', experimentalMemory: true,
       compactionMode: 'segments', compactionDetail: 'minimal', twoPassCompactionEnabled: true, subagentsEnabled: false, subagentWorktreeSnapshotEnabled: true,
       autoWakeEnabled: true, planEnabled: false, todoGateEnabled: true, todoGateMaxFiresPerPrompt: 20, disableWebSearch: true, noAskUser: true, useLeader: true }, {}],
  ['appearance/theme', [
    ['radio', 'Theme', 'Light'],
    ['switch', 'Schedule light / dark', true],
    ['radio', 'Color skin', 'Ocean'],
  ], { theme: 'light' }, { 'pelmor-gui.theme': 'light', 'pelmor-gui.skin': 'ocean' }],
  ['appearance/interface', [
    ['select', 'Thinking blocks', 'keep-open'],
    ['switch', 'Auto-collapse finished tools', false],
    ['radio', 'Transcript filter', 'All activity'],
    ['radio', 'Chat text size', 'Large'],
    ['radio', 'Code block text size', 'Small'],
    ['radio', 'Chat density', 'Compact'],
    ['radio', 'Chat reading width', 'Wide'],
    ['radio', 'Sidebar density', 'Compact'],
    ['switch', 'Wrap code lines by default', true],
    ['switch', 'Show line numbers on code blocks', true],
    ['switch', 'Always show back-to-bottom', true],
    ['radio', 'Session search ranking', 'Hybrid (local tokens)'],
    ['switch', 'Confirm before opening links', true],
    ['radio', 'Message actions', 'Always show'],
    ['switch', 'Show message timestamps', false],
    ['switch', 'Goal orchestration panel', false],
    ['switch', 'Replace brand logo', true],
    ['switch', 'Show reply length', true],
    ['radio', 'Timestamp format', 'Relative'],
    ['switch', 'Session relative time', false],
  ], {}, { 'pelmor.thinkingExpanded': 'keep-open', 'pelmor.chatWidth': 'wide', 'pelmor.codeWrapDefault': 'wrap', 'pelmor.messageTimeFormat': 'relative' }],
  ['runtime/cli', [
    ['text', 'CLI path', '/opt/pelmor/bin/pelmor'],
    ['switch', 'Allow unverified CLI install', true],
  ], { manualCliPath: '/opt/pelmor/bin/pelmor', allowUnverifiedCliInstall: true }, {}],
  ['runtime/connection', [
    ['text', 'ACP server (API mode)', 'ws://user@localhost:8799', 'localhost:8799'],
  ], { acpServerAddr: 'localhost:8799' }, {}],
  ['runtime/network', [
    ['select', 'Proxy', 'manual'],
    ['text', 'Proxy URL', 'socks5h://127.0.0.1:1080'],
    ['text', 'Bypass list', 'intranet.example'],
  ], { proxyMode: 'manual', proxyUrl: 'socks5h://127.0.0.1:1080', proxyNoProxy: 'intranet.example' }, {}],
  ['runtime/pool', [
    ['number', 'Max concurrent agents', 40, 32],
    ['number', 'Idle recycle (minutes)', 90],
    ['number', 'Stream stall timeout (seconds)', 10, 15],
    ['switch', 'Include partial stream events', true],
  ], { maxConcurrentAgents: 32, agentIdleMinutes: 90, streamStallSeconds: 15, includePartialMessages: true }, {}],
];

export async function settingsChecks({ browser, check, shot, clean }) {
  const server = await startPageServer({ answers: {} });
  const problems = (page) => {
    page.problems = [];
    page.on('console', (m) => m.type() === 'error' && page.problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  };
  const openWith = async (host, route, { viewport = { width: 1280, height: 860 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    const page = await context.newPage();
    problems(page);
    await page.goto(server.origin + route);
    await page.getByTestId('settings-page').waitFor();
    return { page, context };
  };
  // Missing commands are refused by the stand-in, as by the program; the page may log them.
  const settled = (page) => page.waitForFunction(() => !document.querySelector('[data-saving]'), null, { timeout: 5000 });

  try {
    for (const [route, rows, record, prefs] of tabs)
      await check(`settings ${route}: every control changes, is stored, and is kept after a reload`, async () => {
        const host = standIn();
        const { page, context } = await openWith(host, `/#/settings/${route}`);
        await page.getByRole('tab', { name: undefined }).first().waitFor();
        for (const row of rows) {
          if (route === 'general/agent' && row[1] === 'Background wait timeout (seconds)') await control(page, row).waitFor();
          await change(page, row);
        }
        await settled(page);
        for (const [key, value] of Object.entries(record)) assert.deepEqual(host.record[key], value, `record ${key}`);
        for (const [key, value] of Object.entries(prefs)) assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), value, `pref ${key}`);
        await page.reload();
        await page.getByTestId('settings-page').waitFor();
        for (const row of rows) await kept(page, row);
        await context.close();
      });

    await check('settings: the session data mode asks before switching to shared, and a cancel keeps it', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/general/app');
      const mode = page.getByRole('combobox', { name: 'Session data mode', exact: true });
      await mode.selectOption('shared');
      const dialog = page.getByRole('dialog', { name: 'Session data mode' });
      await dialog.getByText('Switch to shared ~/.pelmor? Data will not merge silently. Confirm?').waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await mode.inputValue(), 'independent');
      assert.equal(host.record.sessionDataMode, 'independent');
      await mode.selectOption('shared');
      await page.getByRole('dialog', { name: 'Session data mode' }).getByRole('button', { name: 'Confirm' }).click();
      await settled(page);
      assert.equal(host.record.sessionDataMode, 'shared');
      await context.close();
    });

    await check('settings: a failed save shows its error and the control returns to the stored value', async () => {
      const host = standIn();
      host.failKey = 'launchAtLogin';
      const { page, context } = await openWith(host, '/#/settings/general/app');
      const sw = page.getByRole('switch', { name: 'Launch at login', exact: true });
      await sw.click();
      await page.getByText('Could not save “Launch at login”: cannot change launchAtLogin here').waitFor();
      assert.equal(await sw.getAttribute('aria-checked'), 'false');
      assert.equal(host.record.launchAtLogin, false);
      await shot(page, 'settings-save-failed-dark-1280');
      await context.close();
    });

    await check('settings: number fields keep the typed text and save the clamped value only on Enter or blur', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/runtime/pool');
      const typed = async (label, keys, end) => {
        const field = page.getByRole('spinbutton', { name: label, exact: true });
        await field.click();
        await field.press('Control+a');
        await field.press('Backspace');
        await page.keyboard.type(keys, { delay: 20 });
        assert.equal(await field.inputValue(), keys, `${label} keeps "${keys}" while typed`);
        assert.equal(host.sets, 0, `${label}: nothing saved while typing`);
        if (end === 'Enter') await field.press('Enter');
        else await field.blur();
        await settled(page);
        return field;
      };
      await typed('Max concurrent agents', '16', 'Enter');
      assert.deepEqual(host.saved.map((r) => r.maxConcurrentAgents), [16]);
      host.sets = 0;
      const idle = await typed('Idle recycle (minutes)', '5000', 'blur');
      assert.equal(host.record.agentIdleMinutes, 1440);
      assert.equal(await idle.inputValue(), '1440');
      host.sets = 0;
      // Emptied and left: the stored value stays and is shown again.
      const pool = page.getByRole('spinbutton', { name: 'Max concurrent agents', exact: true });
      await pool.click();
      await pool.press('Control+a');
      await pool.press('Backspace');
      await pool.blur();
      assert.equal(await pool.inputValue(), '16');
      assert.equal(host.sets, 0);
      await context.close();
    });

    await check('settings: two quick changes of different rows are both kept', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/general/agent');
      // Both clicks land before either save has answered.
      await page.evaluate(() => {
        for (const name of ['Allow plan mode', 'Todo gate'])
          [...document.querySelectorAll('[role=switch]')].find((e) => document.getElementById(e.getAttribute('aria-labelledby'))?.textContent === name).click();
      });
      await settled(page);
      assert.equal(host.record.planEnabled, false);
      assert.equal(host.record.todoGateEnabled, true);
      await context.close();
    });

    await check('settings: an invalid agent server address is refused and never saved', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/runtime/connection');
      const field = page.getByRole('textbox', { name: 'ACP server (API mode)', exact: true });
      await field.fill('localhost:70000');
      await field.blur();
      await page.getByRole('alert').filter({ hasText: 'Invalid address: port must be 1–65535' }).waitFor();
      assert.equal(host.record.acpServerAddr, undefined);
      await context.close();
    });

    await check('settings: an invalid address typed over a stored one stays with its error, and the stored one is not probed', async () => {
      const host = standIn();
      host.record.acpServerAddr = 'localhost:8799';
      const { page, context } = await openWith(host, '/#/settings/runtime/connection');
      const field = page.getByRole('textbox', { name: 'ACP server (API mode)', exact: true });
      await field.fill('127.0.0.1:90000');
      await field.blur();
      await page.getByRole('alert').filter({ hasText: 'Invalid address: port must be 1–65535' }).waitFor();
      assert.equal(await field.inputValue(), '127.0.0.1:90000', 'the typed text stays');
      assert.equal(host.record.acpServerAddr, 'localhost:8799', 'nothing is saved');
      assert.equal(await page.getByRole('button', { name: 'Test connection' }).first().isDisabled(), true, 'no probe of the old address');
      // A valid address clears the error and is saved.
      await field.fill('127.0.0.1:9000');
      await field.press('Enter');
      await page.getByRole('alert').filter({ hasText: 'Invalid address' }).waitFor({ state: 'detached' });
      await page.waitForFunction(() => true);
      await settled(page);
      assert.equal(host.record.acpServerAddr, '127.0.0.1:9000');
      await context.close();
    });

    await check('settings: About shows the description, the update channel with its endpoint and the version footer', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/about');
      await page.getByText('About Pelmor GUI', { exact: true }).first().waitFor();
      await page.getByText(/^A desktop workspace around the Pelmor agent/).waitFor();
      await page.getByText('Update channel: GitHub download (unsigned / local build) · github.com/Pelmor/pelmor-gui/releases').waitFor();
      await page.getByText('Signed release builds can download and install updates in-app.', { exact: false }).waitFor();
      await page.getByText('Pelmor GUI 0.4.2', { exact: true }).waitFor();
      await context.close();
    });

    await check('settings: Test connection under Network answers, and says so when the check is not in this build', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/runtime/network');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await page.getByRole('note').filter({ hasText: /not in this build|not built yet|unavailable/i }).waitFor();
      assert.ok(host.calls.includes('network_probe'), 'the check was asked for');
      await context.close();
    });

    await check('settings: tool chips and extra tool ids are saved as one list without duplicates', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/general/agent');
      const allowed = page.locator('#settings-anchor-allowedTools');
      await allowed.getByRole('button', { name: 'web_search' }).click();
      await settled(page);
      const extra = allowed.getByRole('textbox');
      await extra.fill('bash, Bash , grep');
      await extra.blur();
      await settled(page);
      assert.deepEqual(host.record.allowedTools, ['web_search', 'bash', 'grep']);
      await page.reload();
      // The reloaded page shows the chip pressed once it has read the stored record.
      await page.locator('#settings-anchor-allowedTools').getByRole('button', { name: 'web_search', pressed: true }).waitFor();
      await context.close();
    });

    await check('settings: the search finds a row by its label in English, Simplified and Traditional Chinese and opens it', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/general/composer');
      const search = page.getByRole('searchbox', { name: 'Search settings' });
      await search.fill('stream stall');
      await page.getByRole('button', { name: /Stream stall timeout \(seconds\)/ }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid=settings-page]')?.getAttribute('data-tab') === 'pool');
      await page.locator('#settings-anchor-stall.is-search-hit').waitFor();
      await shot(page, 'settings-search-hit-dark-1280');
      host.record.locale = 'zh';
      await page.evaluate(() => localStorage.setItem('pelmor-gui.locale', 'zh'));
      await page.reload();
      await page.getByRole('searchbox', { name: '搜索设置' }).fill('最大并发');
      await page.getByRole('button', { name: /最大并发 Agent 数/ }).waitFor();
      await page.getByRole('searchbox', { name: '搜索设置' }).fill('Max concurrent');
      await page.getByRole('button', { name: /最大并发 Agent 数/ }).waitFor();
      await page.getByRole('searchbox', { name: '搜索设置' }).fill('zzzz');
      await page.getByText('没有匹配的设置').waitFor();
      host.record.locale = 'zh-TW';
      await page.evaluate(() => localStorage.setItem('pelmor-gui.locale', 'zh-TW'));
      await page.reload();
      await page.getByRole('searchbox', { name: '搜尋設定' }).fill('併發');
      await page.getByRole('button', { name: /最大併發 Agent 數/ }).click();
      await page.locator('#settings-anchor-maxConcurrent').waitFor();
      await context.close();
    });

    await check('settings: the navigation moves by keyboard without wrapping, and later sections say they are not built yet', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/about');
      const about = page.getByRole('button', { name: 'About', exact: true });
      await about.focus();
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'About');
      await page.keyboard.press('Home');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'General');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('[data-testid=settings-page]')?.getAttribute('data-section') === 'appearance');
      for (const [section, tab] of [['account', 'extras'], ['remote_im', 'im'], ['runtime', 'tools'], ['runtime', 'privacy'], ['general', 'permissions']]) {
        await page.goto(`${server.origin}/#/settings/${section}${tab ? `/${tab}` : ''}`);
        await page.getByText('Not in this build yet').waitFor();
      }
      // The hash of an unknown section opens the last place.
      await page.goto(`${server.origin}/#/settings/runtime/pool`);
      await page.getByRole('spinbutton', { name: 'Max concurrent agents' }).waitFor();
      await page.goto(`${server.origin}/#/settings/nowhere`);
      await page.waitForFunction(() => document.querySelector('[data-testid=settings-page]')?.getAttribute('data-tab') === 'pool');
      await context.close();
    });

    await check('settings: archived chats are restored and deleted, and older chats archived', async () => {
      const host = standIn();
      const day = 86_400_000;
      const meta = (id, title, age, extra = {}) => ({ id, title, projectId: null, createdAt: new Date(Date.now() - age * day).toISOString(), updatedAt: new Date(Date.now() - age * day).toISOString(), archived: false, pinned: false, ...extra });
      host.sessions = [meta('a1', 'Old login work', 50, { archived: true }), meta('a2', 'Older refactor', 60, { archived: true }), meta('o1', 'Stale chat', 40), meta('p1', 'Pinned chat', 40, { pinned: true }), meta('n1', 'Fresh chat', 1)];
      const { page, context } = await openWith(host, '/#/settings/archived');
      await page.getByText('Old login work').waitFor();
      await page.getByRole('button', { name: '30 days (1)' }).waitFor();
      await shot(page, 'settings-archived-dark-1280');
      await page.locator('[data-archived-id=a1]').getByRole('button', { name: 'Restore' }).click();
      await page.getByText('Old login work').waitFor({ state: 'detached' });
      assert.equal(host.sessions.find((c) => c.id === 'a1').archived, false);
      await page.getByRole('checkbox', { name: 'Older refactor' }).check();
      await page.getByRole('button', { name: 'Delete', exact: true }).first().click();
      await page.getByRole('dialog', { name: 'Delete archived chats?' }).getByRole('button', { name: 'Delete' }).click();
      await page.getByText('No archived chats.').waitFor();
      assert.equal(host.sessions.some((c) => c.id === 'a2'), false);
      await page.getByRole('button', { name: '30 days (2)' }).click();
      await page.getByText('Stale chat').waitFor();
      assert.deepEqual(host.sessions.filter((c) => c.archived).map((c) => c.id).sort(), ['a1', 'o1']);
      await context.close();
    });

    await check('settings: in Chinese a host error on the CLI update row is worded by its kind, and dates follow the page, not the browser', async () => {
      const host = standIn();
      host.record.locale = 'zh';
      const answer = host.answer;
      let checkAnswer = () => ({ currentVersion: '0.2.120', latestVersion: '0.2.120', updateAvailable: false, installer: 'unknown',
        error: 'This Pelmor CLI does not support `update --check --json`; latest version could not be queried (install `npm` or run `pelmor update` in a terminal).', errorKind: 'check_unsupported' });
      host.answer = (name, args) => (name === 'cli_update_check' ? checkAnswer() : answer(name, args));
      const { page, context } = await openWith(host, '/#/settings/runtime/cli');
      await page.evaluate(() => localStorage.setItem('pelmor-gui.locale', 'zh'));
      await page.reload();
      const checkButton = page.getByRole('button', { name: '检查 Pelmor CLI 更新' });
      await checkButton.click();
      const alert = page.getByRole('alert').filter({ hasText: '无法检查' });
      await alert.waitFor();
      // Only the tool's own name and command stay in Latin letters.
      const worded = (await alert.textContent()).replace(/Pelmor CLI|pelmor update/g, '');
      assert.doesNotMatch(worded, /[A-Za-z]{3,}/, worded);
      await page.getByText('详情').click();
      await page.getByText('does not support `update --check --json`', { exact: false }).waitFor();
      await shot(page, 'settings-cli-error-zh-dark-1280');
      checkAnswer = () => {
        throw new Error('Pelmor CLI not found \u2014 install or set the path under Runtime');
      };
      await checkButton.click();
      await page.getByRole('alert').filter({ hasText: '未找到 Pelmor CLI' }).waitFor();

      const day = 86_400_000;
      host.sessions = [{ id: 'a1', title: 'Old login work', projectId: null, createdAt: new Date(Date.now() - 50 * day).toISOString(), updatedAt: '2026-03-05T09:30:00Z', archived: true, pinned: false }];
      await page.goto(server.origin + '/#/settings/archived');
      await page.reload();
      const when = page.locator('[data-archived-id=a1] .settings-row__desc');
      await when.waitFor();
      assert.match(await when.textContent(), /2026年3月5日/);
      await context.close();
    });

    await check('settings: CLI sessions are searched, their id copied, one imported and opened, one deleted, and the unlinked ones deleted together', async () => {
      const host = standIn();
      const cli = (id, title, extra = {}) => ({ agentSessionId: id, title, dir: `/home/u/.pelmor/sessions/${id}`, cwd: '/work/app', numMessages: 4, firstPrompt: `${title} please`, alreadyLinked: false, sourceHome: '/home/u/.pelmor', ...extra });
      let sessions = [
        cli('0f3c2a61-5b7d-4e2a-9c1b-7d2e8f0a9b11', 'Fix the parser'),
        cli('1a2b', 'Remote only hit', { dir: null }),
        cli('2c3d', 'Tidy the styles'),
        cli('3e4f', 'Already here', { alreadyLinked: true, appSessionId: 's-linked' }),
      ];
      const asked = [];
      const answer = host.answer;
      host.answer = (name, args) => {
        if (name === 'cli_sessions_list') return structuredClone(sessions);
        if (name === 'cli_session_import') {
          asked.push([name, args]);
          sessions = sessions.map((c) => (c.agentSessionId === args.agentSessionId ? { ...c, alreadyLinked: true, appSessionId: 's-new' } : c));
          return { id: 's-new', title: 'Fix the parser' };
        }
        if (name === 'cli_sessions_delete') {
          asked.push([name, args]);
          sessions = sessions.filter((c) => c.agentSessionId !== args.agentSessionId);
          return null;
        }
        return answer(name, args);
      };
      const { page, context } = await openWith(host, '/#/settings/general/app');
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const row = (title) => page.getByRole('listitem', { name: title });
      await row('Fix the parser').waitFor();
      assert.equal(await row('Remote only hit').getByRole('button', { name: 'Delete' }).isDisabled(), true);
      // This build's stand-in has no search command: the list shown is filtered.
      await page.getByRole('searchbox', { name: 'Search CLI sessions' }).fill('styles');
      await row('Fix the parser').waitFor({ state: 'detached' });
      await row('Tidy the styles').waitFor();
      await page.getByRole('searchbox', { name: 'Search CLI sessions' }).fill('');
      await row('Fix the parser').getByRole('button', { name: 'Copy id' }).click();
      await row('Fix the parser').getByRole('button', { name: 'Copied' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '0f3c2a61-5b7d-4e2a-9c1b-7d2e8f0a9b11');
      await shot(page, 'settings-cli-sessions-dark-1280');
      await row('Tidy the styles').getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('dialog', { name: 'Delete CLI session from disk?' }).getByRole('button', { name: 'Delete' }).click();
      await row('Tidy the styles').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Delete all unlinked (2)' }).click();
      await page.getByRole('dialog', { name: 'Delete all unlinked CLI sessions?' }).getByRole('button', { name: 'Delete all unlinked (2)' }).click();
      await page.getByText('Deleted 2 CLI session(s).').waitFor();
      assert.deepEqual(asked.map(([n, a]) => [n, a.agentSessionId, a.dir ?? null]), [
        ['cli_sessions_delete', '2c3d', '/home/u/.pelmor/sessions/2c3d'],
        ['cli_sessions_delete', '0f3c2a61-5b7d-4e2a-9c1b-7d2e8f0a9b11', '/home/u/.pelmor/sessions/0f3c2a61-5b7d-4e2a-9c1b-7d2e8f0a9b11'],
        ['cli_sessions_delete', '1a2b', null],
      ]);
      sessions = [cli('4a5b', 'Bring me over')];
      await page.getByRole('button', { name: 'Refresh' }).click();
      await row('Bring me over').getByRole('button', { name: 'Import & open' }).click();
      await page.waitForFunction(() => location.hash === '#/workbench');
      assert.deepEqual(asked.at(-1), ['cli_session_import', { agentSessionId: '4a5b', dir: '/home/u/.pelmor/sessions/4a5b', projectId: null }]);
      await context.close();
    });

    await check('settings: a shortcut is recorded by pressing a chord, kept after a reload, and reset', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/shortcuts');
      await page.getByRole('button', { name: 'Record · New chat' }).click();
      await page.keyboard.press('Shift+A');
      await page.getByText('Press a chord…').waitFor();
      await page.keyboard.press('Control+K');
      await page.getByRole('alert').filter({ hasText: 'That chord is already used by “Search”' }).waitFor();
      await page.keyboard.press('F5');
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('pelmor.shortcutRemap') || '{}').newChat === 'f5');
      await page.reload();
      await page.getByRole('button', { name: 'Reset · New chat' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Reset · New chat' }).isEnabled(), true);
      await shot(page, 'settings-shortcuts-recorded-dark-1280');
      await page.getByRole('button', { name: 'Reset · New chat' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('pelmor.shortcutRemap')), null);
      await context.close();
    });

    await check('settings: every row on the page is in the search, and every control has a name', async () => {
      const host = standIn();
      const { page, context } = await openWith(host, '/#/settings/general/composer');
      for (const route of [...tabs.map(([r]) => r), 'general/permissions', 'runtime/tools', 'runtime/privacy', 'remote_im/mirror', 'archived', 'shortcuts', 'about']) {
        await page.goto(`${server.origin}/#/settings/${route}`);
        await page.waitForFunction((r) => location.hash === `#/settings/${r}`, route);
        await page.waitForTimeout(100);
        const unnamed = await page.evaluate(() =>
          [...document.querySelectorAll('.settings-content button, .settings-content select, .settings-content input, .settings-content textarea')]
            .filter((e) => !(e.getAttribute('aria-label') || e.getAttribute('aria-labelledby') || e.textContent.trim() || e.labels?.length))
            .map((e) => e.outerHTML.slice(0, 80)),
        );
        assert.deepEqual(unnamed, [], route);
        const rows = await page.evaluate(() => [...document.querySelectorAll('[data-row]')].map((e) => e.querySelector('.settings-row__label').textContent));
        for (const label of rows) {
          await page.getByRole('searchbox', { name: 'Search settings' }).fill(label);
          await page.getByRole('button', { name: new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`) }).first().waitFor({ timeout: 2000 });
        }
        await page.getByRole('searchbox', { name: 'Search settings' }).fill('');
      }
      await context.close();
    });

    await check('settings: every section in both themes at 1280, 900 and 390 px and in Chinese: readable labels, no serious accessibility finding', async () => {
      const runs = [];
      for (const scheme of ['dark', 'light'])
        for (const [width, height, tag] of [[1280, 860, 'wide'], [900, 860, '900'], [390, 844, 'narrow']]) runs.push({ scheme, width, height, tag, locale: 'en' });
      for (const [width, height, tag] of [[1280, 860, 'wide'], [390, 844, 'narrow']]) runs.push({ scheme: 'light', width, height, tag: `${tag}-zh`, locale: 'zh' });
      for (const { scheme, width, height, tag, locale } of runs) {
        const host = standIn();
        host.record.theme = scheme;
        host.record.locale = locale;
        const { page, context } = await openWith(host, '/#/settings/general/composer', { viewport: { width, height }, colorScheme: scheme });
        await page.evaluate(([s, l]) => {
          localStorage.setItem('pelmor-gui.theme', s);
          localStorage.setItem('pelmor-gui.locale', l);
        }, [scheme, locale]);
        // The theme and language are read at start; each section is then opened by its route.
        await page.reload();
        await page.getByTestId('settings-page').waitFor();
        for (const route of [...tabs.map(([r]) => r), 'archived', 'shortcuts', 'about', 'account']) {
          await page.goto(`${server.origin}/#/settings/${route}`);
          await page.getByTestId('settings-page').waitFor();
          await page.waitForTimeout(150);
          await shot(page, `settings-${route.replace('/', '-')}-${scheme}-${tag}`);
          // Row labels keep whole words on a line: none is squeezed narrower than its longest word.
          const squeezed = await page.evaluate(() =>
            [...document.querySelectorAll('.settings-row__label')]
              .filter((e) => e.offsetParent && e.scrollWidth > e.clientWidth + 1)
              .map((e) => e.textContent),
          );
          assert.deepEqual(squeezed, [], `${route} at ${width}px: labels cut`);
          if (width !== 390 && locale === 'en') assert.deepEqual(await axeProblems(page), [], `${route} (${scheme}, ${width}px)`);
        }
        if (width === 390 && locale === 'en') assert.equal(await page.getByRole('navigation', { name: 'Settings sections' }).count() + (await page.locator('.settings-content').count()), 1);
        await context.close();
      }
    });
  } finally {
    await server.close();
  }
  void clean;
}
