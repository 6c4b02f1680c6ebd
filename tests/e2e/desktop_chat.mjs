#!/usr/bin/env node
// A person's first chat in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver), found by roles and visible text: add a project folder, trust it, start a
// new conversation, send a prompt to the built-in mock agent and watch the answer stream in,
// paste an image copied in another program, stop a turn mid-stream; then, against the SDK
// agent peer standing in for the agent tool, a permission request answered by clicking, the
// plan shown and a question answered; the agent process killed mid-turn, its error card, and
// a send that recovers; and the share card drawn by the real web view in both themes.
// Usage: desktop_chat.mjs <path to pelmor-gui> [--shots <dir>] [--only mock|card|peer|media]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, passStartupGate, until } from './desktop_harness.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const arg = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : null;
};
const shots = arg('--shots') ? path.resolve(arg('--shots')) : null;
const only = arg('--only');
const dragSource = arg('--drag-source');

// Drags the paths from a window of their own to a point on the screen and drops them there.
function dragFiles(env, [x, y], paths) {
  return new Promise((resolve, reject) => {
    const child = spawn(dragSource, [String(x), String(y), ...paths], { env: { ...env, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', () => resolve());
  });
}

// The middle of the first element matching the selector, in screen pixels.
const onScreen = (driver, selector) =>
  driver.sync(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];`,
    [selector],
  );
if (shots) fs.mkdirSync(shots, { recursive: true });

// Finds a control by role and accessible name the way assistive technology would, inside
// the open dialog when there is one, and clicks it.
const clickScript = `
  const [role, name, scope] = arguments;
  const within = scope === 'dialog' ? document.querySelector('dialog[open]') : document;
  if (!within) return false;
  const roleOf = (e) => e.getAttribute('role') || (e.tagName === 'BUTTON' ? 'button' : '');
  const nameOf = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim();
  const hit = [...within.querySelectorAll('button, [role]')].find((e) => roleOf(e) === role && nameOf(e) === name && !e.disabled);
  if (!hit) return false;
  hit.click();
  return true;`;
const click = (driver, role, name, scope = null) => driver.sync(clickScript, [role, name, scope]);
const text = (driver) => driver.sync('return document.body.innerText;');
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));

// React listens to its own input events; a value set from script needs the native setter.
const typeInto = (driver, selector, value) =>
  driver.sync(
    `const e = document.querySelector(arguments[0]);
     const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);
     e.dispatchEvent(new Event('input', { bubbles: true }));
     e.focus();
     return true;`,
    [selector, value],
  );
const pressEnter = (driver, selector) =>
  driver.sync(
    `const e = document.querySelector(arguments[0]);
     e.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
    [selector],
  );

async function addTrustedProject(driver, folder) {
  // "Add project" opens the native folder chooser, which WebDriver cannot operate: the folder
  // is added with the command its choice leads to, and the page is loaded again to show it.
  await driver.sync(
    `window.__addingProject = true;
     window.__PELMOR_SHELL__.invoke('project_add', { path: arguments[0], trust: false }).then(() => location.reload());
     return true;`,
    [folder],
  );
  await until('the page loaded again', () => driver.sync(`return window.__addingProject !== true;`).catch(() => false), 20000);
  await passStartupGate(driver);
  const name = path.basename(folder);
  await until('the project in the sidebar', async () => (await text(driver)).includes(name));
  assert.ok(await click(driver, 'button', 'Trust project'), 'the trust hint of the new project');
  await until('the trust question', () => driver.sync(`return !!document.querySelector('dialog[open]');`));
  assert.ok(await click(driver, 'button', `Trust "${name}" to send`, 'dialog'));
  await until('the trusted project', () =>
    driver.sync(`return ![...document.querySelectorAll('.badge')].some((b) => b.textContent === 'untrusted');`),
  );
  assert.ok(await click(driver, 'button', `New conversation · ${name}`), 'a new conversation in the project');
}

async function send(driver, prompt) {
  await typeInto(driver, 'textarea[aria-label="Message"]', prompt);
  await pressEnter(driver, 'textarea[aria-label="Message"]');
}

async function mockScenario(harness) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'demo-app');
  fs.mkdirSync(folder, { recursive: true });
  const driver = await harness.launch(env, `c${process.pid}m`, [], { setupWizardCompleted: true, locale: 'en' });
  await passStartupGate(driver);
  await addTrustedProject(driver, folder);
  await send(driver, 'Say hello');
  await until('the streamed answer', async () => (await text(driver)).includes('Mock ACP reply: I received «Say hello»'), 30000);
  await until('the turn to end', async () => (await text(driver)).includes('Ready for PR3 swap.'), 30000);
  await until('the chat in the sidebar', async () => (await driver.sync(`return document.querySelectorAll('.chat-row').length;`)) > 0);
  await shot(driver, 'desktop-chat-mock-answer');

  // A project file attached through the "@" list goes to the agent as an "@" line with its path.
  const notes = path.join(folder, 'notes.md');
  fs.writeFileSync(notes, '# Notes\n');
  await typeInto(driver, 'textarea[aria-label="Message"]', 'Read @notes');
  await until('the file in the "@" list', () => driver.sync(`return [...document.querySelectorAll('[role=listbox] [role=option]')].some((o) => o.textContent.includes('notes.md'));`), 15000);
  await shot(driver, 'desktop-chat-at-list');
  await pressEnter(driver, 'textarea[aria-label="Message"]');
  await until('the attachment chip', () => driver.sync(`return !!document.querySelector('button[aria-label="Remove notes.md"]');`), 5000);
  await send(driver, 'Read this');
  await until('the agent received the path', async () => (await text(driver)).includes(`@${notes}`), 30000);
  await until('the attached turn to end', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 30000);
  const card = await driver.sync(`return [...document.querySelectorAll('article[aria-label="You"]')].some((a) => a.textContent.includes('Read this') && a.textContent.includes('notes.md'));`);
  assert.ok(card, 'the prompt shows its attachment');
  await shot(driver, 'desktop-chat-mock-attached');
  console.log('ok   mock agent: a project file attached through the "@" list reached the agent with the prompt');

  // A screenshot copied in another program and pasted with Ctrl+V: WebKitGTK's paste event
  // then carries no file, no item and no type at all, and the composer asks the host for the
  // clipboard's image, which it saves and attaches.
  const screenshot = path.join(harness.root, 'screenshot.png');
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=48x32', '-frames:v', '1', screenshot, '-y'], { encoding: 'utf8' });
  assert.equal(made.status, 0, `ffmpeg: ${made.stderr}`);
  harness.start('xclip', ['-selection', 'clipboard', '-quiet', '-t', 'image/png', '-i', screenshot], env, 'xclip png');
  const offered = () => spawnSync('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'], { env, encoding: 'utf8' }).stdout.split('\n');
  await until('the screenshot on the clipboard', async () => offered().includes('image/png'), 10000);
  const messageBox = await driver.element(`return document.querySelector('textarea[aria-label="Message"]');`);
  await driver.typeInto(messageBox, '\uE009v\uE000');
  const pastedChip = `return [...document.querySelectorAll('button[aria-label^="Remove "]')].map((b) => b.getAttribute('aria-label').slice('Remove '.length)).find((n) => n.endsWith('-paste.png')) ?? null;`;
  const pastedName = await until('the pasted screenshot attached', () => driver.sync(pastedChip), 15000);
  const pastedPath = path.join(appHome(env), 'attachments', 'paste', pastedName);
  const kept = fs.readFileSync(pastedPath);
  assert.deepEqual([kept.readUInt32BE(16), kept.readUInt32BE(20)], [48, 32], 'the saved PNG is the copied picture');
  assert.equal(await driver.sync(`return document.querySelector('textarea[aria-label="Message"]').value;`), '', 'the paste typed nothing into the text box');
  await shot(driver, 'desktop-chat-pasted-image');
  await send(driver, 'What is in this picture?');
  await until('the agent received the pasted image', async () => (await text(driver)).includes(`@${pastedPath}`), 30000);
  await until('the pasted turn to end', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 30000);
  console.log('ok   mock agent: an image copied in another program and pasted with Ctrl+V (the web view hands over no file) reached the agent as an attachment');

  if (dragSource) {
    // Files dragged from another window: dropped on the composer they are attached, a folder
    // dropped on the sidebar becomes a project.
    const dropped = path.join(folder, 'dropped.txt');
    fs.writeFileSync(dropped, 'dropped\n');
    await dragFiles(env, await onScreen(driver, 'textarea[aria-label="Message"]'), [dropped]);
    await until('the dropped file attached', () => driver.sync(`return !!document.querySelector('button[aria-label="Remove dropped.txt"]');`), 15000);
    await shot(driver, 'desktop-chat-dropped-file');
    assert.equal(await driver.sync(`return document.querySelector('textarea[aria-label="Message"]').value;`), '', 'the drop typed nothing into the text box');
    assert.ok(await click(driver, 'button', 'Remove dropped.txt'), 'the chip can be removed again');
    const another = path.join(harness.root, 'work', 'dropped-project');
    fs.mkdirSync(another, { recursive: true });
    await dragFiles(env, await onScreen(driver, '.chat-sidebar__tree'), [another]);
    await until('the dropped folder as a project', async () => (await text(driver)).includes('dropped-project'), 15000);
    console.log('ok   files dragged from another window: a file attached on the chat, a folder added as a project on the sidebar');
  }

  // A second prompt, stopped while it streams.
  await send(driver, 'Tell me a long story');
  await until('the stop button', () => click(driver, 'button', 'Stop'), 10000);
  await until('the send button again', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 10000);
  const after = await text(driver);
  assert.ok(!after.includes('Ready for PR3 swap.\n\nMock ACP reply: I received «Tell me a long story». This stream is fake token output from the in-process stub — not dovu agent stdio. Ready for PR3 swap.'), 'the second answer was cut short');
  await shot(driver, 'desktop-chat-mock-stopped');
  console.log('ok   mock agent: project added and trusted, prompt answered by streaming, turn stopped mid-stream');

  // The stopped prompt edited and sent again: the old turn goes, the new one is answered.
  const promptActions = (prompt) =>
    `return [...document.querySelectorAll('article[aria-label="You"]')].find((a) => a.textContent.includes(${JSON.stringify(prompt)}));`;
  const clickIn = (prompt, name) =>
    driver.sync(`const row = (() => { ${promptActions(prompt)} })(); const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0] && !x.disabled); if (!b) return false; b.click(); return true;`, [name]);
  await until('the Edit action of the last prompt', () => clickIn('Tell me a long story', 'Edit'), 10000);
  await until('the edit box', () => driver.sync(`return !!document.querySelector('textarea[aria-label="Edit message…"]');`));
  await typeInto(driver, 'textarea[aria-label="Edit message…"]', 'Say goodbye');
  await shot(driver, 'desktop-chat-mock-editing');
  assert.ok(await click(driver, 'button', 'Save & resend'));
  await until('the answer to the edited prompt', async () => (await text(driver)).includes('I received «Say goodbye»'), 30000);
  await until('the edited turn to end', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 30000);
  assert.ok(!(await text(driver)).includes('Tell me a long story'), 'the edited prompt replaced the old one');
  await shot(driver, 'desktop-chat-mock-edited');

  // Find in chat in the real web view: Ctrl+F opens the bar with its box focused, the count
  // shows, and the current match is highlighted inside the visible part of the timeline.
  const box = await driver.element(`return document.querySelector('textarea[aria-label="Message"]');`);
  await driver.typeInto(box, '\uE009f\uE000');
  await until('the find box focused', () => driver.sync(`return document.activeElement?.getAttribute('aria-label') === 'Find in conversation…';`), 5000);
  await typeInto(driver, 'input[aria-label="Find in conversation…"]', 'goodbye');
  await until('the match count', () => driver.sync(`return (document.querySelector('[role=search] [role=status]')?.textContent.trim() ?? '').startsWith('1 / ');`), 5000);
  const seen = await until('the current match highlighted in view', () =>
    driver.sync(
      `const mark = window.CSS?.highlights?.get('find-current');
       if (!mark || mark.size !== 1) return false;
       const r = [...mark][0].getBoundingClientRect();
       const box = document.querySelector('.transcript').getBoundingClientRect();
       return r.height > 0 && r.top >= box.top && r.bottom <= box.bottom;`,
    ),
    5000,
  );
  assert.ok(seen);
  await shot(driver, 'desktop-chat-find');
  await driver.typeInto(await driver.element(`return document.querySelector('input[aria-label="Find in conversation…"]');`), '\uE00C');
  await until('the find bar closed', () => driver.sync(`return !document.querySelector('input[aria-label="Find in conversation…"]');`), 5000);
  console.log('ok   find in chat: Ctrl+F, the count and the highlighted match in the view');

  // Rewound to the first turn: everything after it goes.
  await until('the Rewind action of the first prompt', () => clickIn('Say hello', 'Rewind to here'), 10000);
  await until('the rewind dialog', () => driver.sync(`return !!document.querySelector('[data-testid=rewind-dialog][open]');`));
  await shot(driver, 'desktop-chat-mock-rewind-dialog');
  assert.ok(await click(driver, 'button', 'Rewind', 'dialog'));
  await until('the later turn gone', async () => !(await text(driver)).includes('Say goodbye'), 15000);
  // The view is rebuilt from the stored chat: the first turn comes back with it.
  await until('the first turn kept', async () => (await text(driver)).includes('I received «Say hello»'), 15000);
  assert.ok(!(await text(driver)).includes('Say goodbye'), 'the later turn stays gone');

  // Forked from the first prompt: a new chat opens with that turn.
  const chatsBefore = await driver.sync(`return document.querySelectorAll('.chat-row').length;`);
  await until('the Fork action of the first prompt', () => clickIn('Say hello', 'Fork from here'), 10000);
  await until('the fork dialog', () => driver.sync(`return !!document.querySelector('[data-testid=fork-dialog][open]');`));
  await shot(driver, 'desktop-chat-mock-fork-dialog');
  assert.ok(await click(driver, 'button', 'Fork chat', 'dialog'));
  await until('the fork in the sidebar', async () => (await driver.sync(`return document.querySelectorAll('.chat-row').length;`)) > chatsBefore, 15000);
  await until('the fork opened', async () => (await text(driver)).includes('Fork of'), 15000);
  await until('the forked turn shown', async () => (await text(driver)).includes('I received «Say hello»'), 15000);
  await shot(driver, 'desktop-chat-mock-forked');
  console.log('ok   mock agent: last prompt edited and resent, chat rewound to its first turn, forked from it');
}

// The share card drawn by the real web view, in the dark and the light theme; each card is kept
// as a file to be looked at. Only the smart poster: in the sanitizer build, JavaScriptCore's
// teardown of a script context calls the program's own instrumented copy of a shared_ptr helper,
// which reports a false vptr mismatch and ends the process; the longer this run goes, the likelier
// that is. The browser checks cover the full card.
async function shareCardScenario(harness) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'card-app');
  fs.mkdirSync(folder, { recursive: true });
  const driver = await harness.launch(env, `c${process.pid}s`, [], { setupWizardCompleted: true, locale: 'en' });
  await passStartupGate(driver);
  await addTrustedProject(driver, folder);
  await send(driver, 'Summarise the login fix — 登录修复');
  await until('the turn to end', async () => (await text(driver)).includes('Ready for PR3 swap.'), 30000);
  const keep = path.join(root, 'build', 'share-cards');
  fs.mkdirSync(keep, { recursive: true });
  const ready = () => driver.sync(`return document.querySelector('.share-dialog__preview')?.getAttribute('data-phase') === 'ready' && !!document.querySelector('.share-dialog__preview img')?.complete;`);
  // The preview as PNG bytes: drawn from the image element, since the page may not fetch blob URLs.
  const card = () =>
    driver.sync(`const img = document.querySelector('.share-dialog__preview img');
      const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
      c.getContext('2d').drawImage(img, 0, 0); return c.toDataURL('image/png').split(',')[1];`);
  for (const theme of ['dark', 'light']) {
    // The theme is chosen on the settings page, the way a person does.
    assert.ok(await click(driver, 'button', 'Settings'), 'the settings button');
    await until(`the ${theme} theme choice`, () => driver.sync(`const r = document.querySelector('input[name=theme][value="' + arguments[0] + '"]'); if (!r) return false; r.click(); return true;`, [theme]), 10000);
    await until(`the ${theme} page`, () => driver.sync(`return document.documentElement.dataset.theme === arguments[0];`, [theme]), 5000);
    await until('the way back', () => driver.sync(`const b = document.querySelector('.settings-page__head button'); if (!b) return false; b.click(); return true;`), 5000);
    await until('the chat menu', () => driver.sync(`const b = document.querySelector('.chat-row [aria-label^="Menu for"]'); if (!b) return false; b.click(); return true;`), 10000);
    await until('the export submenu', () => click(driver, 'menuitem', 'Export…'), 5000);
    await until('the share card entry', () => click(driver, 'menuitem', 'Share card (PNG)…'), 5000);
    await until('the smart poster', ready, 30000);
    fs.writeFileSync(path.join(keep, `webkit-smart-noir-${theme}.png`), Buffer.from(await card(), 'base64'));
    await shot(driver, `desktop-share-card-smart-${theme}`);
    // A light skin as well: the choice is remembered for the next opening.
    await driver.sync(`document.querySelector('dialog[open] input[name=share-skin][value=paper]').click(); return true;`);
    await until('the paper poster', async () => (await driver.sync(`return document.querySelector('dialog[open]').textContent.includes('PNG size') && document.querySelector('dialog[open] input[value=paper]').checked;`)) && (await ready()), 30000);
    fs.writeFileSync(path.join(keep, `webkit-smart-paper-${theme}.png`), Buffer.from(await card(), 'base64'));
    await driver.sync(`document.querySelector('dialog[open] input[name=share-skin][value=noir]').click(); return true;`);
    assert.ok(await click(driver, 'button', 'Cancel', 'dialog'));
    await until('the dialog to close', () => driver.sync(`return !document.querySelector('dialog[open]');`), 5000);
  }
  console.log('ok   share card: the smart poster rendered by the real web view in both themes');
}

async function peerScenario(harness) {
  // The SDK peer stands in for the agent tool: a small launcher answers the version probe
  // and hands every other start to the peer's "dispatch" scenario.
  // The agent that holds a turn writes its pid here, so the test can kill that very process.
  const pidFile = path.join(harness.root, 'agent.pid');
  const { bin, launcher } = harness.peerLauncher({ PEER_PID_FILE: pidFile });
  const env = harness.env({ PATH: `${bin}:${process.env.PATH}` });
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'peer-app');
  fs.mkdirSync(folder, { recursive: true });
  const driver = await harness.launch(env, `c${process.pid}p`, [], { setupWizardCompleted: true, locale: 'en', manualCliPath: launcher });
  await passStartupGate(driver);
  await addTrustedProject(driver, folder);
  await send(driver, 'Edit a.txt');
  await until('the permission bar', () => driver.sync(`return !!document.querySelector('[data-testid=permission-bar]');`), 30000);
  await until('the plan bar', async () => (await text(driver)).includes('edit a.txt'), 10000);
  await shot(driver, 'desktop-chat-peer-permission');
  assert.ok(await click(driver, 'button', 'Allow once'));
  await until('the permission bar to close after the answer', () => driver.sync(`return !document.querySelector('[data-testid=permission-bar]');`), 15000);
  await until('the question', () => driver.sync(`return !!document.querySelector('[data-testid=question-dialog]');`), 30000);
  await shot(driver, 'desktop-chat-peer-question');
  assert.ok(await click(driver, 'button', 'yes', 'dialog'));
  await until('the final answer', async () => (await text(driver)).includes('Finished allow-once'), 20000);
  await shot(driver, 'desktop-chat-peer-done');
  console.log('ok   SDK peer: permission answered by clicking, plan shown, question answered');

  // The agent process dies mid-turn: the turn's error card shows, and sending again starts a
  // fresh agent that answers.
  await send(driver, 'Hold on for a while');
  await until('the held turn', async () => (await text(driver)).includes('Holding on'), 20000);
  await until('the agent pid', async () => fs.existsSync(pidFile), 5000);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  assert.ok(pid > 1, 'the agent wrote its pid');
  process.kill(pid, 'SIGKILL');
  // The host ends the turn with the agent's exit and keeps the crash as the session's error;
  // the chat shows its deck: the problem, the cause and the way back. When the closed stream
  // fails the prompt before the exit is seen, that earlier error ("Agent stream closed") is the
  // one kept, and it reads as a network or provider error: either deck is the turn's error card.
  await until('the turn-error deck', () =>
    driver.sync(`return [...document.querySelectorAll('[role=note], [role=alert]')].some((n) => /Agent process crashed|Network or model provider error/.test(n.textContent));`), 20000);
  await shot(driver, 'desktop-chat-peer-crashed');
  const heldShown = () => driver.sync(`return (document.querySelector('.transcript')?.innerText.match(/Holding on/g) || []).length;`);
  assert.equal(await heldShown(), 1, 'the killed turn\'s partial reply shows once');
  await until('the send button after the crash', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 15000);
  await send(driver, 'Echo once more');
  await until('the answer after recovery', async () => (await text(driver)).includes('Echoed: once more'), 30000);
  await shot(driver, 'desktop-chat-peer-recovered');
  assert.equal(await heldShown(), 1, 'the killed turn\'s partial reply still shows once after the next turn');
  console.log('ok   SDK peer: the agent killed mid-turn shows the turn-error deck; sending again is answered');
}

function ffmpeg(...args) {
  const ran = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, '-y'], { encoding: 'utf8' });
  if (ran.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${ran.stderr}`);
}

// A picture, a sound and a video in the project, named by the agent's reply: the reply shows
// them as cards, the picture loads and opens in the viewer, the sound and the video (served by
// the loopback media server) reach "canplay", and a named picture that does not exist says so;
// the picture copied from its card's menu is pasted back through the text box's menu.
async function mediaScenario(harness) {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  const folder = path.join(harness.root, 'work', 'media-app');
  fs.mkdirSync(path.join(folder, 'out'), { recursive: true });
  const picture = path.join(folder, 'out', 'chart.png');
  const sound = path.join(folder, 'out', 'tone.ogg');
  const video = path.join(folder, 'out', 'clip.webm');
  const missing = path.join(folder, 'out', 'gone.png');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', picture);
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '3', '-c:a', 'libvorbis', sound);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=330',
    '-t', '3', '-c:v', 'libvpx', '-b:v', '300k', '-c:a', 'libvorbis', video);
  await harness.startDisplay(env);
  const driver = await harness.launch(env, `c${process.pid}v`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);
  await addTrustedProject(driver, folder);
  // Watches the reply while it streams: the first media card must show before the turn ends
  // and stay the same element while more chunks arrive.
  await driver.sync(`
    const seen = (window.__streamCards = { first: null, name: null, recreated: false, chunksAfter: 0 });
    new MutationObserver(() => {
      const reply = [...document.querySelectorAll('article.row--assistant')].pop();
      if (!reply || reply.getAttribute('aria-busy') !== 'true') return;
      const card = reply.querySelector('li.media-card');
      if (!seen.first) {
        if (card) Object.assign(seen, { first: card, name: card.querySelector('.media-card__name')?.textContent ?? null });
      } else {
        seen.chunksAfter++;
        if (!seen.first.isConnected) seen.recreated = true;
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['aria-busy'] });
    return true;`);
  // The mock agent answers with the prompt in its reply, so the reply names the three files.
  await send(driver, `Render ${picture}, ${sound} and ${video}; also ${missing} please`);
  await until('the turn to end', async () => (await text(driver)).includes('Ready for PR3 swap.'), 30000);
  const streamed = await driver.sync(`const s = window.__streamCards; return { name: s.name, recreated: s.recreated, chunksAfter: s.chunksAfter };`);
  assert.equal(streamed.name, 'chart.png', `a card while the reply streams: ${JSON.stringify(streamed)}`);
  assert.ok(streamed.chunksAfter > 0 && !streamed.recreated, `the streaming card kept while chunks arrive: ${JSON.stringify(streamed)}`);
  const inReply = (selector) => `[...document.querySelectorAll('article.row--assistant')].pop()?.querySelector(${JSON.stringify(selector)})`;

  await until('the picture card loaded', () =>
    driver.sync(`const img = ${inReply('button[aria-label="View image chart.png"] img')}; return !!img && img.complete && img.naturalWidth > 0;`), 30000);
  // Once its picture is in, the card is the picture alone: the loading phase was its tooltip
  // and its placeholder, and neither stays (a card made again finds the picture in the cache).
  const pictureCard = async (when) => {
    const card = () => driver.sync(`const c = ${inReply('li.media-card--image')}; const img = c?.querySelector('img');
      return c ? { state: c.dataset.mediaState, title: c.title, loading: c.textContent.includes('Loading preview…'), complete: !!img && img.complete && img.naturalWidth > 0 } : null;`);
    await until(`the picture complete (${when})`, async () => (await card())?.complete, 15000);
    const settled = await until(`the picture card settled (${when})`, async () => {
      const c = await card();
      return c?.state === 'ready' && !c.loading ? c : null;
    }, 5000).catch(async () => card());
    assert.deepEqual(settled, { state: 'ready', title: picture, loading: false, complete: true }, `the loaded picture card (${when})`);
  };
  await pictureCard('the reply done');
  const canPlay = (name) =>
    driver.run(
      `const [selector, done] = arguments;
       const el = [...document.querySelectorAll('article.row--assistant')].pop()?.querySelector(selector);
       if (!el) return done({ ok: false, why: 'no element' });
       if (el.readyState >= 3) return done({ ok: true, src: el.currentSrc });
       const timer = setTimeout(() => done({ ok: false, why: 'no canplay in time', state: el.readyState, error: el.error && el.error.code }), 30000);
       el.addEventListener('canplay', () => { clearTimeout(timer); done({ ok: true, src: el.currentSrc }); });
       el.addEventListener('error', () => { clearTimeout(timer); done({ ok: false, why: 'error', code: el.error && el.error.code }); });
       // The card asks only for the metadata; playing needs the data after it.
       el.muted = true;
       el.preload = 'auto';
       el.load();`,
      [`[aria-label="${name}"]`],
    );
  for (const name of ['Video clip.webm', 'Audio tone.ogg']) {
    const state = await until(`${name} able to play`, async () => {
      const answer = await canPlay(name);
      return answer.ok || answer.why !== 'no element' ? answer : null;
    }, 30000);
    assert.ok(state.ok, `${name}: ${JSON.stringify(state)}`);
    assert.match(state.src, /^http:\/\/127\.0\.0\.1:\d+\/v1\/media\?t=/, `${name} comes from the media server`);
  }
  // A fourth attachment waits behind the fold.
  assert.ok(await click(driver, 'button', 'Show 1 more attachments'));
  const gone = () => driver.sync(`const card = [...document.querySelectorAll('article.row--assistant')].pop()?.querySelectorAll('li.media-card')[3]; return card ? { state: card.dataset.mediaState, title: card.title, text: card.textContent } : null;`);
  await until('the missing picture settled', async () => (await gone())?.state === 'missing' || ['refused', 'failed', 'unavailable'].includes((await gone())?.state), 20000);
  const said = await gone();
  assert.equal(said.state, 'missing', JSON.stringify(said));
  assert.equal(said.title, 'File not found on disk.');
  assert.ok(said.text.includes('gone.png') && said.text.includes('File not found on disk.'), said.text);

  // The picture opens in the viewer; Escape closes it.
  assert.ok(await click(driver, 'button', 'View image chart.png'));
  await until('the image viewer', () => driver.sync(`const d = document.querySelector('[role=dialog][aria-label="Image viewer"] img'); return !!d && d.complete && d.naturalWidth === 320;`), 15000);
  await shot(driver, 'desktop-chat-media-viewer');
  await driver.sync(`document.querySelector('[role=dialog][aria-label="Image viewer"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;`);
  await until('the viewer closed', () => driver.sync(`return !document.querySelector('[role=dialog][aria-label="Image viewer"]');`), 5000);

  // The card's menu copies the picture to the system clipboard (another program sees a PNG of
  // it); the text box's menu pastes it back as an attachment, and then pastes a text copied in
  // another program after the draft. The menus open by a context-menu event, as a right click
  // makes it; the entries are clicked by the driver, as a person would.
  const openMenu = (element) =>
    driver.sync(`const e = ${element}; const r = e.getBoundingClientRect();
      e.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20, button: 2 }));
      return true;`);
  const chooseEntry = async (menu, entry) => {
    const id = await until(`the entry ${entry}`, () => driver.element(
      `const m = document.querySelector('[role=menu][aria-label="' + arguments[0] + '"]');
       return m && [...m.querySelectorAll('[role=menuitem]')].find((i) => i.textContent === arguments[1]);`, [menu, entry]), 5000);
    await driver.call('POST', `/session/${driver.session}/element/${id}/click`, {});
  };
  const clipEnv = { ...env };
  const clipTargets = () => spawnSync('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'], { env: clipEnv, encoding: 'utf8' }).stdout.split('\n');
  await openMenu(`${inReply('li.media-card--image')}`);
  await chooseEntry('Actions for chart.png', 'Copy image');
  await until('the picture on the system clipboard', async () => clipTargets().includes('image/png'), 10000);
  const copied = spawnSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { env: clipEnv, maxBuffer: 16 << 20 }).stdout;
  assert.deepEqual([copied.readUInt32BE(16), copied.readUInt32BE(20)], [320, 240], 'the clipboard holds the picture');
  const boxSelector = `document.querySelector('textarea[aria-label="Message"]')`;
  await typeInto(driver, 'textarea[aria-label="Message"]', '');
  await openMenu(boxSelector);
  await shot(driver, 'desktop-chat-box-menu');
  await chooseEntry('Message box', 'Paste');
  const pastedChip = `return [...document.querySelectorAll('button[aria-label^="Remove "]')].map((b) => b.getAttribute('aria-label').slice('Remove '.length)).find((n) => n.endsWith('paste.png')) ?? null;`;
  const pastedName = await until('the copied picture pasted as an attachment', () => driver.sync(pastedChip), 15000);
  assert.equal(await driver.sync(`return ${boxSelector}.value;`), '', 'the picture typed nothing');
  harness.start('sh', ['-c', 'printf "copied elsewhere" | xclip -selection clipboard -quiet -i'], env, 'xclip text');
  await until('the text on the clipboard', async () => !clipTargets().includes('image/png') && clipTargets().includes('UTF8_STRING'), 10000);
  await typeInto(driver, 'textarea[aria-label="Message"]', 'my draft');
  await openMenu(boxSelector);
  await chooseEntry('Message box', 'Paste');
  await until('the text after the draft', async () => (await driver.sync(`return ${boxSelector}.value;`)) === 'my draft\n\ncopied elsewhere', 10000);
  await shot(driver, 'desktop-chat-box-pasted');
  assert.ok(await click(driver, 'button', `Remove ${pastedName}`));
  await typeInto(driver, 'textarea[aria-label="Message"]', '');
  console.log('ok   menus: a picture copied from its card reaches the system clipboard; the text box\'s Paste attaches it, then pastes a copied text after the draft');

  // Looked at in both themes (chosen on the settings page), wide and at the window's narrowest.
  for (const [theme, label] of [['light', 'Light'], ['dark', 'Dark']]) {
    await driver.sync(`location.hash = '#/settings/appearance/theme'; return true;`);
    await until('the theme row', () => driver.sync(`const r = [...document.querySelectorAll('input[type=radio]')].find((e) => e.parentElement.textContent.trim() === arguments[0]); if (!r) return false; r.click(); return true;`, [label]));
    await until(`the ${theme} page`, () => driver.sync(`return document.documentElement.getAttribute('data-theme') === arguments[0];`, [theme]));
    await until('the way back', () => driver.sync(`const b = document.querySelector('.settings-page__head button'); if (!b) return false; b.click(); return true;`), 5000);
    for (const [width, height] of [[1280, 860], [420, 860]]) {
      await driver.call('POST', `/session/${driver.session}/window/rect`, { width, height }).catch(() => null);
      await until('the cards back', () => driver.sync(`const c = ${inReply('.media-card--video')}; if (!c) return false; c.scrollIntoView({ block: 'center' }); return true;`), 10000);
      await pictureCard(`${theme}, ${width} wide`);
      await shot(driver, `desktop-chat-media-${theme}-${width}`);
    }
  }
  console.log('ok   media cards: shown while the reply streams, a picture shown and viewed, a sound and a video able to play from the media server, a missing picture named');
}

async function main() {
  for (const [name, run] of [['mock', mockScenario], ['card', shareCardScenario], ['peer', peerScenario], ['media', mediaScenario]]) {
    if (only && only !== name) continue;
    // The media run has a test of its own (it needs ffmpeg for its files).
    if (!only && name === 'media') continue;
    // The share-card run is asked for by name: under the sanitizer build the web view's
    // JavaScript engine trips a false vptr report that ends the process (see shareCardScenario).
    if (!only && name === 'card') continue;
    const harness = new Harness(program);
    try {
      await run(harness);
    } catch (error) {
      await harness.dump();
      throw error;
    } finally {
      harness.cleanup();
    }
  }
  console.log('desktop chat: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 420000 ms')), 420000));
try {
  await Promise.race([main(), timer]);
  process.exit(0);
} catch (error) {
  console.error(error);
  process.exit(1);
}
