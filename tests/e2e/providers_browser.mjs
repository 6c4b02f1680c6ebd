// Settings › Account › Custom providers in a real browser, driven as a person would: add the
// DeepSeek preset, fetch its models, check the balance, save, "Use" it, go back to the
// official route, delete it. The desktop bridge is a stand-in in this process that keeps the
// provider tables the way the program answers them (hasApiKey, never the key); the program's
// own commands are tested against a loopback provider in the C++ suite.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { axeProblems } from './axe.mjs';

function providerHost() {
  const host = { providers: [], defaultModel: 'pelmor-2.1', calls: [], keys: {} };
  const view = () => {
    const active = host.providers.find((p) => p.id === host.defaultModel);
    return {
      providers: host.providers.map((p) => ({ ...p, isDefault: p.id === host.defaultModel })),
      defaultModel: host.defaultModel,
      activeSource: active ? 'custom' : 'official',
      activeProviderId: active ? active.id : null,
      configPath: '/home/u/.pelmor-gui/agent-home/config.toml',
      agentHome: '/home/u/.pelmor-gui/agent-home',
    };
  };
  host.answer = (name, args) => {
    host.calls.push([name, args]);
    switch (name) {
      case 'settings_get':
        return { theme: 'system', locale: 'en', sessionDataMode: 'independent', onboardingDone: true, setupSkipped: false, setupWizardCompleted: true };
      case 'probe_cli':
        return { found: true, path: '/usr/local/bin/pelmor', version: '1.0.3', source: 'path', cliAuthPresent: true, versionSupported: true, meetsRecommended: true, minVersion: '0.2.112', recommendedVersion: '1.0.0' };
      case 'tray_refresh':
        return null;
      case 'sessions_list':
      case 'projects_list':
      case 'cli_sessions_list':
        return [];
      case 'providers_list':
        return view();
      case 'secrets_get_masked':
        return { hasOfficialKey: !!host.officialKey, hasRelayKey: false, providerCount: host.providers.length };
      case 'secrets_set':
        if ('officialApiKey' in args) host.officialKey = args.officialApiKey || null;
        return null;
      case 'providers_cc_switch_scan':
        return {
          status: 'ok', dbPath: '/home/u/.cc-switch/cc-switch.db', triedPaths: ['/home/u/.cc-switch/cc-switch.db'],
          items: [{ sourceId: 'p1', name: 'Kimi', isCurrent: true, suggestedId: 'kimi', model: 'kimi-k2', baseUrl: 'https://api.moonshot.example/v1', apiBackend: 'chat', hasApiKey: true, keyHint: 'sk-…9f', status: 'importable' }],
        };
      case 'providers_upsert': {
        const exists = host.providers.find((p) => p.id === args.id);
        if (exists && args.createOnly) throw new Error(`provider id \`${args.id}\` already exists`);
        if (!args.apiKey && !host.keys[args.id]) throw new Error('api_key is required for custom providers');
        if (args.apiKey) host.keys[args.id] = args.apiKey;
        const entry = {
          id: args.id, model: args.model, baseUrl: args.baseUrl, name: args.name, hasApiKey: true, apiBackend: args.apiBackend,
          isDefault: false, models: args.models, efforts: args.efforts, baseUrlFullPath: !!args.baseUrlFullPath,
        };
        host.providers = [...host.providers.filter((p) => p.id !== args.id), entry];
        return view();
      }
      case 'providers_activate':
        host.defaultModel = args.source === 'official' ? 'pelmor-2.1' : args.providerId;
        return view();
      case 'providers_remove':
        host.providers = host.providers.filter((p) => p.id !== args.id);
        if (host.defaultModel === args.id) host.defaultModel = 'pelmor-2.1';
        return view();
      case 'providers_list_models':
        if (args.apiKey !== 'sk-good-1') throw new Error('models HTTP 401: {"error":{"message":"Authentication Fails"}}');
        return { endpoint: `${args.baseUrl}/models`, models: [{ id: 'deepseek-chat', ownedBy: 'deepseek' }, { id: 'deepseek-reasoner', ownedBy: 'deepseek' }] };
      case 'providers_balance':
        return { kind: 'balance', provider: 'deepseek', endpoint: 'https://api.deepseek.com/user/balance', ok: true, latencyMs: 12, status: 200, isAvailable: true,
          balances: [{ currency: 'CNY', totalBalance: '110.00', grantedBalance: '10', toppedUpBalance: '100.00' }] };
      default:
        throw new Error(`Command ${name} not found`);
    }
  };
  return host;
}

async function withHost(context, host) {
  await context.exposeBinding('__standinInvoke', async (_source, name, args) => {
    try {
      return { ok: (await host.answer(name, args ?? {})) ?? null };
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

export async function providersChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const openWith = async (host, { viewport = { width: 1280, height: 900 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    await page.goto(`${server.origin}/#/settings/account/providers`);
    // A phone-wide window opens on the section index.
    if (viewport.width < 600) {
      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('tab', { name: 'Custom providers' }).click();
    }
    await page.getByTestId('providers-tab').waitFor();
    return { page, context };
  };
  try {
    await check('providers tab: add the DeepSeek preset, fetch models, balance, save, use, official, delete', async () => {
      const host = providerHost();
      const { page, context } = await openWith(host);
      // What the tab tells the rest of the page (the composer's picker, the account state).
      await page.evaluate(() => {
        window.__news = [];
        window.addEventListener('pelmor:provider-routes-changed', (e) => window.__news.push(['routes', e.detail.reason, e.detail.respawned, e.detail.routes.activeSource]));
        window.addEventListener('pelmor:provider-balance', (e) => window.__news.push(['balance', e.detail.providerId, e.detail.result.isAvailable]));
      });
      await page.getByRole('button', { name: 'Add provider', exact: true }).click();
      await page.getByRole('button', { name: 'DeepSeek', exact: true }).click();
      assert.equal(await page.getByRole('textbox', { name: 'Config id' }).inputValue(), 'deepseek');
      // Saving without a key says what is missing and keeps the form.
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'API key is required.' }).waitFor();
      await page.getByLabel('API key', { exact: true }).fill('sk-good-1');
      await page.getByRole('button', { name: 'Fetch models' }).click();
      await page.getByRole('button', { name: 'Add model deepseek-chat' }).click();
      assert.equal(await page.getByRole('textbox', { name: 'Model 3 id' }).inputValue(), 'deepseek-chat');
      await page.getByRole('button', { name: 'Check balance' }).click();
      await page.getByRole('status').filter({ hasText: 'Available' }).waitFor();
      await shot(page, 'providers-form-dark-1280');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByRole('button', { name: 'Use DeepSeek' }).waitFor();
      const saved = host.calls.find(([n]) => n === 'providers_upsert')[1];
      assert.equal(saved.createOnly, true);
      assert.equal(saved.apiKey, 'sk-good-1');
      assert.deepEqual(saved.models.map((m) => m.id), ['deepseek-v4-flash', 'deepseek-v4-pro', 'deepseek-chat']);
      assert.equal(saved.efforts.find((e) => e.isDefault).id, 'high');
      // The key never comes back to the page.
      assert.equal(await page.getByLabel('API key', { exact: true }).inputValue(), '');
      assert.equal(await page.getByLabel('API key', { exact: true }).getAttribute('placeholder'), 'Leave blank to keep saved key');

      await page.getByRole('button', { name: 'Use DeepSeek' }).click();
      await page.getByRole('button', { name: 'Use Official Pelmor' }).waitFor();
      assert.equal(host.defaultModel, 'deepseek');
      await page.getByRole('button', { name: 'Use Official Pelmor' }).click();
      await page.getByRole('button', { name: 'Use DeepSeek' }).waitFor();
      assert.equal(host.defaultModel, 'pelmor-2.1');
      assert.deepEqual(await axeProblems(page), []);

      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByText('Select a provider or add a new one.').waitFor();
      assert.equal(host.providers.length, 0);
      assert.equal(await page.getByRole('button', { name: 'Use DeepSeek' }).count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__news), [
        ['balance', 'deepseek', true],
        ['routes', 'save', false, 'official'],
        ['routes', 'use', true, 'custom'],
        ['routes', 'use', true, 'official'],
        ['routes', 'delete', true, 'official'],
      ]);
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('providers tab: the official pane saves the official key, never shows it again, and removes it', async () => {
      const host = providerHost();
      const { page, context } = await openWith(host, { colorScheme: 'light' });
      await page.getByRole('button', { name: /^Official Pelmor/ }).click();
      const pane = page.getByTestId('official-key-pane');
      const field = pane.getByLabel('Official Yrva API key');
      assert.equal(await field.getAttribute('type'), 'password');
      assert.equal(await pane.getByRole('button', { name: 'Save key' }).isDisabled(), true, 'nothing typed yet');
      await field.fill('yk-official-7');
      await pane.getByRole('button', { name: 'Show' }).click();
      assert.equal(await field.getAttribute('type'), 'text');
      await field.press('Enter');
      await page.getByText('Official API key saved. Voice controls will appear when ready.').waitFor();
      assert.equal(host.officialKey, 'yk-official-7');
      assert.deepEqual(host.calls.filter(([n]) => n === 'secrets_set').map(([, a]) => a), [{ officialApiKey: 'yk-official-7' }], 'only the official key is sent');
      await page.getByText('API key stored').waitFor();
      assert.equal(await field.inputValue(), '');
      assert.equal(await field.getAttribute('placeholder'), 'Leave blank to keep saved key');
      assert.deepEqual(await axeProblems(page), []);
      await shot(page, 'providers-official-light-1280');
      await pane.getByRole('button', { name: 'Remove key' }).click();
      await page.getByText('Official API key removed.').waitFor();
      assert.equal(host.officialKey, null);
      await page.getByText('Signed in or key ready').waitFor();
      assert.equal(await pane.getByRole('button', { name: 'Remove key' }).count(), 0);
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('providers tab: light and 390 px narrow layouts, and the CC Switch dialog lists what it found', async () => {
      const host = providerHost();
      host.answer('providers_upsert', { id: 'relay', model: 'm', baseUrl: 'https://relay.example/v1', name: 'My relay', apiKey: 'k', apiBackend: 'responses', models: [{ id: 'm', name: 'm' }], efforts: [] });
      for (const [width, scheme] of [[1280, 'light'], [1280, 'dark'], [390, 'dark'], [390, 'light']]) {
        const { page, context } = await openWith(host, { viewport: { width, height: 860 }, colorScheme: scheme });
        await page.getByRole('button', { name: 'Use My relay' }).waitFor();
        await page.getByRole('button', { name: /^My relay relay\.example/ }).click();
        await page.getByRole('textbox', { name: 'Base URL' }).waitFor();
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
        assert.equal(overflow, false, `no sideways scroll at ${width}px`);
        await shot(page, `providers-edit-${scheme}-${width}`);
        if (width === 1280) {
          await page.getByRole('button', { name: 'Import from CC Switch' }).click();
          const dialog = page.getByRole('dialog', { name: 'Import from CC Switch' });
          await dialog.getByRole('status').filter({ hasText: '1 profile in /home/u/.cc-switch/cc-switch.db' }).waitFor();
          await dialog.getByRole('list', { name: 'CC Switch profiles' }).getByText('Kimi · selected in CC Switch').waitFor();
          // The choice for taken ids wears the theme like the dialog's other controls.
          const policy = dialog.getByRole('combobox', { name: 'When the id is taken' });
          const themed = await page.evaluate(() => {
            const probe = document.body.appendChild(document.createElement('div'));
            probe.style.cssText = 'color: var(--text); background: var(--bg)';
            const { color, backgroundColor } = getComputedStyle(probe);
            probe.remove();
            return [color, backgroundColor];
          });
          assert.deepEqual(await policy.evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]), themed, `the id choice in the ${scheme} look`);
          await shot(page, `providers-cc-switch-${scheme}-${width}`);
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
        await context.close();
      }
    });

    await check('providers tab: long, right-to-left and Chinese names and 10,000 fetched models keep every control on screen', async () => {
      const host = providerHost();
      const long = `Relay${'WithAnUnbrokenNameThatNeverEnds'.repeat(4)}`;
      const rtl = 'مزود عربي للنماذج اللغوية الكبيرة';
      const entry = (id, name, baseUrl, model) => ({ id, name, baseUrl, model, apiKey: 'k', apiBackend: 'responses', models: [{ id: model, name: model }], efforts: [] });
      host.answer('providers_upsert', entry('long', long, `https://${'edge.'.repeat(16)}example.com/v1`, 'm'.repeat(60)));
      host.answer('providers_upsert', entry('rtl', rtl, 'https://arabic.example/v1', 'نموذج'));
      host.answer('providers_upsert', entry('zh', '火山方舟中文供应商名称很长很长很长很长', 'https://ark.example/api/v3', 'deepseek-v4-flash'));
      host.keys.long = 'k';
      const models = Array.from({ length: 10000 }, (_, i) => ({ id: `model-${String(i).padStart(5, '0')}-with-a-rather-long-identifier` }));
      const answer = host.answer;
      host.answer = (name, args) => (name === 'providers_list_models' ? { models } : answer(name, args));
      // Whether a box lies inside the window across, and whether the first word of an element's
      // text is drawn inside the element (not cut off by its ellipsis).
      const onScreen = (locator) => locator.evaluate((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth + 0.5; });
      const firstWordShown = (locator) => locator.evaluate((e) => {
        const text = e.firstChild;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, text.textContent.indexOf(' '));
        const word = range.getBoundingClientRect();
        const box = e.getBoundingClientRect();
        return word.left >= box.left - 0.5 && word.right <= box.right + 0.5;
      });
      for (const [width, scheme] of [[1280, 'dark'], [390, 'light'], [390, 'dark']]) {
        const { page, context } = await openWith(host, { viewport: { width, height: 860 }, colorScheme: scheme });
        const use = page.getByRole('button', { name: `Use ${long}` });
        await use.waitFor();
        for (const name of [long, rtl, 'Official Pelmor']) {
          const control = name === 'Official Pelmor' ? page.getByText('Active', { exact: true }) : page.getByRole('button', { name: `Use ${name}` });
          assert.equal(await onScreen(control), true, `the route control of ${name.slice(0, 12)}… is on screen at ${width}px`);
        }
        assert.equal(await firstWordShown(page.locator('.providers__route strong', { hasText: rtl })), true, `the right-to-left name starts where it is read at ${width}px`);
        await shot(page, `providers-long-names-${scheme}-${width}`);
        await page.getByRole('button', { name: new RegExp(`^${long}`) }).click();
        const title = page.locator('.providers__form > .settings-card__title');
        assert.equal(await title.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), true, `the form's title wraps inside the card at ${width}px`);
        await page.getByRole('button', { name: 'Fetch models' }).click();
        const fetched = page.getByRole('list', { name: 'Models the provider offers' });
        await fetched.waitFor();
        assert.equal(await onScreen(fetched), true, `the fetched models stay inside the window at ${width}px`);
        // Not all 10,000 are drawn, and the tab says so; the search reaches the others.
        await page.getByRole('status').filter({ hasText: 'Showing 200 of 10000 models' }).waitFor();
        assert.equal(await fetched.getByRole('listitem').count(), 200);
        assert.equal(await onScreen(page.getByRole('button', { name: 'Save', exact: true })), true);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1), false, `no sideways scroll at ${width}px`);
        await shot(page, `providers-many-models-${scheme}-${width}`);
        assert.deepEqual(await axeProblems(page), []);
        await page.getByRole('textbox', { name: 'Search models…' }).fill('09999');
        await fetched.getByRole('button', { name: 'Add model model-09999-with-a-rather-long-identifier' }).waitFor();
        assert.equal(await page.getByText(/^Showing \d+ of/).count(), 0);
        assert.deepEqual(page.problems, []);
        await context.close();
      }
    });

    await check('providers tab: by keyboard alone the focus follows the pane: a new form starts at its name, Cancel and Delete hand it back', async () => {
      const host = providerHost();
      host.answer('providers_upsert', { id: 'relay', model: 'm', baseUrl: 'https://relay.example/v1', name: 'My relay', apiKey: 'k', apiBackend: 'responses', models: [{ id: 'm', name: 'm' }], efforts: [] });
      const { page, context } = await openWith(host);
      const focused = () => page.evaluate(() => { const e = document.activeElement; if (!e || e === document.body) return 'nothing'; return e.getAttribute('aria-label') || e.closest('label')?.querySelector('span')?.textContent || e.textContent?.trim(); });
      const add = page.getByRole('button', { name: 'Add provider', exact: true });
      for (const choice of ['Custom', 'DeepSeek']) {
        await add.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('button', { name: choice, exact: true }).focus();
        await page.keyboard.press('Enter');
        assert.equal(await focused(), 'Display name', `the ${choice} form takes the focus`);
        await page.keyboard.type('x');
        await page.getByRole('button', { name: 'Cancel', exact: true }).focus();
        await page.keyboard.press('Enter');
        await page.getByText('Select a provider or add a new one.').waitFor();
        assert.equal(await focused(), 'Add provider', 'Cancel of a new form gives the focus back to "Add provider"');
      }
      const route = page.getByRole('button', { name: /^My relay relay\.example/ });
      await route.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Cancel', exact: true }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await route.evaluate((e) => e === document.activeElement), true, 'Cancel of an edit gives the focus back to its route');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Delete', exact: true }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.equal(await focused(), 'Delete', 'Escape closes the question and gives the focus back');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).press('Enter');
      await page.getByText('Select a provider or add a new one.').waitFor();
      assert.equal(host.providers.length, 0);
      assert.equal(await focused(), 'Add provider', 'after a delete the focus goes to "Add provider"');
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('providers tab: models, a balance or a save answered after another provider was opened stay with the provider they were asked for', async () => {
      const host = providerHost();
      const entry = (id, name) => ({ id, name, model: 'm', baseUrl: `https://${id}.example/v1`, apiKey: 'k', apiBackend: 'chat_completions', models: [{ id: 'm', name: 'm' }], efforts: [] });
      host.answer('providers_upsert', entry('deepseek', 'DeepSeek'));
      // Both offer the balance check: ids ending in "-deepseek" count as DeepSeek.
      host.answer('providers_upsert', entry('backup-deepseek', 'Other relay'));
      // Answers held back until the check lets them go.
      const held = [];
      const answer = host.answer;
      host.answer = (name, args) => {
        if (!['providers_list_models', 'providers_balance', 'providers_upsert'].includes(name)) return answer(name, args);
        return new Promise((resolve, reject) => held.push(() => { try { resolve(answer(name, args)); } catch (e) { reject(e); } }));
      };
      const release = async () => { while (held.length) held.shift()(); await page.waitForTimeout(300); };
      const { page, context } = await openWith(host);
      const open = (name) => page.getByRole('button', { name: new RegExp(`^${name} `) }).click();
      const title = page.locator('.providers__form > .settings-card__title');
      for (const [button, shown] of [['Fetch models', page.getByRole('button', { name: 'Add model deepseek-chat' })], ['Check balance', page.getByText('Available', { exact: true })]]) {
        await open('DeepSeek');
        await page.getByLabel('API key', { exact: true }).fill('sk-good-1');
        await page.getByRole('button', { name: button }).click();
        await open('Other relay');
        await title.filter({ hasText: 'Other relay' }).waitFor();
        await release();
        assert.equal(await shown.count(), 0, `what "${button}" answered for the first provider is not shown under the second`);
      }
      // A save that ends after the user moved on does not pull the form back.
      await open('DeepSeek');
      await page.getByRole('textbox', { name: 'Display name', exact: true }).fill('DeepSeek renamed');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await open('Other relay');
      await page.getByRole('textbox', { name: 'Display name', exact: true }).fill('Other relay, being edited');
      await release();
      await page.getByRole('button', { name: /^DeepSeek renamed / }).waitFor();
      assert.equal(await page.getByRole('textbox', { name: 'Display name', exact: true }).inputValue(), 'Other relay, being edited');
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    await check('providers tab: renaming or deleting the provider in use is seen by the account button', async () => {
      const host = providerHost();
      host.answer('providers_upsert', { id: 'relay', model: 'm', baseUrl: 'https://relay.example/v1', name: 'My relay', apiKey: 'k', apiBackend: 'responses', models: [{ id: 'm', name: 'm' }], efforts: [] });
      host.answer('providers_activate', { source: 'custom', providerId: 'relay' });
      const { page, context } = await openWith(host);
      const account = page.getByTestId('user-menu-button');
      const back = async () => {
        await page.getByRole('button', { name: '← Back to app' }).click();
        await account.waitFor();
        await page.waitForTimeout(300);
        const text = await account.textContent();
        await page.goto(`${server.origin}/#/settings/account/providers`);
        await page.getByTestId('providers-tab').waitFor();
        return text;
      };
      assert.match(await back(), /My relay/);
      await page.getByRole('button', { name: /^My relay relay\.example/ }).click();
      await page.getByRole('textbox', { name: 'Display name', exact: true }).fill('Team relay');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByRole('button', { name: /^Team relay relay\.example/ }).waitFor();
      assert.match(await back(), /Team relay/);
      await page.getByRole('button', { name: /^Team relay relay\.example/ }).click();
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
      await page.getByText('Select a provider or add a new one.').waitFor();
      assert.doesNotMatch(await back(), /relay/);
      await context.close();
    });
  } finally {
    await server.close();
  }
}
