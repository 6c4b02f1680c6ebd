// The chat as a daily user meets it, in a real browser against the scripted desktop host of
// chat_around: find in a 2,400-message chat reaches its match, wheel steps move the content
// by their size, the shortcut sheet's keys work, dialogs open with their field focused, and
// the smaller things around a turn (sidebar order, thought blocks, failed commands, the
// selection mode, the narrow window, contrast, units and names).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { hostTable, installHost, serialise } from './chat_around.mjs';
import { storedChat } from './chat_fixture.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));

// The long chat: 2,400 stored messages; reply 900 is a long one whose only "case 900 in"
// stands near its start.
function longChat() {
  const list = storedChat(2400);
  const at = list.findIndex((m) => m.id === 'a900');
  const filler = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} of the long answer, which goes on for a while about the parser.`).join('\n\n');
  list[at] = { ...list[at], content: `The case 900 in the table is the odd one.\n\n${filler}` };
  return list;
}

export async function chatDailyChecks({ browser, server, check, shot }) {
  async function openHost({ viewport = { width: 1280, height: 800 }, colorScheme = 'dark', table = hostTable, locale = 'en-US', prefs = {} } = {}) {
    const context = await browser.newContext({ viewport, colorScheme, locale });
    await context.addInitScript(installHost, serialise(table));
    await context.addInitScript((p) => {
      for (const [k, v] of Object.entries(p)) localStorage.setItem(k, v);
    }, prefs);
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
    await page.goto(server.origin + '/');
    await page.getByRole('button', { name: table.settings_get.locale === 'zh' ? '新建会话' : 'New session' }).waitFor();
    return { page, context };
  }
  const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
  const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c[0] === n).map((c) => c[1]), name);

  const long = longChat();
  const longTable = {
    ...hostTable,
    sessions_list: [{ id: 's-long', title: 'Long history', projectId: 'p-web', updatedAt: new Date().toISOString() }, ...hostTable.sessions_list],
    settings_get: { setupWizardCompleted: true, locale: 'en', reopenLastSession: true, lastSessionId: 's-long' },
    session_messages: `fn:((a) => a.id === 's-long' ? window.__long : [])`,
  };
  async function openLong(options = {}) {
    const opened = await openHost({ ...options, table: longTable });
    await opened.page.evaluate((l) => (window.__long = l), long);
    await opened.page.getByRole('button', { name: /^Long history/ }).click();
    await opened.page.getByRole('log', { name: 'Conversation' }).getByText('Question 1099:').waitFor({ timeout: 20000 }).catch(() => {});
    await opened.page.waitForFunction(() => !document.querySelector('[data-testid=chat-view][aria-busy]'));
    await opened.page.waitForTimeout(300);
    return opened;
  }

  await check('find in a 2,400-message chat: the view goes to the one match, centred and highlighted', async () => {
    const { page, context } = await openLong();
    await page.keyboard.press('Control+f');
    const box = page.getByRole('searchbox', { name: 'Find in conversation…' });
    await box.fill('case 900 in');
    const bar = page.getByRole('search', { name: 'Find in chat' });
    await bar.getByText('1 / 1').waitFor();
    // The highlighted mark stands in the middle part of the view.
    await page.waitForFunction(
      () => {
        const el = document.querySelector('.transcript');
        const mark = CSS.highlights.get('find-current');
        if (!mark || mark.size !== 1) return false;
        const [range] = [...mark];
        const r = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        const mid = r.top + r.height / 2;
        return r.height > 0 && Math.abs(mid - (box.top + box.height / 2)) < box.height / 6;
      },
      null,
      { timeout: 8000 },
    );
    await page.getByText('The case 900 in the table is the odd one.').waitFor();
    await shot(page, 'chat-find-long-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('scrolling up a long chat in 300 px wheel steps moves the content 300 px each step', async () => {
    const { page, context } = await openLong();
    const el = page.locator('.transcript');
    await el.hover();
    // A row in the view and where it stands.
    const probe = () =>
      page.evaluate(() => {
        const el = document.querySelector('.transcript');
        const box = el.getBoundingClientRect();
        const rows = [...el.querySelectorAll('.transcript__row')].filter((r) => {
          const b = r.getBoundingClientRect();
          return b.top >= box.top && b.top < box.bottom - 100;
        });
        const row = rows[0];
        return row ? { id: row.dataset.messageId, top: row.getBoundingClientRect().top } : null;
      });
    const topOf = (id) => page.evaluate((id) => document.querySelector(`.transcript__row[data-message-id="${CSS.escape(id)}"]`)?.getBoundingClientRect().top ?? null, id);
    const moves = [];
    for (let i = 0; i < 20; i++) {
      const before = await probe();
      await page.mouse.wheel(0, -300);
      await page.waitForTimeout(120);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const after = await topOf(before.id);
      moves.push(after === null ? null : Math.round(after - before.top));
    }
    assert.ok(moves.every((m) => m !== null && Math.abs(m - 300) <= 4), `moves: ${moves.join(', ')}`);
    await context.close();
  });

  await check('dialogs open with their own field focused, never Close: search, rename, schema', async () => {
    const { page, context } = await openHost();
    await page.getByText('Fix the login form').first().waitFor();
    await page.keyboard.press('Control+k');
    await page.getByTestId('search-palette').waitFor();
    await page.keyboard.type('login');
    const search = page.getByTestId('search-palette').getByRole('combobox').or(page.getByTestId('search-palette').getByRole('searchbox')).or(page.getByTestId('search-palette').getByRole('textbox')).first();
    assert.equal(await search.inputValue(), 'login');
    await page.keyboard.press('Escape');
    await page.getByTestId('search-palette').waitFor({ state: 'detached' });
    await page.getByText('Tidy the CSS').hover();
    await page.getByRole('button', { name: 'Menu for Tidy the CSS' }).click();
    await page.getByRole('menu', { name: 'Menu for Tidy the CSS' }).getByRole('menuitem', { name: 'Rename' }).click();
    await page.keyboard.type('X');
    assert.match(await page.getByRole('textbox', { name: 'Rename chat' }).inputValue(), /X$/);
    await page.keyboard.press('Escape');
    await page.getByRole('textbox', { name: 'Rename chat' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Structured output (JSON Schema)' }).click();
    await page.keyboard.type('{');
    assert.equal(await page.getByRole('textbox', { name: 'Structured output (JSON Schema)' }).inputValue(), '{');
    assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
    await context.close();
  });

  await check('the shortcut sheet lists only keys that work: Escape stops a streaming reply, Ctrl+Shift+C copies the last one, j/k and the arrows walk the sidebar', async () => {
    const { page, context } = await openHost();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.keyboard.press('Control+/');
    const help = page.getByTestId('shortcut-help');
    await help.waitFor();
    const listed = await help.locator('dt').allTextContents();
    for (const gone of ['Dictation', 'Files', 'Browser', 'Terminal', 'Close side tab']) assert.ok(!listed.includes(gone), `${gone} is not listed`);
    for (const kept of ['Stop', 'Copy last reply', 'Next / previous session', 'Find in chat', 'Search']) assert.ok(listed.includes(kept), `${kept} is listed`);
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    const box = page.getByRole('combobox', { name: 'Message' });
    await box.fill('Say hello');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.count('session_send') === 1);
    for (const piece of ['Hello ', 'from ', 'the agent.'])
      await emit(page, 'session://stream', { sessionId: 's-made', messageId: 'm-1', text: piece, done: false, kind: 'assistant' });
    await page.getByText('Hello from the agent.').waitFor();
    await box.focus();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__fake.count('session_stop') === 1);
    await page.getByRole('button', { name: 'Send' }).waitFor();
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.keyboard.press('Control+Shift+C');
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'Hello from the agent.');
    // The sidebar walk: from a row with the focus, j goes down, k and ArrowUp go up.
    const row = (name) => page.getByRole('button', { name: new RegExp(`^${name}`) }).first();
    await row('Fix the login form').click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'session_messages' && c[1].id === 's-login'));
    await row('Fix the login form').focus();
    await page.keyboard.press('j');
    await page.waitForFunction(() => document.querySelector('.chat-row__main[aria-current=true]')?.textContent.includes('Tidy the CSS'));
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.querySelector('.chat-row__main[aria-current=true]')?.textContent.includes('Fix the login form'));
    await page.keyboard.press('k');
    await page.waitForFunction(() => document.querySelector('.chat-row__main[aria-current=true]')?.textContent.includes('Pinned roadmap'));
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.querySelector('.chat-row__main[aria-current=true]')?.textContent.includes('Fix the login form'));
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('Escape leaves the sidebar selection mode from the list as from its bar', async () => {
    const { page, context } = await openHost();
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.getByRole('checkbox', { name: 'Select Tidy the CSS' }).click();
    await page.getByText('1 selected').waitFor();
    const bar = page.getByRole('toolbar', { name: 'Selected chats' });
    await bar.waitFor();
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached', timeout: 2000 });
    assert.equal(await page.getByRole('checkbox', { name: 'Select Tidy the CSS' }).count(), 0);
    await context.close();
  });

  await check('the context meter counts in the page language (English k, Chinese 万); the compaction modes are translated', async () => {
    for (const [locale, ring, mode] of [
      ['en', /^Context usage: 12.4k \(6%\)/, 'summary — the agent writes a summary of the conversation'],
      ['zh', /^上下文用量: 1.2万 \(6%\)/, 'summary——Agent 为对话写一份摘要'],
    ]) {
      const { page, context } = await openHost({ table: { ...hostTable, settings_get: { ...hostTable.settings_get, locale } } });
      await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'session_connect' || c[0] === 'session_messages'));
      await emit(page, 'session://usage', { sessionId: 's-login', totalTokens: 12_400, contextWindow: 200_000, percentage: 6, source: 'context_usage' });
      const button = page.getByRole('button', { name: ring });
      await button.click();
      await page.getByRole('button', { name: locale === 'en' ? 'Compact…' : '压缩…' }).click();
      const select = page.getByRole('combobox', { name: locale === 'en' ? 'Compaction mode' : '压缩模式' });
      assert.equal(await select.locator('option:checked').textContent(), mode);
      if (locale === 'zh') await shot(page, 'chat-compact-zh-1280');
      await context.close();
    }
  });

  await check('a just-finished reply shows its thoughts as one block; a failed command card names the command once', async () => {
    const { page, context } = await openHost();
    const box = page.getByRole('combobox', { name: 'Message' });
    await box.fill('Run the tests');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.count('session_send') === 1);
    const chunk = (text, kind = 'assistant', done = false) => emit(page, 'session://stream', { sessionId: 's-made', messageId: 'm-1', text, done, kind });
    await emit(page, 'session://state', { sessionId: 's-made', agentSessionId: 'ag-1', state: 'streaming', lastError: null, streamingMessageId: 'm-1', backend: 'mock_acp', modelId: null, projectPath: null, title: 'New chat' });
    await chunk('First I look at the tests.', 'thought');
    await emit(page, 'session://tool', { sessionId: 's-made', toolCallId: 't1', title: 'Run', kind: 'execute', status: 'in_progress', path: null, detail: null, input: 'npm test -- login' });
    await emit(page, 'session://tool', { sessionId: 's-made', toolCallId: 't1', title: 'Run', kind: 'execute', status: 'failed', path: null, detail: '$ npm test -- login\nError: 2 tests failed\n  at login.test.ts:12', input: null });
    await chunk('Then I read the failure.', 'thought');
    await chunk('Two tests fail in login.test.ts.');
    await chunk('', 'assistant', true);
    await emit(page, 'session://state', { sessionId: 's-made', agentSessionId: 'ag-1', state: 'ready', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: 'New chat' });
    const reply = page.getByRole('article', { name: 'Assistant' }).last();
    await reply.getByText('Two tests fail in login.test.ts.').waitFor();
    const phase = reply.getByRole('button', { name: /^Worked/ });
    if ((await phase.getAttribute('aria-expanded')) === 'false') await phase.click();
    await reply.getByRole('button', { name: 'Thought' }).first().waitFor();
    assert.equal(await reply.getByRole('button', { name: 'Thought' }).count(), 1, 'one thought block');
    const card = reply.getByRole('button', { name: /Run command · npm test -- login/ });
    if ((await card.getAttribute('aria-expanded')) === 'false') await card.click();
    const body = reply.locator('.tool-card--failed');
    await body.getByText('Error: 2 tests failed').waitFor();
    const text = await body.textContent();
    assert.equal(text.split('npm test -- login').length - 1, 1, `the command once: ${text}`);
    assert.equal(text.split('Error: 2 tests failed').length - 1, 1, `the hint once: ${text}`);
    await shot(page, 'chat-failed-command-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('a chat that just answered moves up its project and its time renews', async () => {
    // The host's list as the store keeps it: a chat's time is that of its last turn.
    const table = {
      ...hostTable,
      sessions_list: `fn:(() => ${JSON.stringify(hostTable.sessions_list)}.map((c) => (window.__touched?.[c.id] ? { ...c, updatedAt: window.__touched[c.id] } : c)))`,
    };
    const { page, context } = await openHost({ table });
    const web = page.getByRole('region', { name: 'web-app' });
    assert.deepEqual(await web.locator('.chat-row__title').allTextContents(), ['Pinned roadmap', 'Fix the login form', 'Tidy the CSS']);
    await page.getByRole('button', { name: /^Tidy the CSS/ }).first().click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'session_messages' && c[1].id === 's-css'));
    const state = (st) => ({ sessionId: 's-css', agentSessionId: 'ag', state: st, lastError: null, streamingMessageId: st === 'streaming' ? 'w1' : null, backend: 'mock_acp', modelId: null, projectPath: null, title: 'Tidy the CSS' });
    await emit(page, 'session://state', state('streaming'));
    await emit(page, 'session://stream', { sessionId: 's-css', messageId: 'w1', text: 'Tidied.', done: false, kind: 'assistant' });
    await page.evaluate(() => (window.__touched = { 's-css': new Date().toISOString() }));
    await emit(page, 'session://stream', { sessionId: 's-css', messageId: 'w1', text: '', done: true, kind: 'assistant' });
    await emit(page, 'session://state', state('ready'));
    await page.waitForFunction(() => [...document.querySelectorAll('.chat-row__title')].map((e) => e.textContent).slice(0, 3).join('|') === 'Pinned roadmap|Tidy the CSS|Fix the login form');
    const row = web.getByRole('listitem').filter({ hasText: 'Tidy the CSS' });
    assert.ok(!(await row.textContent()).includes('2d'), 'the time is renewed');
    await context.close();
  });

  await check('axe-core finds no serious or critical fault in the chat, dark and light: code, permission bar, context ring, schema chip', async () => {
    const axe = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    const messages = [
      { id: 'u1', role: 'user', content: 'Show the validator', thought: null, createdAt: '2026-01-01T10:00:00Z', isError: false, attachments: [] },
      {
        id: 'a1', role: 'assistant', thought: 'Look at the form.', createdAt: '2026-01-01T10:00:05Z', isError: false, attachments: [],
        content: '## Validator\n\nThe **check** runs `valid()` first.\n\n```ts\n// true for a plausible address\nexport function valid(email: string): boolean {\n  const at = email.indexOf("@");\n  return at > 0 && email.length < 255 && /\\./.test(email);\n}\nconst n = 42;\n```\n\n- one\n- two\n\n> a quote with a [link](https://example.com)\n',
      },
    ];
    const table = { ...hostTable, session_set_json_schema: null, session_messages: `fn:((a) => (a.id === 's-login' ? ${JSON.stringify(messages)} : []))` };
    for (const scheme of ['dark', 'light']) {
      const { page, context } = await openHost({ table, colorScheme: scheme, prefs: { 'pelmor-gui.theme': scheme } });
      await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
      await page.getByRole('heading', { name: 'Validator' }).waitFor();
      await page.locator('.hljs-keyword').first().waitFor();
      await emit(page, 'session://usage', { sessionId: 's-login', totalTokens: 12_400, contextWindow: 200_000, percentage: 6, source: 'context_usage' });
      await page.getByRole('button', { name: 'Structured output (JSON Schema)' }).click();
      await page.getByRole('textbox', { name: 'Structured output (JSON Schema)' }).fill('{"type":"object"}');
      await page.getByRole('button', { name: 'Apply schema' }).click();
      await page.getByRole('button', { name: 'Schema on' }).waitFor();
      await page.getByTestId('schema-dialog').waitFor({ state: 'detached' });
      await emit(page, 'session://permission', { rpcId: 1, sessionId: 's-login', toolCallId: 't1', toolName: 'bash', title: 'Run command', preview: 'npm test', scopeKey: 'bash:npm', options: [{ optionId: 'ok', kind: 'allow_once', name: 'Allow' }, { optionId: 'no', kind: 'reject_once', name: 'Reject' }] });
      await page.getByRole('alertdialog', { name: /Permission/ }).waitFor();
      await page.waitForTimeout(300);
      await shot(page, `chat-axe-${scheme}-1280`);
      // Through the driver: the page's policy allows no inline script.
      await page.evaluate(axe);
      const found = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} ${n.any?.[0]?.message ?? ''}`).slice(0, 6).join(' | ')}`);
      });
      assert.deepEqual(found, [], `${scheme}:\n${found.join('\n')}`);
      await context.close();
    }
  });

  await check('at the minimum window width (900 px) the status pills are whole beside a long title, and the process-limit toast leaves the banner headline readable', async () => {
    const long = 'Fix the login form and the signup form validation messages';
    const table = { ...hostTable, sessions_list: hostTable.sessions_list.map((c) => (c.id === 's-login' ? { ...c, title: long } : c)) };
    const { page, context } = await openHost({ table, viewport: { width: 900, height: 700 } });
    await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'session_messages'));
    const view = { sessionId: 's-login', agentSessionId: 'ag', state: 'disconnected', lastError: { code: 'PROCESS_LIMIT', message: 'too many agent processes' }, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: long };
    await emit(page, 'session://state', view);
    await emit(page, 'session://process_limit', { sessionId: 's-login', maxConcurrentAgents: 3, code: 'PROCESS_LIMIT', message: 'too many agent processes' });
    const pill = page.getByTestId('connection-label');
    await pill.filter({ hasText: 'Disconnected' }).waitFor();
    const clipped = await pill.evaluate((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().width < 40);
    assert.equal(clipped, false, 'the pill shows its whole text');
    const pillBox = await pill.boundingBox();
    const next = await page.getByRole('banner').or(page.locator('.titlebar')).first().getByRole('button').last().boundingBox();
    assert.ok(pillBox.x + pillBox.width <= next.x, 'the pill stays clear of the title bar buttons');
    const banner = page.getByRole('alert', { name: 'Agent error' });
    const headline = banner.getByText('Agent process limit reached', { exact: true });
    await headline.waitFor();
    const toast = page.locator('.toast').filter({ hasText: 'Agent process limit reached' });
    await toast.waitFor();
    const [a, b] = [await headline.boundingBox(), await toast.boundingBox()];
    const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    assert.equal(overlap, false, 'the toast does not cover the headline');
    await shot(page, 'chat-process-limit-dark-900');
    await context.close();
  });

  await check('messages show their time on the actions row, absolute or relative as Appearance says, and none when it is off', async () => {
    const recent = new Date(Date.now() - 5 * 60_000).toISOString();
    const messages = [
      { id: 'u1', role: 'user', content: 'Old question', thought: null, createdAt: '2026-01-02T09:05:00Z', isError: false, attachments: [] },
      { id: 'a1', role: 'assistant', content: 'A fresh answer', thought: null, createdAt: recent, isError: false, attachments: [] },
    ];
    const table = { ...hostTable, session_messages: `fn:((a) => (a.id === 's-login' ? ${JSON.stringify(messages)} : []))` };
    for (const [prefs, prompt, reply] of [
      [{}, /^Jan 2, 09:05$/, /^\d\d:\d\d$/],
      [{ 'pelmor.messageTimeFormat': 'relative' }, /^Jan 2, 09:05$/, /^5 min ago$/],
      [{ 'pelmor.messageTimestamps': '0' }, null, null],
    ]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark', locale: 'en-US', timezoneId: 'UTC' });
      await context.addInitScript(installHost, serialise(table));
      await context.addInitScript((p) => Object.entries(p).forEach(([k, v]) => localStorage.setItem(k, v)), prefs);
      const page = await context.newPage();
      await page.goto(server.origin + '/');
      await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
      await page.getByText('A fresh answer').waitFor();
      const times = await page.getByRole('log', { name: 'Conversation' }).locator('time').allTextContents();
      if (!prompt) assert.deepEqual(times, []);
      else {
        assert.equal(times.length, 2, times.join(','));
        assert.match(times[0], prompt);
        assert.match(times[1], reply);
      }
      await context.close();
    }
  });

  await check('the slash panel: upload and schema first, find, extensions, clear draft, and the prompt history panel with its two tabs', async () => {
    const messages = [
      { id: 'u1', role: 'user', content: 'First prompt here', thought: null, createdAt: '2026-01-02T09:05:00Z', isError: false, attachments: [] },
      { id: 'a1', role: 'assistant', content: 'One', thought: null, createdAt: '2026-01-02T09:06:00Z', isError: false, attachments: [] },
      { id: 'u2', role: 'user', content: 'Second prompt here', thought: null, createdAt: '2026-01-02T09:07:00Z', isError: false, attachments: [] },
      { id: 'a2', role: 'assistant', content: 'Two', thought: null, createdAt: '2026-01-02T09:08:00Z', isError: false, attachments: [] },
    ];
    const table = { ...hostTable, session_set_json_schema: null, session_messages: `fn:((a) => (a.id === 's-login' ? ${JSON.stringify(messages)} : []))` };
    const recent = JSON.stringify([{ text: 'A prompt from another chat', sessionId: 's-css', at: '2026-01-01T00:00:00Z' }]);
    const { page, context } = await openHost({ table, prefs: { 'pelmor.recentPromptHistory': recent } });
    await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
    await page.getByText('Second prompt here').waitFor();
    const box = page.getByRole('combobox', { name: 'Message' });
    const slash = async (name) => {
      await box.fill('');
      // A whole reserved word closes the panel; its start finds it.
      await box.pressSequentially(`/${name.slice(0, -1)}`);
      await page.getByRole('listbox', { name: /./ }).getByRole('option', { name: new RegExp(`^/${name}\\b`) }).first().click();
    };
    await box.fill('');
    await box.press('/');
    const names = await page.locator('.slash-panel__name').allTextContents();
    assert.deepEqual(names.slice(0, 2), ['/upload', '/schema']);
    for (const n of ['/find', '/history', '/extensions', '/clear']) assert.ok(names.includes(n), `${n} in ${names}`);
    await box.press('Escape');
    await slash('find');
    await page.getByRole('searchbox', { name: 'Find in conversation…' }).waitFor();
    await page.keyboard.press('Escape');
    await slash('schema');
    await page.getByTestId('schema-dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('schema-dialog').waitFor({ state: 'detached' });
    // Clear draft: a short draft goes at once.
    await box.fill('keep? no');
    await box.press('End');
    await box.pressSequentially(' /clea');
    await page.getByRole('option', { name: /^\/clear/ }).click();
    assert.equal(await box.inputValue(), '');
    // The prompt history: this chat newest first, moving puts the prompt into the draft.
    await slash('history');
    const panel = page.getByRole('dialog', { name: 'Prompt history' });
    await panel.waitFor();
    assert.equal(await panel.getByRole('tab', { name: 'This chat' }).getAttribute('aria-selected'), 'true');
    assert.deepEqual(await panel.getByRole('option').allTextContents(), ['Second prompt here', 'First prompt here']);
    await page.keyboard.press('ArrowDown');
    assert.equal(await box.inputValue(), 'First prompt here');
    await panel.getByRole('tab', { name: 'Recent (all chats)' }).click();
    await panel.getByRole('option', { name: /A prompt from another chat/ }).waitFor();
    await panel.getByRole('searchbox', { name: 'Filter prompts…' }).fill('nothing like it');
    await panel.getByText('No matching recent prompts').waitFor();
    await panel.getByRole('button', { name: 'Clear filter' }).click();
    await shot(page, 'chat-prompt-history-dark-1280');
    await page.keyboard.press('Enter');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await box.inputValue(), 'A prompt from another chat');
    // Extensions leads out of the chat.
    await slash('extensions');
    await page.waitForFunction(() => location.hash.startsWith('#/plugins'));
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('the chat menu\'s conversation submenu: rewind list, collapse all activity, the transcript filter', async () => {
    const messages = [
      { id: 'u1', role: 'user', content: 'First prompt here', thought: null, createdAt: '2026-01-02T09:05:00Z', isError: false, attachments: [] },
      { id: 'tool-1', role: 'tool', content: 'tool_step|completed|read|Read src/a.ts\nfound', thought: null, createdAt: '2026-01-02T09:05:30Z', isError: false, attachments: [], marker: 'tool_step' },
      { id: 'a1', role: 'assistant', content: 'One', thought: 'Look first.', createdAt: '2026-01-02T09:06:00Z', isError: false, attachments: [] },
      { id: 'u2', role: 'user', content: 'Second prompt here', thought: null, createdAt: '2026-01-02T09:07:00Z', isError: false, attachments: [] },
      { id: 'a2', role: 'assistant', content: 'Two', thought: null, createdAt: '2026-01-02T09:08:00Z', isError: false, attachments: [] },
    ];
    const table = { ...hostTable, session_messages: `fn:((a) => (a.id === 's-login' ? ${JSON.stringify(messages)} : []))` };
    const { page, context } = await openHost({ table });
    const conversation = async () => {
      await page.getByText('Fix the login form').first().hover();
      await page.getByRole('button', { name: 'Menu for Fix the login form' }).click();
      await page.getByRole('menu', { name: 'Menu for Fix the login form' }).getByRole('menuitem', { name: 'Conversation' }).click();
      return page.getByRole('menu', { name: 'Conversation' });
    };
    await page.getByRole('button', { name: /^Fix the login form/ }).first().click();
    await page.getByText('Second prompt here').waitFor();
    // Open the work phase, then fold everything from the menu.
    const phase = page.getByRole('button', { name: /^Worked/ });
    if ((await phase.getAttribute('aria-expanded')) === 'false') await phase.click();
    assert.equal(await phase.getAttribute('aria-expanded'), 'true');
    await (await conversation()).getByRole('menuitem', { name: 'Collapse all activity' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('button')].find((b) => /^Worked/.test(b.textContent))?.getAttribute('aria-expanded') === 'false');
    // The filter toggle writes the preference the transcript follows.
    await (await conversation()).getByRole('menuitem', { name: 'Show all activity' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmor.transcriptFilter')), 'all');
    await (await conversation()).getByRole('menuitem', { name: 'Show conversation only' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmor.transcriptFilter')), 'conversation');
    // Rewind: the points of the chat, the last one disabled, a choice leads to the confirmation.
    await (await conversation()).getByRole('menuitem', { name: 'Rewind…' }).click();
    const list = page.getByRole('dialog', { name: 'Rewind conversation' });
    await list.getByRole('button', { name: '#1 First prompt here' }).waitFor();
    assert.equal(await list.getByRole('button', { name: '#2 Second prompt here' }).isDisabled(), true);
    await list.getByRole('button', { name: '#1 First prompt here' }).click();
    await page.getByTestId('rewind-dialog').getByRole('checkbox', { name: 'Also restore workspace files to this point' }).waitFor();
    await shot(page, 'chat-rewind-confirm-dark-1280');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('the model menu: its model list is searched, reasoning and the context window are rows of their own, Escape walks back', async () => {
    const models = [
      { id: 'pelmor-2.1', label: 'Pelmor 2.1', source: 'official', contextWindow: 256000 },
      { id: 'pelmor-2.1-fast', label: 'Pelmor 2.1 Fast', source: 'official', contextWindow: 128000 },
      { id: 'pelmor-2.1-pro', label: 'Pelmor 2.1 Pro', source: 'official', contextWindow: 400000 },
      { id: 'deepseek-chat', label: 'DeepSeek Chat', source: 'custom', contextWindow: 64000 },
    ];
    const { page, context } = await openHost({ table: { ...hostTable, models_list_available: { models }, composer_prefs_set: null, composer_prefs_resolve: { modelId: 'pelmor-2.1', effort: 'high', permissionPolicy: 'ask' } } });
    const opener = page.getByRole('button', { name: 'Model: Pelmor 2.1 High' });
    await opener.click();
    const menu = page.getByRole('dialog', { name: 'Model' });
    await menu.getByRole('button', { name: /^Context window/ }).waitFor();
    assert.match(await menu.getByRole('button', { name: /^Context window/ }).textContent(), /256,000 tokens/);
    await menu.getByRole('button', { name: /^Model/ }).click();
    const search = menu.getByRole('searchbox', { name: 'Search models…' });
    assert.equal(await search.evaluate((e) => e === document.activeElement), true, 'the search box takes the focus');
    await search.fill('pro');
    assert.deepEqual(await menu.locator('[aria-pressed]').allTextContents(), ['Pelmor 2.1 Pro']);
    await search.fill('deep');
    await menu.getByRole('group', { name: 'Custom provider' }).getByText('via custom provider').waitFor();
    await search.fill('zzz');
    await menu.getByText('No models match').waitFor();
    await search.fill('fast');
    await shot(page, 'chat-model-menu-search-dark-1280');
    await search.press('Enter');
    await page.getByRole('button', { name: 'Model: Pelmor 2.1 Fast High' }).waitFor();
    assert.deepEqual((await calls(page, 'composer_prefs_set')).at(-1)?.modelId, 'pelmor-2.1-fast');
    // Reasoning, then the window of the chosen model; Escape goes back a page, then closes.
    await page.getByRole('button', { name: 'Model: Pelmor 2.1 Fast High' }).click();
    await menu.getByRole('button', { name: /^Reasoning/ }).click();
    await menu.getByRole('button', { name: 'Low', exact: true }).click();
    await menu.getByRole('button', { name: /^Context window/ }).click();
    await menu.getByText('Provided by Pelmor CLI').waitFor();
    await menu.getByText('128,000 tokens').waitFor();
    await shot(page, 'chat-model-menu-context-dark-1280');
    await page.keyboard.press('Escape');
    await menu.getByRole('button', { name: /^Reasoning/ }).waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    const back = page.getByRole('button', { name: 'Model: Pelmor 2.1 Fast Low' });
    assert.equal(await back.evaluate((e) => e === document.activeElement), true, 'the focus returns to the button');
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('the model menu: on a custom route the model button names the provider model in use, and an official pick names the official one again', async () => {
    const models = [{ id: 'pelmor-2.1', label: 'Pelmor 2.1', source: 'official', contextWindow: 256000 }];
    const deepseek = { id: 'deepseek', name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1', model: 'deepseek-v4-flash', hasApiKey: true, apiBackend: 'chat_completions', isDefault: true,
      models: [{ id: 'deepseek-v4-flash', name: 'DeepSeek V4 Flash' }, { id: 'deepseek-v4-pro', name: 'DeepSeek V4 Pro' }], efforts: [], baseUrlFullPath: false };
    const routes = (source) => ({ providers: [deepseek], defaultModel: source === 'custom' ? 'deepseek' : 'pelmor-2.1', activeSource: source, activeProviderId: source === 'custom' ? 'deepseek' : null, configPath: '', agentHome: '' });
    const table = { ...hostTable, models_list_available: { models }, composer_prefs_set: null, composer_prefs_resolve: { modelId: 'pelmor-2.1', effort: 'high', permissionPolicy: 'ask' },
      providers_list: routes('custom'), providers_activate: routes('official'), providers_upsert: routes('custom') };
    const { page, context } = await openHost({ table });
    const opener = page.getByRole('button', { name: 'Model: DeepSeek V4 Flash High' });
    await opener.waitFor();
    assert.equal(await opener.locator('.model-menu__value').textContent(), 'DeepSeek V4 Flash');
    await opener.click();
    const menu = page.getByRole('dialog', { name: 'Model' });
    // The custom route's context window is the provider's own: typed, saved with Enter, in
    // the provider's table with its other fields as they are.
    await menu.getByRole('button', { name: /^Context window\s*—/ }).click();
    const tokens = menu.getByRole('spinbutton', { name: 'Custom (tokens)' });
    assert.equal(await tokens.evaluate((e) => e === document.activeElement), true, 'the box takes the focus');
    assert.equal(await menu.getByRole('button', { name: 'Save' }).isDisabled(), true, 'nothing to save yet');
    await tokens.fill('20000');
    await shot(page, 'chat-model-menu-custom-window-dark-1280');
    await tokens.press('Enter');
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === 'providers_list').length >= 2, null, { timeout: 10000 });
    const upserts = await calls(page, 'providers_upsert');
    assert.equal(upserts.length, 1);
    assert.deepEqual({ id: upserts[0].id, model: upserts[0].model, contextWindow: upserts[0].contextWindow, baseUrl: upserts[0].baseUrl },
      { id: 'deepseek', model: 'deepseek-v4-flash', contextWindow: 20000, baseUrl: 'https://api.deepseek.com/v1' });
    await page.keyboard.press('Escape');
    await menu.getByRole('button', { name: /^Model\s*DeepSeek V4 Flash/ }).click();
    await menu.getByRole('button', { name: 'Pelmor 2.1', exact: true }).click();
    await page.getByRole('button', { name: 'Model: Pelmor 2.1 High' }).waitFor();
    assert.deepEqual(await calls(page, 'providers_activate'), [{ source: 'official' }]);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  await check('the draft shows its character and word count by default, and not once the preference is off', async () => {
    for (const [prefs, shown] of [[{}, true], [{ 'pelmor.composerDraftStats': '0' }, false]]) {
      const { page, context } = await openHost({ prefs });
      const box = page.getByRole('combobox', { name: 'Message', exact: true });
      assert.equal(await page.getByTestId('draft-stats').count(), 0, 'nothing while the draft is empty');
      await box.fill('Fix the 登录 form');
      if (shown) {
        await page.getByText('15 characters · 4 words', { exact: true }).waitFor();
        await shot(page, 'chat-draft-stats-dark-1280');
      } else {
        await page.waitForTimeout(200);
        assert.equal(await page.getByTestId('draft-stats').count(), 0);
      }
      await context.close();
    }
  });

  await check('"Stop all busy sessions" from the palette asks first, unless "Skip confirm when stopping all" is on', async () => {
    for (const [prefs, asks] of [[{}, true], [{ 'pelmor.stopAllSkipConfirm': '1' }, false]]) {
      const { page, context } = await openHost({ prefs });
      const busy = (id) => ({ sessionId: id, agentSessionId: `ag-${id}`, state: 'streaming', lastError: null, streamingMessageId: null, backend: 'mock_acp', modelId: null, projectPath: null, title: id });
      await emit(page, 'session://runtime', busy('s-one'));
      await emit(page, 'session://runtime', busy('s-two'));
      await page.keyboard.press('Control+k');
      const palette = page.getByTestId('search-palette');
      await palette.waitFor();
      await page.keyboard.type('Stop all busy');
      await palette.getByText('Stop all busy sessions').first().click();
      if (asks) {
        const dialog = page.getByRole('dialog', { name: 'Stop all busy sessions?' });
        await dialog.getByText('Stop 2 running session(s)? In-flight turns will be cancelled.').waitFor();
        assert.equal(await page.evaluate(() => window.__fake.count('session_stop')), 0, 'nothing stopped before the answer');
        await dialog.getByRole('button', { name: 'Stop all' }).click();
      }
      await page.waitForFunction(() => window.__fake.count('session_stop') === 2);
      assert.deepEqual((await calls(page, 'session_stop')).map((a) => a.sessionId).sort(), ['s-one', 's-two']);
      await context.close();
    }
  });

  await check('"Replace brand logo" shows the share-card logo in place of the product mark, only while it is on', async () => {
    const logo = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    for (const [on, shown] of [['1', 2], ['0', 0]]) {
      const { page, context } = await openHost({ prefs: { 'pelmor.exportLogoDataUrl': logo, 'pelmor.replaceProviderBrandLogo': on } });
      await page.getByText('Start chatting').waitFor();
      await page.waitForTimeout(100);
      assert.equal(await page.getByTestId('own-logo').count(), shown, `switch ${on}`);
      if (shown) await shot(page, 'chat-own-logo-dark-1280');
      await context.close();
    }
  });
}
