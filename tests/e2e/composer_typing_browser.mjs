// Typing in the composer, in a real browser against the scripted desktop host of chat_around:
// the text stays in the box while it is typed, so what depends on it — the saved draft of each
// chat, the send button, the draft's count — must still follow, also across a chat switch and a
// reload made right after the last key.
import assert from 'node:assert/strict';
import { hostTable, installHost, serialise } from './chat_around.mjs';

export async function composerTypingChecks({ browser, server, check, shot }) {
  await check('composer: each chat keeps the draft typed in it, across a switch and a reload right after the last key; send and the count follow the typing', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark', locale: 'en-US' });
    await context.addInitScript(installHost, serialise(hostTable));
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
    await page.goto(server.origin + '/');
    const box = page.getByRole('combobox', { name: 'Message', exact: true });
    const send = page.getByRole('button', { name: 'Send', exact: true });
    const openChat = async (title) => {
      await page.locator('.chat-row__main', { hasText: title }).click();
      await page.locator('.chat-row--active .chat-row__title', { hasText: title }).waitFor();
    };

    await openChat('Fix the login form');
    assert.equal(await send.isDisabled(), true, 'nothing to send yet');
    await box.click();
    await page.keyboard.type('login draft');
    assert.equal(await send.isDisabled(), false, 'the first key enables send');
    await page.getByText('11 characters · 2 words', { exact: true }).waitFor();
    // Straight to another chat: its own (empty) draft, and the first one kept.
    await openChat('Tidy the CSS');
    assert.equal(await box.inputValue(), '');
    assert.equal(await send.isDisabled(), true);
    assert.equal(await page.getByTestId('draft-stats').count(), 0);
    await box.click();
    await page.keyboard.type('css draft, then a reload');
    // Reloaded before the draft's save is due: the page saves it as it goes.
    await page.reload();
    await page.getByText('Fix the login form').waitFor();
    for (const [title, draft, count] of [
      ['Tidy the CSS', 'css draft, then a reload', '24 characters · 5 words'],
      ['Fix the login form', 'login draft', '11 characters · 2 words'],
    ]) {
      await openChat(title);
      await page.waitForFunction((d) => document.querySelector('textarea[aria-label="Message"]')?.value === d, draft);
      assert.equal(await send.isDisabled(), false, `${title}: a restored draft can be sent`);
      await page.getByText(count, { exact: true }).waitFor();
    }
    await shot(page, 'composer-restored-draft-dark-1280');
    // Emptied by keys: send is off again, the count goes, and the empty draft is what is kept.
    await box.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    assert.equal(await send.isDisabled(), true, 'an emptied box has nothing to send');
    await page.getByTestId('draft-stats').waitFor({ state: 'detached' });
    await page.reload();
    await page.getByText('Fix the login form').waitFor();
    await openChat('Fix the login form');
    assert.equal(await box.inputValue(), '');
    assert.deepEqual(problems, []);
    await context.close();
  });
}
