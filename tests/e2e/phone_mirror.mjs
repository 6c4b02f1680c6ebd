#!/usr/bin/env node
// A phone on the real mirror. The real program runs its desktop window (WebKitGTK under Xvfb,
// driven by WebKitWebDriver); the desktop adds a project, allows phone writes and starts the
// mirror with its own commands. A phone-sized headless Chromium then opens the mirror's
// address and drives chats by roles and visible text:
//   mock  a new chat with the built-in mock agent, the streamed answer, the chat opened again
//         from the list in the other theme;
//   peer  the SDK agent peer standing in for the agent tool: its permission request and its
//         question answered on the phone;
//   both  the desktop and the phone on one chat, prompts sent from each side: both show the
//         same messages, in the same order and of the same kinds;
//   cuts  a loopback proxy between phone and mirror drops the phone's connection 100 times at
//         random points of streamed replies; the phone reconnects by itself and, without a
//         reload, shows exactly the messages the store holds.
// Usage: phone_mirror.mjs <path to pelmor-gui> [--shots <dir>] [--only mock|peer|both|cuts] [--seed N]
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Harness, appHome, passStartupGate, until } from './desktop_harness.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const require = createRequire(path.join(root, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const arg = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : null;
};
const shots = arg('--shots') ? path.resolve(arg('--shots')) : null;
const only = arg('--only');
if (shots) fs.mkdirSync(shots, { recursive: true });

// A small seeded generator: a failing run of the cuts can be repeated with its seed.
let seed = Number(arg('--seed') ?? Date.now() % 100000);
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

const phoneViewport = { width: 390, height: 844 };
const totalCuts = Number(arg('--cuts') ?? 100);
// The phone reaches the mirror over loopback; no public tunnel is started.
const localOnly = { DOVU_MIRROR_NO_TUNNEL: '1' };

// A command of the desktop page, as its own code calls it.
async function invoke(driver, name, args) {
  const answer = await driver.run(
    `const [name, args, done] = arguments;
     window.__PELMOR_SHELL__.invoke(name, args).then((value) => done({ value }), (e) => done({ error: String(e?.message ?? e) }));`,
    [name, args],
  );
  if (answer.error !== undefined) throw new Error(`${name}: ${answer.error}`);
  return answer.value;
}

// The desktop side: a trusted project, phone writes allowed, the mirror started. Answers the
// mirror's status.
async function desktopWithMirror(harness, env, settings, folder) {
  fs.mkdirSync(folder, { recursive: true });
  const driver = await harness.launch(env, `p${process.pid}${path.basename(folder)}`, [], { setupWizardCompleted: true, locale: 'en', ...settings });
  await passStartupGate(driver);
  await invoke(driver, 'project_add', { path: folder, trust: true });
  await invoke(driver, 'mirror_set_read_only', { readOnly: false });
  const status = await invoke(driver, 'mirror_start', {});
  assert.equal(status.phase, 'local', JSON.stringify(status));
  assert.equal(status.readOnly, false);
  return { driver, status };
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A phone page that records script errors and policy violations.
async function openPhone(browser, url, colorScheme = 'dark') {
  const context = await browser.newContext({ viewport: phoneViewport, colorScheme, locale: 'en-US', hasTouch: true });
  const page = await context.newPage();
  page.problems = [];
  page.log = [];
  page.on('console', (m) => page.log.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /CSP|Content Security Policy/.test(m.text())) page.problems.push(m.text());
  });
  await page.goto(url);
  openPages.push(page);
  try {
    await page.getByTestId('app-shell').waitFor();
    assert.equal(await page.getByTestId('app-shell').getAttribute('data-phone'), '1');
    await linked(page);
  } catch (error) {
    await page.screenshot({ path: path.join(shots ?? '/tmp', 'phone-mirror-unlinked.png') }).catch(() => {});
    throw new Error(`${error.message}\n     the phone's console:\n     ${page.log.slice(-15).join('\n     ')}`);
  }
  return { page, context };
}

// On a phone the link's pill shows only while the link is down.
const linked = (page, timeout = 20000) =>
  page.waitForFunction(() => {
    const pill = document.querySelector('[data-testid=mirror-link]');
    return !pill || pill.getAttribute('data-phase') === 'connected';
  }, null, { timeout });

async function shot(page, name) {
  if (!shots) return;
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// From the chat list in the phone's drawer, a new conversation in the project.
async function newChatOnPhone(page, project) {
  await page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
  await page.getByTestId('sidebar').waitFor();
  await page.getByText(project, { exact: true }).first().waitFor();
  await page.getByRole('button', { name: `New conversation · ${project}` }).click();
  await page.getByRole('combobox', { name: 'Message', exact: true }).waitFor();
}

async function sendOnPhone(page, prompt) {
  const box = page.getByRole('combobox', { name: 'Message', exact: true });
  await box.fill(prompt);
  await box.press('Enter');
}

// The shown transcript: role and text of every row, in order.
const shownRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('article.row')].map((a) => ({
      role: a.classList.contains('row--user') ? 'user' : 'assistant',
      // textContent: rows far from the view are not laid out, and innerText skips them.
      text: a.textContent,
      busy: a.getAttribute('aria-busy') === 'true',
    })),
  );

const storedMessages = (env, id) => JSON.parse(fs.readFileSync(path.join(appHome(env), 'sessions', id, 'messages.json'), 'utf8'));

async function mockScenario(harness, browser) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock', ...localOnly });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'demo-app');
  const { driver, status } = await desktopWithMirror(harness, env, {}, folder);
  const url = `http://127.0.0.1:${status.localPort}/t/${status.token}/`;

  const { page, context } = await openPhone(browser, url, 'dark');
  await shot(page, 'phone-mirror-start-dark');
  await newChatOnPhone(page, 'demo-app');
  await shot(page, 'phone-mirror-new-chat-dark');
  // The mock agent echoes the prompt: a longer one streams for a couple of seconds.
  const prompt = `Say hello, then repeat this: ${Array.from({ length: 40 }, (_, i) => `word${i}`).join(' ')}`;
  await sendOnPhone(page, prompt);
  // The answer arrives in pieces while the turn runs, then the turn ends.
  await page.locator('article.row--assistant[aria-busy="true"]').waitFor({ timeout: 30000 });
  await page.getByText('Mock ACP reply: I received «Say hello', { exact: false }).waitFor({ timeout: 30000 });
  await page.getByText('Ready for PR3 swap.', { exact: false }).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 30000 });
  await shot(page, 'phone-mirror-answer-dark');
  assert.deepEqual(page.problems, []);

  // The desktop's list holds the chat the phone made.
  const sessions = await invoke(driver, 'sessions_list', {});
  assert.equal(sessions.length, 1);
  const stored = storedMessages(env, sessions[0].id);
  assert.deepEqual(stored.map((m) => m.role), ['user', 'assistant']);

  // A second phone, in the light theme, opens the chat from the list.
  const light = await openPhone(browser, url, 'light');
  await light.page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
  await light.page.getByTestId('sidebar').waitFor();
  await shot(light.page, 'phone-mirror-list-light');
  await light.page.locator('.chat-row').first().click();
  await light.page.getByText('Mock ACP reply: I received «Say hello', { exact: false }).waitFor({ timeout: 20000 });
  await shot(light.page, 'phone-mirror-answer-light');
  assert.deepEqual(light.page.problems, []);
  await light.context.close();
  await context.close();
  console.log('ok   mock agent on the phone: a new chat from the list, prompt sent, answer streamed; opened again in the light theme');
}

async function peerScenario(harness, browser) {
  const { bin, launcher } = harness.peerLauncher();
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}`, ...localOnly });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'peer-app');
  const { status } = await desktopWithMirror(harness, env, { manualCliPath: launcher }, folder);
  const url = `http://127.0.0.1:${status.localPort}/t/${status.token}/`;

  const { page, context } = await openPhone(browser, url, 'dark');
  await newChatOnPhone(page, 'peer-app');
  await sendOnPhone(page, 'Edit a.txt');
  await page.getByTestId('permission-bar').waitFor({ timeout: 60000 });
  await shot(page, 'phone-mirror-peer-permission-dark');
  await page.getByRole('button', { name: 'Allow once' }).click();
  await page.getByTestId('permission-bar').waitFor({ state: 'detached', timeout: 15000 });
  const question = page.getByTestId('question-dialog');
  await question.waitFor({ timeout: 30000 });
  await shot(page, 'phone-mirror-peer-question-dark');
  await question.getByRole('button', { name: 'yes', exact: true }).click();
  await page.getByText('Finished allow-once', { exact: false }).waitFor({ timeout: 30000 });
  await shot(page, 'phone-mirror-peer-done-dark');
  assert.deepEqual(page.problems, []);
  await context.close();
  console.log('ok   SDK agent on the phone: permission answered from the phone, question answered, turn finished');
}

// The desktop page's composer, as a person types into it.
async function sendOnDesktop(driver, prompt) {
  await driver.sync(
    `const e = document.querySelector('textarea[aria-label="Message"]');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(e, arguments[0]);
     e.dispatchEvent(new Event('input', { bubbles: true }));
     e.focus();
     return true;`,
    [prompt],
  );
  await driver.sync(
    `document.querySelector('textarea[aria-label="Message"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
  );
}

// What a reader sees of each row: who speaks, whether part of it is drawn as an earlier
// fragment, and its words.
const rowsScript = `return [...document.querySelectorAll('article.row')].map((a) => ({
  role: a.classList.contains('row--user') ? 'user' : a.classList.contains('row--assistant') ? 'assistant' : 'other',
  fragments: a.querySelectorAll('.lead-fragment, .thought').length,
  busy: a.getAttribute('aria-busy') === 'true',
  text: a.textContent.replace(/\\s+/g, ' ').trim(),
}));`;
const desktopRows = (driver) => driver.sync(rowsScript);
const phoneRows = (page) => page.evaluate(new Function(rowsScript));
// The rows of a transcript, as compared: the words of a prompt, or the prompt a reply echoes.
const shape = (rows) => rows.map((r) => `${r.role}${r.fragments ? '+fragment' : ''}: ${(r.text.match(/(?:I received «)?(Prompt \w+)/) ?? [, r.text.slice(0, 30)])[1]}`);

async function bothScenario(harness, browser) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock', ...localOnly });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'both-app');
  const { driver, status } = await desktopWithMirror(harness, env, {}, folder);
  const url = `http://127.0.0.1:${status.localPort}/t/${status.token}/`;
  // The project added by command shows after the page is loaded again.
  await driver.sync(`location.reload(); return true;`);
  await passStartupGate(driver);
  const clickOnDesktop = (name) =>
    driver.sync(
      `const b = [...document.querySelectorAll('button')].find((e) => (e.getAttribute('aria-label') || e.textContent || '').trim() === arguments[0] && !e.disabled);
       if (!b) return false; b.click(); return true;`,
      [name],
    );
  await until('a new conversation on the desktop', () => clickOnDesktop('New conversation · both-app'), 20000);
  const desktopIdle = () => driver.sync(`return !!document.querySelector('textarea[aria-label="Message"]') && ![...document.querySelectorAll('article.row')].some((a) => a.getAttribute('aria-busy') === 'true') && [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Send' || b.getAttribute('aria-label') === 'Send');`);
  await until('the desktop composer', desktopIdle, 20000);
  await sendOnDesktop(driver, 'Prompt D1 from the desktop');
  await until('the first answer on the desktop', async () => (await desktopRows(driver)).some((r) => r.text.includes('I received «Prompt D1')), 30000);
  await until('the desktop idle', desktopIdle, 30000);

  // The phone opens the chat from its list and sends a prompt of its own.
  const { page, context } = await openPhone(browser, url, 'dark');
  await page.getByRole('button', { name: 'Show sidebar', exact: true }).click();
  await page.getByTestId('sidebar').waitFor();
  await page.locator('.chat-row').first().click();
  await page.getByText('I received «Prompt D1', { exact: false }).waitFor({ timeout: 20000 });
  await sendOnPhone(page, 'Prompt P1 from the phone');
  await page.getByText('I received «Prompt P1', { exact: false }).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 30000 });

  // The desktop, still on the chat, sends again while the phone watches.
  await until('the desktop idle after the phone', desktopIdle, 30000);
  await sendOnDesktop(driver, 'Prompt D2 from the desktop');
  await page.getByText('I received «Prompt D2', { exact: false }).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 30000 });
  await until('the desktop idle after its second prompt', desktopIdle, 30000);

  const want = ['user: Prompt D1', 'assistant: Prompt D1', 'user: Prompt P1', 'assistant: Prompt P1', 'user: Prompt D2', 'assistant: Prompt D2'];
  let seen = {};
  await until('both windows showing the same six rows', async () => {
    seen = { desktop: shape(await desktopRows(driver)), phone: shape(await phoneRows(page)) };
    return JSON.stringify(seen.desktop) === JSON.stringify(want) && JSON.stringify(seen.phone) === JSON.stringify(want);
  }, 20000).catch(() => {});
  await shot(page, 'phone-mirror-both-dark');
  if (shots) await driver.screenshot(path.join(shots, 'phone-mirror-both-desktop.png'));
  assert.deepEqual(seen.phone, want, `the phone's rows (desktop: ${JSON.stringify(seen.desktop)})`);
  // Each row shows its stored words once, from their start.
  const stored = storedMessages(env, (await invoke(driver, 'sessions_list', {}))[0].id);
  const words = (text) => String(text).replace(/\s+/g, ' ').trim();
  for (const [name, rows] of [['phone', await phoneRows(page)], ['desktop', await desktopRows(driver)]])
    rows.forEach((r, i) => assert.ok(words(r.text).startsWith(words(stored[i].content)), `${name} row ${i}: ${JSON.stringify(r.text.slice(0, 60))}`));
  assert.deepEqual(seen.desktop, want, "the desktop's rows");
  assert.deepEqual(page.problems, []);
  await context.close();
  console.log('ok   one chat on the desktop and the phone: prompts from each side shown alike on both, in order and kind');
}

// A loopback TCP proxy whose every open connection can be cut at once.
async function cuttingProxy(targetPort) {
  const open = new Set();
  let accepted = 0;
  const server = net.createServer((client) => {
    accepted++;
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    open.add(pair);
    const end = () => {
      open.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cut() {
      const n = open.size;
      for (const { client, upstream } of [...open]) {
        client.resetAndDestroy?.() ?? client.destroy();
        upstream.destroy();
      }
      open.clear();
      return n;
    },
    accepted: () => accepted,
    // Open connections would keep the server from closing.
    close() {
      this.cut();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

async function cutsScenario(harness, browser) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock', ...localOnly });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'cut-app');
  const { driver, status } = await desktopWithMirror(harness, env, {}, folder);
  const proxy = await cuttingProxy(status.localPort);
  const startSeed = seed;
  try {
    const { page, context } = await openPhone(browser, `http://127.0.0.1:${proxy.port}/t/${status.token}/`, 'dark');
    await newChatOnPhone(page, 'cut-app');
    const sendButton = page.getByRole('button', { name: 'Send' });
    // Seven turns keep every row of the transcript on the page at once (longer chats are
    // drawn in a window around the scroll position), so each turn takes fifteen cuts.
    const turns = 7;
    let cuts = 0;
    const began = Date.now();
    for (let turn = 1; turn <= turns; turn++) {
      // A long prompt makes a long streamed answer (the mock agent echoes it back).
      const words = Array.from({ length: 600 }, (_, i) => `t${turn}w${i}`).join(' ');
      await linked(page, 30000);
      await sendButton.waitFor({ timeout: 30000 });
      await sendOnPhone(page, `Turn ${turn}: ${words}`);
      await page.locator('article.row--assistant[aria-busy="true"]').first().waitFor({ timeout: 30000 });
      const goal = Math.round((totalCuts * turn) / turns);
      while (cuts < goal) {
        await page.waitForTimeout(50 + Math.floor(random() * 450));
        // Only while the host still streams the answer.
        if ((await invoke(driver, 'session_get_state', {})).state !== 'streaming') break;
        const before = proxy.accepted();
        if (proxy.cut() === 0) continue;
        cuts++;
        // The phone comes back by itself.
        await until('the phone reconnecting', async () => proxy.accepted() > before, 30000);
      }
      // The turn ends on the phone without a reload.
      await sendButton.waitFor({ timeout: 90000 });
      console.log(`     turn ${turn}: ${cuts} cuts so far, ${((Date.now() - began) / 1000).toFixed(0)} s`);
    }
    assert.equal(cuts, totalCuts, 'every cut fell inside a streamed answer');
    const sessions = await invoke(driver, 'sessions_list', {});
    assert.equal(sessions.length, 1);
    const id = sessions[0].id;
    // The store settles behind the stream: the last answer is written shortly after its end.
    await until('every answer stored', async () => storedMessages(env, id).length === turns * 2, 20000);
    const stored = storedMessages(env, id);
    const norm = (text) => String(text).replace(/\s+/g, ' ').trim();
    await until('the phone showing every stored message', async () => (await shownRows(page)).length === stored.length, 20000).catch(() => {});
    const shown = await shownRows(page);
    const problems = [];
    if (shown.length !== stored.length) problems.push(`the phone shows ${shown.length} rows, the store holds ${stored.length}`);
    for (let i = 0; i < Math.min(shown.length, stored.length); i++) {
      const [a, b] = [shown[i], stored[i]];
      if (a.role !== b.role) problems.push(`row ${i}: ${a.role} shown, ${b.role} stored`);
      else if (!norm(a.text).includes(norm(b.content))) {
        const [x, y] = [norm(a.text), norm(b.content)];
        let at = 0;
        while (at < y.length && x[at] === y[at]) at++;
        problems.push(`row ${i}: shown (${x.length}) and stored (${y.length}) part at ${at}: shown ${JSON.stringify(x.slice(Math.max(0, at - 30), at + 50))}, stored ${JSON.stringify(y.slice(Math.max(0, at - 30), at + 50))}`);
      }
      if (a.busy) problems.push(`row ${i} still streaming`);
    }
    for (let turn = 1; turn <= turns; turn++) {
      const answers = shown.filter((r) => r.role === 'assistant' && r.text.includes(`I received «Turn ${turn}:`)).length;
      if (answers !== 1) problems.push(`the answer to turn ${turn} is shown ${answers} times`);
    }
    await shot(page, 'phone-mirror-after-cuts-dark');
    if (problems.length) problems.push(`shown rows: ${shown.map((r) => `${r.role[0]}:${norm(r.text).slice(0, 24)}`).join(' | ')}`);
    assert.ok(problems.length === 0, `seed ${startSeed}:\n       ${problems.join('\n       ')}`);
    assert.deepEqual(page.problems, []);
    console.log(`ok   ${totalCuts} cuts over ${turns} streamed answers (seed ${startSeed}, ${proxy.accepted()} connections): the phone shows every stored message once`);
    await context.close();
  } finally {
    await proxy.close();
  }
}

// Pages still open when a scenario fails are photographed for the failure report.
const openPages = [];
let failed = 0;
for (const [name, run] of [['mock', mockScenario], ['peer', peerScenario], ['both', bothScenario], ['cuts', cutsScenario]]) {
  if (only && only !== name) continue;
  const harness = new Harness(program);
  const browser = await launchBrowser();
  try {
    await run(harness, browser);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${String(error?.stack ?? error).split('\n').slice(0, 8).join('\n     ')}`);
    await harness.dump();
    for (const [i, page] of openPages.entries()) {
      await page.screenshot({ path: path.join(shots ?? '/tmp', `phone-mirror-failed-${name}-${i}.png`) }).catch(() => {});
      console.log(`--- phone ${i}\n${(page.log ?? []).slice(-10).join('\n')}`);
    }
  } finally {
    openPages.length = 0;
    await browser.close();
    harness.cleanup();
  }
}
process.exit(failed ? 1 : 0);
