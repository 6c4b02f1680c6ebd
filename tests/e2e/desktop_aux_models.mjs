#!/usr/bin/env node
// Auxiliary models in the real desktop window (WebKitGTK under Xvfb, driven by WebKitWebDriver)
// against the program itself, a loopback model provider and an image-describing model service
// (the stand-in kit's model_provider and vision_model on HTTPS) with the fake agent tool's
// provider_route mode as `pelmor`: on a text-only custom route, Settings › Account › Extras ›
// Model layers points "Image description" at a provider that sees, which changes that one line
// of the agent home's config.toml and recycles the agents; a prompt with a PNG attached through
// the "@" list then shows the vision step, and the agent's model receives the description in
// place of the file's "@" reference; "Save Dovu" points every layer at the seeing provider and
// "Reset" takes the four lines out again, each recycling the agents. With an official key the
// official web search answers with what its headless side-job printed (run in the official home,
// in a scratch folder), a chat on the custom route is given the official-aux tool server first
// (the SDK agent peer lists the tools it received), and the guard in the agent home's hooks
// denies the model's own image tool.
// Usage: desktop_aux_models.mjs <path to pelmor-gui> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Harness, appHome, passStartupGate, until } from './desktop_harness.mjs';

const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const shotsAt = process.argv.indexOf('--shots');
const shots = shotsAt > 0 ? path.resolve(process.argv[shotsAt + 1]) : null;
if (shots) fs.mkdirSync(shots, { recursive: true });
const harness = new Harness(program);
const shot = async (driver, name) => shots && driver.screenshot(path.join(shots, `${name}.png`));

const text = (driver) => driver.sync(`return document.body.innerText;`);
const waitText = async (driver, needle, ms = 30000) =>
  until(`"${needle}" on the page`, async () => (await text(driver)).includes(needle), ms).catch(async (error) => {
    console.log(`the page reads:\n${await text(driver)}`);
    throw error;
  });
// Clicks the enabled button whose accessible name (its label or its text) is `name`.
const click = (driver, name, inDialog = false) =>
  until(`the button "${name}"`, () =>
    driver.sync(
      `const scope = arguments[1] ? document.querySelector('dialog[open], [role=dialog]') : document;
       const b = scope && [...scope.querySelectorAll('button')].find((e) => !e.disabled && ((e.getAttribute('aria-label') || e.textContent).trim() === arguments[0]));
       if (!b) return false; b.click(); return true;`,
      [name, inDialog],
    ),
  );
// Picks `value` in the layer's list box as a person's choice does (React hears "change").
const pick = (driver, slot, value) =>
  until(`the layer "${slot}"`, () =>
    driver.sync(
      `const s = document.querySelector('[data-testid=model-layer-' + arguments[0] + ']');
       if (!s || s.disabled || ![...s.options].some((o) => o.value === arguments[1])) return false;
       Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[1]);
       s.dispatchEvent(new Event('change', { bubbles: true })); return true;`,
      [slot, value],
    ),
  );
const layer = (driver, slot) => driver.sync(`return document.querySelector('[data-testid=model-layer-' + arguments[0] + ']')?.value ?? null;`, [slot]);
const typeInto = (driver, selector, value) =>
  driver.sync(
    `const e = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(e, arguments[1]);
     e.dispatchEvent(new Event('input', { bubbles: true }));
     e.focus(); return true;`,
    [selector, value],
  );
const pressEnter = (driver, selector) =>
  driver.sync(
    `document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
    [selector],
  );
const invoke = (driver, name, args = {}) =>
  driver.run(`const done = arguments[arguments.length - 1];
    window.__PELMOR_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e && e.message || e) }));`, [name, args]);
const recycles = (driver) => driver.sync(`return window.__recycled ?? [];`);
const listenForRecycles = (driver) =>
  driver.sync(`window.__recycled = []; window.__PELMOR_SHELL__.listen('session://agents_recycled', (p) => window.__recycled.push(p && p.reason)); return true;`);

// The stand-in's own record of what reached it, and its reset.
function standinCall(standin, method, route) {
  return new Promise((resolve, reject) => {
    const request = https.request({ host: '127.0.0.1', port: standin.port, path: route, method, ca: fs.readFileSync(standin.ca) }, (response) => {
      let body = '';
      response.on('data', (d) => (body += d));
      response.on('end', () => resolve(body ? JSON.parse(body) : null));
    });
    request.on('error', reject);
    request.end();
  });
}

// The [models] lines naming one of the four layers.
const layerLines = (config) => {
  const section = /(?:^|\n)\[models\]\n([\s\S]*?)(?=\n\[|$)/.exec(fs.readFileSync(config, 'utf8'))?.[1] ?? '';
  return section.split('\n').filter((l) => /^(image_description|web_search|session_summary|prompt_suggestion)\s*=/.test(l)).sort();
};

async function main() {
  // The stand-in serves while its standard input stays open. The image service comes first:
  // its /vision/v1/chat/completions would otherwise be taken as the provider's own.
  const standinProcess = spawn('node', [path.join(repoRoot, 'tests', 'fixtures', 'standins', 'server.mjs'), 'vision_model', 'model_provider'], { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  standinProcess.logName = 'standin';
  standinProcess.output = '';
  standinProcess.stdout.on('data', (d) => (standinProcess.output += d));
  standinProcess.stderr.on('data', (d) => (standinProcess.output += d));
  harness.children.push(standinProcess);
  const standin = JSON.parse(await until('the stand-in', async () => standinProcess.output.split('\n').find((l) => l.startsWith('{')), 15000));
  const origin = `https://127.0.0.1:${standin.port}`;

  const bin = path.join(harness.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const tool = path.join(repoRoot, 'tests', 'fixtures', 'fake-agent-tool', 'pelmor');
  // Headless side-jobs (their command line begins with --no-auto-update) run the print mode,
  // which writes down its arguments, folder and home.
  const printed = path.join(harness.root, 'print-run.json');
  // Once this file exists, chats run the SDK agent peer, which answers with the tools of the
  // MCP servers its session was given.
  const peerFlag = path.join(harness.root, 'use-mcp-peer');
  const peer = path.join(repoRoot, 'tests', 'fixtures', 'acp-peer', 'peer.mjs');
  fs.writeFileSync(path.join(bin, 'pelmor'), `#!/bin/sh\ncase "$1" in\n--version) echo 'pelmor 0.9.0';;\n--no-auto-update) FAKE_AGENT_MODE=print FAKE_PRINT_RECORD=${JSON.stringify(printed)} exec ${JSON.stringify(tool)} "$@";;\n*) [ -e ${JSON.stringify(peerFlag)} ] && exec node ${JSON.stringify(peer)} mcp\n   FAKE_AGENT_MODE=provider_route exec ${JSON.stringify(tool)} "$@";;\nesac\n`);
  fs.chmodSync(path.join(bin, 'pelmor'), 0o755);
  const env = harness.env({
    PATH: `${bin}:${process.env.PATH}`,
    NO_PROXY: '127.0.0.1',
    PELMOR_GUI_HTTP_CA_FILE: standin.ca,
    NODE_EXTRA_CA_CERTS: standin.ca,
  });
  delete env.PELMOR_GUI_ACP;
  await harness.startDisplay(env);
  const folder = path.join(harness.root, 'work', 'vision-app');
  fs.mkdirSync(folder, { recursive: true });
  const png = path.join(folder, 'screen.png');
  const made = spawnSync('convert', ['-size', '64x48', 'xc:red', png], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const pngBytes = fs.statSync(png).size;
  const driver = await harness.launch(env, `p${process.pid}v`, [], { setupWizardCompleted: true, locale: 'en', theme: 'dark' });
  await passStartupGate(driver);

  // A text-only main route and a provider whose model sees images, both on the stand-in.
  for (const provider of [
    { id: 'relay', name: 'Relay', model: 'deepseek-chat', baseUrl: `${origin}/v1`, apiKey: 'sk-good-main', setAsDefault: true },
    { id: 'zuv', name: 'Zuv', model: 'dovu-4', baseUrl: `${origin}/vision/v1`, apiKey: 'sk-good-vision', setAsDefault: false },
  ]) {
    const saved = await invoke(driver, 'providers_upsert', provider);
    assert.ok(!saved.error, JSON.stringify(saved));
  }
  const active = await invoke(driver, 'providers_activate', { source: 'custom', providerId: 'relay' });
  assert.ok(!active.error, JSON.stringify(active));
  const config = path.join(appHome(env), 'agent-home', 'config.toml');

  // Model layers: the image layer picked changes exactly its line and recycles the agents.
  await driver.sync(`location.hash = '#/settings/account/extras'; return true;`);
  await waitText(driver, 'no image model is usable');
  await listenForRecycles(driver);
  assert.deepEqual(layerLines(config), []);
  await pick(driver, 'imageDescription', 'zuv');
  await waitText(driver, 'images in a prompt are described first');
  await until('the image layer in config.toml', async () => layerLines(config).join() === 'image_description = "zuv"');
  await until('the agents recycled for the layer', async () => (await recycles(driver)).includes('models_aux'));
  await shot(driver, 'desktop-model-layers-image');

  // A chat in a trusted project; the picture attached through the "@" list.
  await driver.sync(
    `window.__addingProject = true;
     window.__PELMOR_SHELL__.invoke('project_add', { path: arguments[0], trust: true }).then(() => { location.hash = '#/'; location.reload(); });
     return true;`,
    [folder],
  );
  await until('the page loaded again', () => driver.sync(`return window.__addingProject !== true;`).catch(() => false), 20000);
  await passStartupGate(driver);
  await waitText(driver, 'vision-app');
  await click(driver, 'New conversation · vision-app');
  await until('the composer', () => driver.sync(`return !!document.querySelector('textarea[aria-label="Message"]');`));
  await standinCall(standin, 'POST', '/_standin/reset');
  await typeInto(driver, 'textarea[aria-label="Message"]', 'Look @screen');
  await until('the picture in the "@" list', () => driver.sync(`return [...document.querySelectorAll('[role=listbox] [role=option]')].some((o) => o.textContent.includes('screen.png'));`), 15000);
  await pressEnter(driver, 'textarea[aria-label="Message"]');
  await until('the attachment chip', () => driver.sync(`return !!document.querySelector('button[aria-label="Remove screen.png"]');`), 5000);
  await typeInto(driver, 'textarea[aria-label="Message"]', 'What does this screen show?');
  await pressEnter(driver, 'textarea[aria-label="Message"]');

  // The vision step in the chat, then the provider's reply to the described prompt.
  await waitText(driver, 'Recognizing image');
  await waitText(driver, 'Hello from deepseek-chat via the stand-in');
  await until('the turn to end', () => driver.sync(`return !!document.querySelector('button[aria-label="Send"]');`), 30000);
  await shot(driver, 'desktop-chat-vision-step');
  const requests = await standinCall(standin, 'GET', '/_standin/requests');
  const seen = requests.filter((r) => r.path === '/vision/v1/chat/completions');
  assert.equal(seen.length, 1, JSON.stringify(requests.map((r) => r.path)));
  assert.equal(seen[0].headers.authorization, 'Bearer sk-good-vision');
  const turns = requests.filter((r) => r.path === '/v1/chat/completions');
  assert.equal(turns.length, 1, JSON.stringify(requests.map((r) => r.path)));
  const sent = JSON.parse(turns[0].body).messages.map((m) => m.content).join('\n');
  assert.ok(sent.includes('What does this screen show?'), sent);
  assert.ok(sent.includes(`seen by dovu-4: image/png, ${pngBytes} bytes`), sent);
  assert.ok(!sent.includes(`@${png}`), `the agent got the file's "@" reference:\n${sent}`);

  // "Save Dovu" points every layer at the seeing provider; "Reset" takes the lines out.
  await driver.sync(`location.hash = '#/settings/account/extras'; return true;`);
  await listenForRecycles(driver);
  await click(driver, 'Save Dovu');
  const everyLayer = (value) => ['image_description', 'prompt_suggestion', 'session_summary', 'web_search'].map((k) => `${k} = "${value}"`).join();
  await until('every layer in config.toml', async () => layerLines(config).join() === everyLayer('zuv'));
  await until('the page shows every layer', async () => (await layer(driver, 'promptSuggestion')) === 'zuv');
  await until('the agents recycled for Save Dovu', async () => (await recycles(driver)).length === 1);
  await shot(driver, 'desktop-model-layers-save-dovu');
  await click(driver, 'Reset');
  await until('no layer left in config.toml', async () => layerLines(config).length === 0);
  await until('the page shows Auto', async () => (await layer(driver, 'imageDescription')) === 'auto');
  await until('the agents recycled for Reset', async () => (await recycles(driver)).length === 2);
  assert.deepEqual(await recycles(driver), ['models_aux', 'models_aux']);
  assert.match(fs.readFileSync(config, 'utf8'), /\[model\.zuv\]/, 'the providers stay');

  // With an official key, the official web search runs as a side-job in the official home,
  // in a scratch folder of its own, and answers with what the job printed.
  const keyed = await invoke(driver, 'secrets_set', { officialApiKey: 'sk-good-official' });
  assert.ok(!keyed.error, JSON.stringify(keyed));
  assert.equal((await invoke(driver, 'official_aux_status')).ok?.available, true);
  const searched = await invoke(driver, 'official_aux_web_search', { query: 'zig 0.14 release notes' });
  assert.ok(!searched.error, JSON.stringify(searched));
  assert.match(searched.ok, /^answer for: [\s\S]*zig 0\.14 release notes/);
  const run = JSON.parse(fs.readFileSync(printed, 'utf8'));
  const officialHome = path.join(appHome(env), 'agent-home-official');
  assert.equal(run.env.PELMOR_HOME, officialHome, JSON.stringify(run));
  assert.ok(run.cwd.startsWith(path.join(officialHome, 'scratch') + path.sep), run.cwd);
  assert.ok(run.args.includes('-p'), JSON.stringify(run.args));

  // A chat on the custom route now gets the official-aux tool server first, and the guard
  // installed in the agent home denies the model's own image tool.
  fs.writeFileSync(peerFlag, '');
  const recycled = await invoke(driver, 'models_aux_reset_defaults');
  assert.ok(!recycled.error, JSON.stringify(recycled));
  const project = ((await invoke(driver, 'projects_list')).ok ?? []).find((p) => p.path === folder);
  assert.ok(project, 'the project is listed');
  const chat = await invoke(driver, 'session_create', { projectId: project.id, title: 'tools' });
  assert.ok(chat.ok, JSON.stringify(chat));
  const connected = await invoke(driver, 'session_connect', { projectPath: folder, sessionId: chat.ok.id, mode: null });
  assert.equal(connected.ok?.state, 'ready', JSON.stringify(connected));
  const asked = await invoke(driver, 'session_send', { sessionId: chat.ok.id, text: 'which tools?' });
  assert.ok(!asked.error, JSON.stringify(asked));
  let tools = '';
  await until('the tools answer stored', async () => {
    const messages = (await invoke(driver, 'session_messages', { id: chat.ok.id })).ok;
    const list = typeof messages === 'string' ? JSON.parse(messages) : messages;
    const rows = Array.isArray(list) ? list : (list?.messages ?? []);
    tools = rows.filter((m) => m.role === 'assistant').map((m) => m.content).join('\n');
    return tools.includes('MCP tools');
  }, 40000);
  const firstServer = /MCP tools\n([^:\n]+): ([^\n]*)/.exec(tools);
  assert.equal(firstServer?.[1], 'official-aux', tools);
  assert.match(firstServer[2], /\bweb_search\b/, tools);
  const guard = path.join(appHome(env), 'agent-home', 'hooks', 'pelmor-gui-block-native-lumovy.sh');
  const guarded = (event) => spawnSync('sh', [guard], { input: JSON.stringify(event), encoding: 'utf8', timeout: 20000 });
  const denied = guarded({ hook_event_name: 'PreToolUse', tool_name: 'image_gen', tool_input: { prompt: 'a cat' } });
  assert.equal(denied.status, 0, denied.stderr);
  assert.equal(JSON.parse(denied.stdout).decision, 'deny', denied.stdout);
  assert.match(JSON.parse(denied.stdout).reason, /official-aux__image_gen/);
  assert.equal(guarded({ hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command: 'ls' } }).stdout, '');
  console.log('desktop auxiliary models: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 150000 ms')), 150000));
try {
  await Promise.race([main(), timer]);
  harness.cleanup();
  process.exit(0);
} catch (error) {
  console.error(error);
  harness.dump();
  harness.cleanup();
  process.exit(1);
}
