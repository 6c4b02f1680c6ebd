// The chat's context menus in a real browser (Chromium, whose clipboard the test fills): the
// text box's menu and its "Paste" entry, an attachment card's menu and the timeline's selection
// menu, by pointer and by keyboard. The desktop host is the scripted stand-in of chat_around;
// the browser preview has no host at all.
import assert from 'node:assert/strict';
import { hostTable, installHost, serialise } from './chat_around.mjs';

const picture = { path: '/home/u/web-app/shots/screen.png', name: 'screen.png', isDir: false };
const notes = { path: '/home/u/web-app/notes.md', name: 'notes.md', isDir: false };

const table = {
  ...hostTable,
  session_messages: (a) =>
    a.id !== 's-login'
      ? []
      : [
          { id: 'u1', role: 'user', content: 'Look at these', thought: null, createdAt: new Date(Date.UTC(2026, 0, 1, 10)).toISOString(), isError: false, attachments: [{ path: '/home/u/web-app/shots/screen.png', name: 'screen.png', isDir: false }, { path: '/home/u/web-app/notes.md', name: 'notes.md', isDir: false }] },
          { id: 'a1', role: 'assistant', content: 'The login form is fixed now.', thought: null, createdAt: new Date(Date.UTC(2026, 0, 1, 10, 1)).toISOString(), isError: false, attachments: [] },
        ],
  // The host's clipboard as the test sets it: an image saved, or nothing.
  clipboard_paste_image: () => window.__hostClipboard ?? null,
  clipboard_write_image_path: null,
  path_open: null,
  path_reveal: null,
};

export async function chatMenuChecks({ browser, server, check, shot }) {
  async function openHost({ viewport = { width: 1280, height: 800 }, colorScheme = 'dark', clipboard = true } = {}) {
    const context = await browser.newContext({ viewport, colorScheme, locale: 'en-US' });
    if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await context.addInitScript(installHost, serialise(table));
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    await page.goto(server.origin + '/');
    await page.getByText('Fix the login form').waitFor();
    if (colorScheme === 'light') {
      await page.evaluate(() => localStorage.setItem('pelmor-gui.theme', 'light'));
      await page.reload();
      await page.getByText('Fix the login form').waitFor();
    }
    return { page, context };
  }
  const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
  const boxValue = (page) => page.evaluate(() => document.querySelector('textarea[aria-label="Message"]').value);
  const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
  const toast = (page, text) => page.getByRole('status').filter({ hasText: text }).waitFor();

  await check('menus: the text box menu pastes text after the draft, else a copied picture, else the host image, else says it is empty; by keyboard too', async () => {
    const { page, context } = await openHost();
    const box = page.getByRole('combobox', { name: 'Message' });
    await box.fill('my draft');
    await page.evaluate(() => navigator.clipboard.writeText('from the clipboard'));
    await box.click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Message box' });
    await menu.waitFor();
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Cut', 'Copy', 'Paste', 'Select all']);
    await shot(page, 'chat-box-menu-dark-1280');
    await menu.getByRole('menuitem', { name: 'Paste' }).click();
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message"]').value === 'my draft\n\nfrom the clipboard');
    assert.equal(await calls(page, 'clipboard_paste_image').then((c) => c.length), 0, 'text does not ask the host');

    // By keyboard: Shift+F10 opens it on the first entry that can be used, arrows move, Enter
    // chooses, Escape closes and gives the focus back to the box.
    await box.focus();
    await page.keyboard.press('Shift+F10');
    await menu.waitFor();
    assert.equal(await focusedName(page), 'Paste', 'without a selection Cut and Copy are skipped');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await menu.waitFor({ state: 'detached' });
    assert.ok(await box.evaluate((e) => e.selectionStart === 0 && e.selectionEnd === e.value.length), 'Select all selected the draft');
    await page.keyboard.press('ContextMenu');
    await menu.waitFor();
    assert.equal(await focusedName(page), 'Cut');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'my draft\n\nfrom the clipboard', 'Copy put the selection on the clipboard');
    await page.keyboard.press('Shift+F10');
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Message');

    // A copied picture and no text: saved by the host as an attachment; the draft stays.
    await box.fill('');
    await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 6;
      c.height = 4;
      c.getContext('2d').fillRect(0, 0, 6, 4);
      const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    });
    await box.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Paste' }).click();
    await page.getByRole('button', { name: 'Remove paste.png' }).waitFor();
    const saved = await calls(page, 'save_temp_attachment');
    assert.equal(saved.length, 1);
    assert.equal(saved[0].mime, 'image/png');
    assert.ok(Buffer.from(saved[0].bytesBase64, 'base64').subarray(1, 4).toString() === 'PNG', 'the bytes are the picture');
    assert.equal(await boxValue(page), '');

    // Nothing the page can read: the host's clipboard image.
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.evaluate(() => (window.__hostClipboard = { path: '/home/u/app/attachments/paste/20261217-101010-123-paste.png' }));
    await box.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Paste' }).click();
    await page.getByRole('button', { name: 'Remove 20261217-101010-123-paste.png' }).waitFor();

    // Nothing at all: the empty text.
    await page.evaluate(() => (window.__hostClipboard = null));
    await box.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Paste' }).click();
    await toast(page, 'Nothing to paste — the clipboard is empty');
    await shot(page, 'chat-box-menu-empty-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('menus: in a browser preview not allowed to read the clipboard, Paste says to use the paste keys', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 820 }, colorScheme: 'light', locale: 'en-US' });
    const page = await context.newPage();
    await page.goto(server.origin + '/');
    const box = page.getByRole('combobox', { name: 'Message' });
    await box.fill('draft');
    await box.click({ button: 'right' });
    await page.getByRole('menu', { name: 'Message box' }).getByRole('menuitem', { name: 'Paste' }).click();
    await toast(page, 'The browser did not allow reading the clipboard. Paste with Ctrl+V (⌘V on a Mac) instead.');
    assert.equal(await boxValue(page), 'draft');
    await shot(page, 'chat-box-menu-refused-light-390');
    await context.close();
  });

  await check('menus: an attachment card copies its picture through the host and adds files to the input; a file card by keyboard', async () => {
    const { page, context } = await openHost();
    await page.getByText('Fix the login form').click();
    const card = page.locator('li.media-card').filter({ hasText: 'screen.png' });
    await card.waitFor();
    await card.click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Actions for screen.png' });
    await menu.waitFor();
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['View image', 'Reveal in file manager', 'Copy image', 'Copy path', 'Add to input']);
    await shot(page, 'chat-card-menu-dark-1280');
    await menu.getByRole('menuitem', { name: 'Copy image' }).click();
    await page.waitForFunction(() => window.__fake.count('clipboard_write_image_path') === 1);
    assert.deepEqual(await calls(page, 'clipboard_write_image_path'), [{ path: picture.path }]);
    await card.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Add to input' }).click();
    await page.getByRole('button', { name: 'Remove screen.png' }).waitFor();

    // The file card: a click opens the file with the system; the menu key opens its menu, whose
    // entries follow the arrows; Escape gives the focus back to the card.
    const file = page.getByRole('button', { name: 'Open notes.md' });
    await file.click();
    await page.waitForFunction(() => window.__fake.count('path_open') === 1);
    assert.deepEqual(await calls(page, 'path_open'), [{ path: notes.path }]);
    await file.focus();
    await page.keyboard.press('Shift+F10');
    const fileMenu = page.getByRole('menu', { name: 'Actions for notes.md' });
    await fileMenu.waitFor();
    assert.deepEqual(await fileMenu.getByRole('menuitem').allTextContents(), ['Open', 'Reveal in file manager', 'Copy path', 'Add to input']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), notes.path);
    await page.keyboard.press('Shift+F10');
    await fileMenu.waitFor();
    await page.keyboard.press('Escape');
    await fileMenu.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Open notes.md');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('menus: a selection in the timeline is copied from the keyboard menu', async () => {
    const { page, context } = await openHost();
    await page.getByText('Fix the login form').click();
    const reply = page.getByText('The login form is fixed now.');
    await reply.waitFor();
    await reply.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    await page.getByRole('log', { name: 'Conversation' }).focus();
    await page.keyboard.press('Shift+F10');
    const menu = page.getByRole('menu', { name: 'Selection' });
    await menu.waitFor();
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'The login form is fixed now.');
    await page.keyboard.press('ContextMenu');
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Conversation');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('menus: the card and text box menus in light and on a phone-narrow screen', async () => {
    for (const [scheme, width] of [['light', 1280], ['dark', 390], ['light', 390]]) {
      const { page, context } = await openHost({ colorScheme: scheme, viewport: { width, height: 820 } });
      await page.getByText('Fix the login form').click();
      const hide = page.getByRole('button', { name: 'Hide sidebar', exact: true });
      if (width < 600 && (await hide.isVisible())) await hide.click();
      const card = page.locator('li.media-card').filter({ hasText: 'screen.png' });
      await card.waitFor();
      await card.click({ button: 'right' });
      await page.getByRole('menu', { name: 'Actions for screen.png' }).waitFor();
      await shot(page, `chat-card-menu-${scheme}-${width}`);
      await page.keyboard.press('Escape');
      const box = page.getByRole('combobox', { name: 'Message' });
      await box.fill('a draft');
      await box.click({ button: 'right' });
      await page.getByRole('menu', { name: 'Message box' }).waitFor();
      await shot(page, `chat-box-menu-${scheme}-${width}`);
      await page.keyboard.press('Escape');
      assert.deepEqual(page.problems, []);
      await context.close();
    }
  });
}
