// The chat view in a real browser, as a phone client of a scripted mirror stand-in: a stored
// chat renders, a reply streams in from host events, a failed turn shows its error card and
// the banner its deck. Found by roles and visible text.
import assert from 'node:assert/strict';
import { startPageServer } from './page_server.mjs';
import { sampleChat, storedChat } from './chat_fixture.mjs';

const view = (sessionId, state = 'ready', lastError = null) => ({
  sessionId, agentSessionId: null, state, lastError, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: 'Login',
});

export async function chatChecks({ check, open, shot, clean }) {
  const chats = { c1: sampleChat(), c2: [] };
  const server = await startPageServer({
    answers: {
      'projects.list': [],
      'sessions.list': [{ id: 'c1', title: 'Login' }, { id: 'c2', title: 'Empty' }],
      'settings.get': () => ({ locale: 'en', reopenLastSession: true, lastSessionId: server.lastSession }),
      'models.list': [],
      'composer.prefsResolve': { modelId: 'pelmor-2.1' },
      'account.status': { profile: { signedIn: true } },
      'session.getState': () => view(null, 'idle'),
      'session.messages': (p) => chats[p.id] ?? [],
      'session.connect': (p) => view(p.sessionId, server.connectError ? 'disconnected' : 'ready', server.connectError ?? null),
      'session.stop': null,
    },
  });
  server.lastSession = 'c1';
  const route = `/t/${server.token}/`;

  try {
    await check('a stored chat renders: prompts, the reply as inert Markdown with code, its tool card and the end of the turn', async () => {
      const { page, context } = await open(server, route);
      const log = page.getByRole('log', { name: 'Conversation' });
      await log.waitFor();
      await page.getByText('Fix the login form, please').waitFor();
      const reply = page.getByRole('article', { name: 'Assistant' }).first();
      await reply.getByRole('heading', { name: 'Login fixed' }).waitFor();
      await reply.getByRole('button', { name: 'Copy code' }).waitFor();
      await reply.locator('.hljs-keyword').first().waitFor(); // the code is highlighted once the highlighter's chunk is in
      // One tool with thinking is a work phase, folded once finished.
      await reply.getByRole('button', { name: /^Worked for 2s/ }).click();
      await reply.getByRole('button', { name: /Read file · login\.ts/ }).waitFor();
      await page.getByText('Stopped by user').waitFor();
      // Raw HTML is not rendered and runs nothing; a script link is no link; secrets are masked.
      assert.equal(await reply.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
      assert.equal(await reply.locator('a[href^="javascript"]').count(), 0);
      await reply.getByText('[REDACTED]').waitFor();
      assert.equal(await reply.getByText('sk-abcdefghijklmnopqrstu').count(), 0);
      // A web link opens outside only on a click, and the page stays where it is.
      await context.route('https://example.com/**', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: 'guide' }));
      const before = page.url();
      const popup = page.waitForEvent('popup');
      await reply.getByRole('link', { name: 'the guide' }).click();
      const opened = await popup;
      assert.equal(opened.url(), 'https://example.com/guide');
      await opened.close();
      assert.equal(page.url(), before);
      await shot(page, 'chat-stored-dark-1280');
      clean(page);
      await context.close();
    });

    await check('the stored chat in light and on a phone-narrow screen', async () => {
      for (const [scheme, width] of [['light', 1280], ['dark', 390], ['light', 390]]) {
        const { page, context } = await open(server, route, { viewport: { width, height: width > 800 ? 800 : 844 }, colorScheme: scheme });
        await page.getByText('Fix the login form, please').waitFor();
        await page.getByRole('heading', { name: 'Login fixed' }).waitFor();
        await shot(page, `chat-stored-${scheme}-${width}`);
        clean(page);
        await context.close();
      }
    });

    await check('a reply streams in from host events; a background session\'s chunks stay out of the viewed chat', async () => {
      const { page, context } = await open(server, route);
      await page.getByText('Now add a test').waitFor();
      server.emit('session://state', { ...view('c1', 'streaming'), streamingMessageId: 'r9' });
      await page.getByRole('status').filter({ hasText: 'Assistant is responding' }).waitFor();
      const parts = ['Adding ', 'a **test** ', 'for the ', 'login form', ' now.'];
      for (const text of parts) {
        server.emit('session://stream', { sessionId: 'c1', messageId: 'r9', text, done: false, kind: 'assistant', thoughtPhase: 'none' });
        server.emit('session://stream', { sessionId: 'c2', messageId: 'x1', text: 'OTHER CHAT ', done: false, kind: 'assistant', thoughtPhase: 'none' });
        await page.waitForTimeout(60);
      }
      server.emit('session://tool', { sessionId: 'c1', toolCallId: 't1', title: 'Run', kind: 'execute', status: 'in_progress', path: null, detail: null, input: 'npm test -- login' });
      await page.getByRole('button', { name: /Run command · npm test -- login/ }).waitFor();
      await shot(page, 'chat-streaming-dark-1280');
      server.emit('session://tool', { sessionId: 'c1', toolCallId: 't1', title: 'Run', kind: 'execute', status: 'completed', path: null, detail: '3 passed', input: null });
      server.emit('session://stream', { sessionId: 'c1', messageId: 'r9', text: '', done: true, kind: 'assistant', thoughtPhase: 'none' });
      server.emit('session://state', view('c1', 'ready'));
      await page.getByText('Adding a test for the login form now.').waitFor();
      await page.getByRole('status').filter({ hasText: 'Assistant finished responding' }).waitFor();
      assert.equal(await page.getByText('OTHER CHAT').count(), 0);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-streaming')), false);
      clean(page);
      await context.close();
    });

    await check('a failed turn shows its error card; a session error shows the banner with its deck', async () => {
      const { page, context } = await open(server, route);
      await page.getByText('Now add a test').waitFor();
      server.emit('session://state', { ...view('c1', 'streaming'), streamingMessageId: 'r10' });
      server.emit('session://stream', { sessionId: 'c1', messageId: 'r10', text: 'Partial', done: false, kind: 'assistant', thoughtPhase: 'none' });
      server.emit('session://turn_error', { sessionId: 'c1', messageId: 'r10', code: 'AUTH_FAILED', message: '401 unauthorized', content: '' });
      const card = page.getByRole('note').filter({ hasText: 'Authentication failed' });
      await card.waitFor();
      await shot(page, 'chat-turn-error-dark-1280');
      server.emit('session://state', view('c1', 'disconnected', { code: 'CLI_NOT_FOUND', message: 'pelmor: not found' }));
      // The banner waits while the transcript shows the error reply; a fresh chat shows it.
      assert.equal(await page.getByRole('alert', { name: 'Agent error' }).count(), 0);
      await context.close();

      server.lastSession = 'c2';
      server.connectError = { code: 'CLI_NOT_FOUND', message: 'pelmor: not found' };
      const second = await open(server, route);
      await second.page.getByText('Start chatting').waitFor();
      server.emit('session://state', view('c2', 'disconnected', { code: 'CLI_NOT_FOUND', message: 'pelmor: not found' }));
      const banner = second.page.getByRole('alert', { name: 'Agent error' });
      await banner.getByText('Pelmor CLI not found').waitFor();
      await banner.getByRole('button', { name: 'Open Doctor' }).waitFor();
      await banner.getByRole('button', { name: 'Set CLI path' }).waitFor();
      await shot(second.page, 'chat-error-banner-dark-1280');
      await second.page.setViewportSize({ width: 390, height: 844 });
      await shot(second.page, 'chat-error-banner-dark-390');
      await second.page.emulateMedia({ colorScheme: 'light' });
      await second.page.setViewportSize({ width: 1280, height: 800 });
      await shot(second.page, 'chat-error-banner-light-1280');
      await second.context.close();
      server.lastSession = 'c1';
      server.connectError = null;
    });

    await check('find in chat: the shortcut opens the bar, Enter and Shift+Enter walk the marks, Escape closes it', async () => {
      const { page, context } = await open(server, route);
      await page.getByText('Fix the login form, please').waitFor();
      await page.keyboard.press('Control+f');
      const box = page.getByRole('searchbox', { name: 'Find in conversation…' });
      await box.waitFor();
      assert.ok(await box.evaluate((e) => e === document.activeElement), 'the search box has the focus');
      await box.fill('LOGIN');
      const bar = page.getByRole('search', { name: 'Find in chat' });
      const count = bar.getByRole('status');
      await bar.getByText('1 / 2').waitFor();
      // The marks are painted on the next frame.
      const marked = (hits, current) =>
        page.waitForFunction(([h, c]) => (CSS.highlights.get('find-hit')?.size ?? 0) === h && (CSS.highlights.get('find-current')?.size ?? 0) === c, [hits, current]);
      await marked(2, 1);
      await box.press('Enter');
      await bar.getByText('2 / 2').waitFor();
      await box.press('Enter');
      await bar.getByText('1 / 2').waitFor();
      await box.press('Shift+Enter');
      await bar.getByText('2 / 2').waitFor();
      await bar.getByRole('button', { name: 'Previous match' }).click();
      await bar.getByText('1 / 2').waitFor();
      await shot(page, 'chat-find-dark-1280');
      await box.fill('no such words');
      await bar.getByText('No matches').waitFor();
      assert.ok(await bar.getByRole('button', { name: 'Next match' }).isDisabled());
      await marked(0, 0);
      await box.fill('');
      assert.equal((await count.textContent()).trim(), '');
      await box.press('Escape');
      await box.waitFor({ state: 'detached' });
      clean(page);
      await context.close();
    });

    await check('a message link goes to its message, a link to a missing one says so; a selection is added to the input', async () => {
      const { page, context } = await open(server, `${route}#/session/c1/m/m3`);
      await page.getByText('Now add a test').waitFor();
      await page.evaluate(() => (window.location.hash = '#/session/c1/m/gone'));
      await page.getByText('Message not found in this conversation').waitFor();
      const heading = page.getByRole('heading', { name: 'Login fixed' });
      await heading.evaluate((h) => {
        const range = document.createRange();
        range.selectNodeContents(h);
        window.getSelection().removeAllRanges();
        window.getSelection().addRange(range);
      });
      await heading.click({ button: 'right' });
      const menu = page.getByRole('menu', { name: 'Selection' });
      await menu.getByRole('menuitem', { name: 'Copy' }).waitFor();
      await menu.getByRole('menuitem', { name: 'Add to input' }).click();
      const input = page.locator('textarea[aria-label="Message"]');
      await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message"]')?.value.includes('Login fixed'));
      assert.ok(await input.evaluate((e) => e === document.activeElement), 'the composer has the focus');
      clean(page);
      await context.close();
    });

    await check('a long chat opens at its end with few rows in the page; older history comes in without moving it; scrolling reaches its start', async () => {
      const history = storedChat(600);
      const lastPrompt = history.findLast((m) => m.role === 'user').content.split(':')[0] + ':';
      const long = await startPageServer({
        answers: {
          'projects.list': [],
          'sessions.list': [{ id: 'long', title: 'Long history' }, { id: 'c1', title: 'Login' }],
          'settings.get': { locale: 'en', reopenLastSession: true, lastSessionId: 'long' },
          'models.list': [],
          'composer.prefsResolve': {},
          'account.status': { profile: { signedIn: true } },
          'session.getState': () => view(null, 'idle'),
          'session.messages': (p) => (p.id === 'long' ? history : chats[p.id] ?? []),
          'session.connect': (p) => view(p.sessionId),
        },
      });
      try {
        const { page, context } = await open(long, `/t/${long.token}/`);
        const log = page.getByRole('log', { name: 'Conversation' });
        // Where the view stands: at its end, and whether a text is inside it.
        const atEnd = () => page.evaluate(() => {
          const el = document.querySelector('.transcript');
          return el.scrollHeight - el.scrollTop - el.clientHeight <= 100;
        });
        const inView = (text) => page.evaluate((text) => {
          const el = document.querySelector('.transcript');
          const box = el.getBoundingClientRect();
          return [...el.querySelectorAll('.transcript__row')].some((row) => {
            const r = row.getBoundingClientRect();
            return row.textContent.includes(text) && r.bottom > box.top && r.top < box.bottom;
          });
        }, text);
        const openedAtEnd = async () => {
          await log.getByText(lastPrompt).waitFor();
          await page.waitForFunction(() => !document.querySelector('[data-testid=chat-view][aria-busy]'));
          await page.waitForTimeout(200);
          assert.ok(await atEnd(), 'the view stands at the end of the chat');
          assert.ok(await inView(lastPrompt), 'the last prompt is on screen');
        };
        await openedAtEnd();
        // Older history is in (the open is over) and still only the rows near the view are pages.
        assert.ok((await page.locator('.transcript__row').count()) < 40);
        assert.equal(await log.getByText('Question 0:').count(), 0);
        await shot(page, 'chat-long-end-dark-1280');
        // The reader scrolls to the start: the first turn is rendered there.
        for (let i = 0; i < 40 && !(await inView('Question 0:')); i++)
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r((document.querySelector('.transcript').scrollTop = 0)))));
        assert.ok(await inView('Question 0:'), 'the first prompt is reached');
        await page.getByRole('button', { name: 'Scroll to latest' }).click();
        await page.waitForTimeout(200);
        assert.ok(await atEnd());
        assert.ok(await inView(lastPrompt));
        // Another chat and back: the long one opens at its end again.
        await page.getByRole('button', { name: /^Login/ }).click();
        await log.getByText('Fix the login form, please').waitFor();
        await page.getByRole('button', { name: /^Long history/ }).click();
        await openedAtEnd();
        clean(page);
        await context.close();
      } finally {
        await long.close();
      }
    });

    await check('the transcript is reached by keyboard and its controls have names', async () => {
      const { page, context } = await open(server, route);
      await page.getByText('Fix the login form, please').waitFor();
      const unnamed = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid=chat-view] button, [data-testid=chat-view] a')]
          .filter((e) => !(e.getAttribute('aria-label') || e.textContent || '').trim())
          .map((e) => e.outerHTML.slice(0, 80)),
      );
      assert.deepEqual(unnamed, []);
      await page.getByRole('log', { name: 'Conversation' }).focus();
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => document.activeElement?.closest('[data-testid=chat-view]') !== null);
      assert.ok(focused, 'Tab moves into the transcript');
      clean(page);
      await context.close();
    });
  } finally {
    await server.close();
  }
}
