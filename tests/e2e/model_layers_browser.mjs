// Settings › Account › Extras › Model layers in a real browser, driven as a person would: pick
// a model for a layer, "Save Dovu", "Reset", a refusal shown as an alert, the shared mode's
// read-only block. The desktop bridge is a stand-in in this process that keeps the four slots
// the way the program answers them; the program's own commands are tested in the C++ suite.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

function layersHost({ shared = false } = {}) {
  const host = { slots: { imageDescription: '', webSearch: '', sessionSummary: '', promptSuggestion: '' }, calls: [] };
  const options = [
    { id: 'auto', label: 'Auto (CLI default)', source: 'auto', hint: 'Use Pelmor built-in defaults for this task' },
    { id: 'pelmor-2.1', label: 'Official · pelmor-2.1', source: 'official', hint: 'Dovu catalog model (needs official API key when main route is custom)' },
    { id: 'relay', label: 'Custom · Relay (deepseek-v3)', source: 'custom', hint: 'https://relay.example/v1' },
    { id: 'zuv', label: 'Custom · Zuv (dovu-4)', source: 'custom', hint: 'https://zuv.example/v1' },
  ];
  const view = () => {
    const image = host.slots.imageDescription.trim();
    const visionReady = image === 'zuv';
    return {
      slots: { ...host.slots }, options, sessionDataMode: shared ? 'shared' : 'independent', writable: !shared,
      configPath: shared ? '/home/u/.dovu/config.toml' : '/home/u/.pelmor-gui/agent-home/config.toml',
      mainDefault: 'relay', activeSource: 'custom', saveDovuTarget: 'zuv', saveDovuLabel: 'Custom · Zuv', saveDovuReason: 'custom_multimodal',
      healthCode: visionReady ? '' : image === 'pelmor-2.1' ? 'official_aux_incomplete' : 'text_only_no_vision',
      visionReady, mainTextOnly: true, hasOfficialApiKey: false,
    };
  };
  host.answer = (name, args) => {
    host.calls.push([name, args]);
    switch (name) {
      case 'settings_get':
        return { theme: 'system', locale: 'en', sessionDataMode: shared ? 'shared' : 'independent', onboardingDone: true, setupSkipped: false, setupWizardCompleted: true };
      case 'probe_cli':
        return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true, minVersion: '0.2.112', recommendedVersion: '1.0.0' };
      case 'tray_refresh':
        return null;
      case 'sessions_list':
      case 'projects_list':
      case 'cli_sessions_list':
        return [];
      case 'models_aux_get':
        return view();
      case 'models_aux_set':
        for (const [key, value] of Object.entries(args)) {
          if (value === 'pelmor-2.1') throw new Error('image/search aux points at dovu-4.5 but no official API key is configured');
          host.slots[key] = value === 'auto' ? '' : value;
        }
        return view();
      case 'models_aux_apply_save_dovu':
        for (const key of Object.keys(host.slots)) host.slots[key] = 'zuv';
        return view();
      case 'models_aux_reset_defaults':
        for (const key of Object.keys(host.slots)) host.slots[key] = '';
        return view();
      default:
        throw new Error(`Command ${name} not found`);
    }
  };
  return host;
}

async function withLayersHost(context, host) {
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

export async function modelLayersChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const openWith = async (host, { viewport = { width: 1280, height: 900 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withLayersHost(context, host);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    await page.goto(`${server.origin}/#/settings/account/extras`);
    if (viewport.width < 600) {
      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('tab', { name: /Extras/ }).click();
    }
    await page.getByRole('list', { name: 'Model layers' }).waitFor();
    return { page, context };
  };
  try {
    await check('model layers: pick, refuse, Save Dovu, Reset, by keyboard and with axe', async () => {
      const host = layersHost();
      const { page, context } = await openWith(host);
      const image = page.getByRole('combobox', { name: 'Image description' });
      assert.equal(await image.inputValue(), 'auto');
      await page.getByText('no image model is usable').waitFor();
      await image.selectOption('zuv');
      await page.getByText('images in a prompt are described first').waitFor();
      assert.deepEqual(host.calls.find(([n]) => n === 'models_aux_set')[1], { imageDescription: 'zuv' });
      assert.equal(await image.inputValue(), 'zuv');
      // A refusal of the back end is an alert and changes nothing.
      await page.getByRole('combobox', { name: 'Web search' }).selectOption('pelmor-2.1');
      await page.getByRole('alert').filter({ hasText: 'no official API key is configured' }).waitFor();
      assert.equal(await page.getByRole('combobox', { name: 'Web search' }).inputValue(), 'auto');
      await shot(page, 'model-layers-dark-1280');
      // Save Dovu by keyboard.
      await page.getByRole('button', { name: 'Save Dovu' }).focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('[data-testid=model-layer-promptSuggestion]')?.value === 'zuv');
      for (const name of ['Image description', 'Web search', 'Session summary', 'Prompt suggestion'])
        assert.equal(await page.getByRole('combobox', { name }).inputValue(), 'zuv');
      assert.deepEqual(await axeProblems(page), []);
      await page.getByRole('button', { name: 'Reset', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid=model-layer-imageDescription]')?.value === 'auto');
      assert.equal(host.calls.filter(([n]) => n === 'models_aux_reset_defaults').length, 1);
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('model layers: light and 390 px layouts, and the shared mode is read-only', async () => {
      for (const [width, scheme, shared] of [[1280, 'light', false], [390, 'dark', false], [390, 'light', true]]) {
        const host = layersHost({ shared });
        const { page, context } = await openWith(host, { viewport: { width, height: 860 }, colorScheme: scheme });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
        assert.equal(overflow, false, `no sideways scroll at ${width}px`);
        if (shared) {
          await page.getByText('is not changed here').waitFor();
          assert.equal(await page.getByRole('combobox', { name: 'Web search' }).isDisabled(), true);
          assert.equal(await page.getByRole('button', { name: 'Save Dovu' }).isDisabled(), true);
        }
        await shot(page, `model-layers-${shared ? 'shared-' : ''}${scheme}-${width}`);
        assert.deepEqual(page.problems, []);
        await context.close();
      }
    });
  } finally {
    await server.close();
  }
}
