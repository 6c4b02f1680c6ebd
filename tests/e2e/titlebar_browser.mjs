// The title bar's open-location button in a real browser, under a stand-in of the desktop
// bridge answered from this process: the project's folder opens with the stored app, the
// menu lists the file manager, the system default and only the available editors (git
// clients only inside a repository), a choice becomes the new default here and in the
// settings record, and a build without the editor list says so in the menu.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';

const project = { id: 'p1', name: 'demo', path: '/home/me/demo', trusted: true, pathOk: true };

function standIn({ editors = null, repo = true } = {}) {
  const host = { record: { locale: 'en', setupWizardCompleted: true, defaultOpenTarget: 'finder', theme: 'dark' }, opened: [], gitAsked: [] };
  host.answer = (name, args) => {
    if (name === 'settings_get') return structuredClone(host.record);
    if (name === 'settings_set') {
      host.record = structuredClone(args.settings);
      return structuredClone(host.record);
    }
    if (name === 'probe_cli') return { found: true, path: '/usr/bin/pelmor', version: '1.0.3', source: 'path', versionSupported: true };
    if (name === 'projects_list') return [structuredClone(project)];
    if (name === 'sessions_list') return [];
    if (name === 'editors_list' && editors) return structuredClone(editors);
    if (name === 'git_status') {
      host.gitAsked.push(args.projectPath);
      return { available: repo };
    }
    if (name === 'path_open' || name === 'path_reveal' || name === 'open_in_editor') {
      host.opened.push([name, args]);
      return null;
    }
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

const editorList = {
  editors: [
    { id: 'vscode', label: 'Visual Studio Code', available: true },
    { id: 'zed', label: 'Zed', available: false },
    { id: 'fork', label: 'Fork', available: true },
    { id: 'kitty', label: 'kitty', available: true },
  ],
  finderIcon: null,
  systemIcon: null,
};

export async function titlebarChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const open = async (host, { viewport = { width: 1280, height: 800 }, colorScheme = 'dark' } = {}) => {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    await withHost(context, host);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    const page = await context.newPage();
    await page.goto(server.origin + '/');
    // Choosing the project by starting a chat in it puts its folder in the title bar.
    await page.getByRole('button', { name: 'New conversation · demo' }).click();
    await page.getByRole('group', { name: 'Open location' }).waitFor();
    return { page, context };
  };
  const menuItems = (page) => page.getByRole('menu', { name: 'Choose app' }).getByRole('menuitem').allTextContents();

  try {
    await check('title bar: the folder opens with the stored app; the menu lists what is available and remembers a choice', async () => {
      const host = standIn({ editors: editorList, repo: true });
      const { page, context } = await open(host);
      const bar = page.getByRole('group', { name: 'Open location' });
      await bar.getByRole('button', { name: 'Open location · Reveal in file manager' }).click();
      await assertEventually(() => host.opened.length === 1);
      assert.deepEqual(host.opened[0], ['path_reveal', { path: '/home/me/demo' }]);

      await bar.getByRole('button', { name: 'Choose app' }).click();
      await page.getByRole('menu', { name: 'Choose app' }).waitFor();
      assert.deepEqual(await menuItems(page), ['Reveal in file manager', 'Open with system default', 'Visual Studio Code', 'Fork', 'kitty', 'Copy path']);
      assert.equal(await page.getByRole('menu', { name: 'Choose app' }).getByRole('separator').count(), 2);
      await shot(page, 'titlebar-open-location-menu-dark');
      // By keyboard: the first item has focus, Down moves, Enter chooses.
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await assertEventually(() => host.opened.length === 2);
      assert.deepEqual(host.opened[1], ['open_in_editor', { path: '/home/me/demo', editor: 'vscode' }]);
      assert.equal(await page.evaluate(() => localStorage.getItem('pelmor-gui.openTarget')), 'vscode');
      await assertEventually(() => host.record.defaultOpenTarget === 'vscode');
      assert.equal(host.record.theme, 'dark', 'the rest of the record is kept');
      // The main half now uses the new choice, also after a reload.
      await page.reload();
      await page.getByRole('button', { name: 'New conversation · demo' }).click();
      await page.getByRole('button', { name: 'Open location · Visual Studio Code' }).click();
      await assertEventually(() => host.opened.length === 3);
      assert.deepEqual(host.opened[2], ['open_in_editor', { path: '/home/me/demo', editor: 'vscode' }]);

      // Copy path puts the folder on the clipboard.
      await page.getByRole('button', { name: 'Choose app' }).click();
      await page.getByRole('menuitem', { name: 'Copy path' }).click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/home/me/demo');
      // Escape closes the menu and gives the focus back to the caret.
      await page.getByRole('button', { name: 'Choose app' }).click();
      await page.keyboard.press('Escape');
      assert.equal(await page.getByRole('menu').count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Choose app');
      await context.close();
    });

    await check('title bar: outside a repository git clients are left out and a stored git client falls back to the file manager', async () => {
      const host = standIn({ editors: editorList, repo: false });
      host.record.defaultOpenTarget = 'fork';
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'en-US' });
      await withHost(context, host);
      await context.addInitScript(() => localStorage.setItem('pelmor-gui.openTarget', 'fork'));
      const page = await context.newPage();
      await page.goto(server.origin + '/');
      await page.getByRole('button', { name: 'New conversation · demo' }).click();
      await page.getByRole('button', { name: 'Choose app' }).click();
      assert.deepEqual(await menuItems(page), ['Reveal in file manager', 'Open with system default', 'Visual Studio Code', 'kitty', 'Copy path']);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Open location · Reveal in file manager' }).click();
      await assertEventually(() => host.opened.length === 1);
      assert.deepEqual(host.opened[0], ['path_reveal', { path: '/home/me/demo' }]);
      assert.deepEqual(host.gitAsked.slice(0, 1), ['/home/me/demo']);
      await shot(page, 'titlebar-open-location-light');
      await context.close();
    });

    await check('title bar: without the editor list the menu says the editors are not in this build, and a failed open is shown', async () => {
      const host = standIn({ editors: null });
      const { page, context } = await open(host, { viewport: { width: 1024, height: 760 } });
      await page.getByRole('button', { name: 'Choose app' }).click();
      const missing = page.getByRole('menuitem', { name: 'Editors and terminals: not in this build yet' });
      assert.equal(await missing.getAttribute('aria-disabled'), 'true');
      await shot(page, 'titlebar-open-location-missing');
      await page.keyboard.press('Escape');
      host.answer = ((inner) => (name, args) => {
        if (name === 'path_open') throw new Error('no application handles this folder');
        return inner(name, args);
      })(host.answer);
      await page.getByRole('button', { name: 'Choose app' }).click();
      await page.getByRole('menuitem', { name: 'Open with system default' }).click();
      await page.getByText('no application handles this folder').waitFor();
      await context.close();
    });
  } finally {
    await server.close();
  }
}

async function assertEventually(probe, ms = 5000) {
  const end = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > end) throw new Error(`never came true: ${probe}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
