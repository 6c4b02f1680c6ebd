#!/usr/bin/env node
// The desktop's own services in the real window (GTK under Xvfb, driven by WebKitWebDriver):
// the clipboard, with xclip as the other program on the same X display, and the application
// menu as a desktop shell sees it, read and activated over the session bus (org.gtk.Menus and
// org.gtk.Actions, as a global menu bar does).
// Usage: desktop_native.mjs <path to pelmor-gui>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { Harness, appHome, appRunning, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const harness = new Harness(program);

function ffmpeg(...args) {
  const ran = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, '-y'], { encoding: 'utf8' });
  if (ran.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${ran.stderr}`);
}

const invoke = (driver, name, args) =>
  driver.run(
    `const [name, args, done] = arguments;
     window.__PELMOR_SHELL__.invoke(name, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    [name, args],
  );

// What the PNG header says, and the first pixel (a first pixel is stored unfiltered whatever
// the row's filter, so it can be read without undoing the filters).
function readPng(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n', 'a PNG signature');
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  const depth = bytes[24];
  const colour = bytes[25];
  const chunks = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.subarray(at + 4, at + 8).toString('latin1');
    if (type === 'IDAT') chunks.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  return { width, height, depth, colour, first: [...raw.subarray(1, 5)] };
}

async function main() {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  const home = appHome(env);
  const media = path.join(home, 'media');
  const outside = path.join(harness.root, 'outside');
  fs.mkdirSync(media, { recursive: true });
  fs.mkdirSync(outside, { recursive: true });
  const photo = path.join(media, 'photo.jpg');
  const picture = path.join(media, 'picture.png');
  const translucent = path.join(harness.root, 'translucent.png');
  const bitmap = path.join(harness.root, 'only.bmp');
  const note = path.join(harness.root, 'note.txt');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48', '-frames:v', '1', photo);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=40x30', '-frames:v', '1', picture);
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x2040c0@0.5:s=50x20,format=rgba', '-frames:v', '1', '-pix_fmt', 'rgba', translucent);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=33x17', '-frames:v', '1', '-pix_fmt', 'bgr24', bitmap);
  fs.copyFileSync(picture, path.join(outside, 'outside.png'));
  fs.writeFileSync(note, 'only text here\n');

  await harness.startDisplay(env);
  const token = `n${process.pid}a`;
  const driver = await harness.launch(env, token, [], {});

  const xclip = (...args) => spawnSync('xclip', ['-selection', 'clipboard', ...args], { env, maxBuffer: 64 << 20 });
  const targets = () => xclip('-t', 'TARGETS', '-o').stdout.toString().split('\n').filter(Boolean);
  // Another program takes the clipboard and serves it until someone else takes it.
  const offer = async (file, type) => {
    const args = ['-selection', 'clipboard', '-quiet', '-i', file];
    if (type) args.push('-t', type);
    harness.start('xclip', args, env, `xclip ${type ?? 'text'}`);
    // xclip offers exactly its one type: until then the clipboard is still the previous owner's.
    const wanted = JSON.stringify(['TARGETS', type ?? 'UTF8_STRING']);
    await until(`xclip offering ${type ?? 'text'}`, async () => JSON.stringify(targets()) === wanted, 10000);
  };

  // --- the clipboard: writing
  const written = await invoke(driver, 'clipboard_write_image', { bytesBase64: ` ${fs.readFileSync(photo).toString('base64')}\n` });
  assert.deepEqual(written, { ok: true, value: null });
  assert.ok(targets().includes('image/png'), `targets: ${targets()}`);
  const copied = readPng(xclip('-t', 'image/png', '-o').stdout);
  assert.deepEqual([copied.width, copied.height, copied.depth, copied.colour], [64, 48, 8, 6]);
  // A program that takes no PNG gets another type, converted from the same pixels.
  assert.ok(targets().includes('image/bmp'), `targets: ${targets()}`);
  assert.equal(xclip('-t', 'image/bmp', '-o').stdout.subarray(0, 2).toString('latin1'), 'BM');

  const fromPath = await invoke(driver, 'clipboard_write_image_path', { path: `  ${picture} ` });
  assert.deepEqual(fromPath, { ok: true, value: null });
  const copiedFile = readPng(xclip('-t', 'image/png', '-o').stdout);
  assert.deepEqual([copiedFile.width, copiedFile.height], [40, 30]);

  const refused = await invoke(driver, 'clipboard_write_image_path', { path: path.join(outside, 'outside.png') });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /path not allowed: outside trusted project or app data roots/);
  const notPicture = await invoke(driver, 'clipboard_write_image', { bytesBase64: Buffer.from('just text').toString('base64') });
  assert.equal(notPicture.ok, false);
  assert.match(notPicture.error, /^(Error: )?decode image: /);
  // The failed write left the picture copied before on the clipboard.
  assert.deepEqual(readPng(xclip('-t', 'image/png', '-o').stdout).width, 40);

  // --- the clipboard: pasting what another program copied
  await offer(translucent, 'image/png');
  const pasted = await invoke(driver, 'clipboard_paste_image', {});
  assert.ok(pasted.ok, JSON.stringify(pasted));
  const stored = pasted.value;
  assert.deepEqual(Object.keys(stored).sort(), ['exists', 'isDir', 'name', 'path']);
  assert.equal(stored.isDir, false);
  assert.equal(stored.exists, true);
  assert.equal(path.dirname(stored.path), path.join(home, 'attachments', 'paste'));
  assert.match(stored.name, /^\d{8}-\d{6}-\d{3}-[0-9a-f]{8}-paste\.png$/);
  assert.equal(fs.statSync(path.dirname(stored.path)).mode & 0o777, 0o700);
  const kept = readPng(fs.readFileSync(stored.path));
  assert.deepEqual([kept.width, kept.height, kept.colour], [50, 20, 6]);
  // The colour and its half transparency came through.
  assert.deepEqual(kept.first.slice(0, 3), [0x20, 0x40, 0xc0]);
  assert.ok(Math.abs(kept.first[3] - 128) <= 1, `alpha ${kept.first[3]}`);

  // A program that offers only a bitmap.
  await offer(bitmap, 'image/bmp');
  const fromBitmap = await invoke(driver, 'clipboard_paste_image', {});
  assert.ok(fromBitmap.ok, JSON.stringify(fromBitmap));
  const converted = readPng(fs.readFileSync(fromBitmap.value.path));
  assert.deepEqual([converted.width, converted.height], [33, 17]);
  assert.notEqual(fromBitmap.value.path, stored.path);

  // Text alone is no image: nothing is written.
  await offer(note);
  const before = fs.readdirSync(path.dirname(stored.path)).length;
  assert.deepEqual(await invoke(driver, 'clipboard_paste_image', {}), { ok: true, value: null });
  assert.equal(fs.readdirSync(path.dirname(stored.path)).length, before);

  // --- the application menu, as the desktop shell reads it over the session bus
  const gdbus = (...args) => {
    const ran = spawnSync('gdbus', ['call', '--session', '--dest', 'com.pelmor.gui', ...args], { env, encoding: 'utf8' });
    if (ran.status !== 0) throw new Error(`gdbus ${args.join(' ')}: ${ran.stderr}`);
    return ran.stdout;
  };
  const menu = () =>
    gdbus('--object-path', '/com/pelmor/gui/menus/menubar', '--method', 'org.gtk.Menus.Start', '[0,1,2,3,4,5,6,7,8,9,10,11]');
  const labels = (text) => [...text.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
  const actions = (text) => [...text.matchAll(/'action': <'([^']*)'>/g)].map((m) => m[1]);

  const english = menu();
  for (const title of ['File', 'Edit', 'Window', 'Help', 'Quit', 'Undo', 'Redo', 'Cut', 'Copy', 'Paste', 'Select All', 'Minimize', 'Maximize', 'About'])
    assert.ok(labels(english).includes(title), `menu item ${title}: ${labels(english)}`);
  assert.equal(labels(english).filter((l) => l === 'Close').length, 2);
  assert.ok(actions(english).includes('app.close-tab-or-window'));
  assert.ok(actions(english).includes('app.close-tab-or-window-window'));
  assert.deepEqual(labels(english).slice(0, 4).length, 4);

  // Saving another language rebuilds the menu in it; saving again with English brings it back.
  const settings = await invoke(driver, 'settings_get', {});
  assert.ok(settings.ok, JSON.stringify(settings));
  const saved = await invoke(driver, 'settings_set', { settings: { ...settings.value, locale: 'zh-TW' } });
  assert.ok(saved.ok, JSON.stringify(saved));
  const traditional = await until('the menu in Traditional Chinese', async () => {
    const text = menu();
    return labels(text).filter((l) => l === '\u95dc\u9589').length === 2 ? text : null;
  }, 10000);
  assert.ok(!labels(traditional).includes('Close'));
  const back = await invoke(driver, 'settings_set', { settings: { ...settings.value, locale: 'en' } });
  assert.ok(back.ok, JSON.stringify(back));
  await until('the menu in English again', async () => labels(menu()).filter((l) => l === 'Close').length === 2, 10000);
  const once = menu();
  assert.equal(labels(once).filter((l) => l === 'File').length, 1, 'one menu bar after two rebuilds');

  // Edit > Select All and Edit > Copy act on the page: the text in a focused field ends up on
  // the clipboard, where another program reads it.
  const activate = (action) =>
    gdbus('--object-path', '/com/pelmor/gui', '--method', 'org.gtk.Actions.Activate', action, '[]', '{}');
  await driver.sync(
    `const field = document.createElement('textarea');
     field.id = 'menu-check';
     field.value = 'copied through the Edit menu';
     document.body.appendChild(field);
     field.focus();`,
  );
  activate('menu-select-all');
  await until('the field selected', () => driver.sync(
    `const f = document.getElementById('menu-check'); return f.selectionStart === 0 && f.selectionEnd === f.value.length;`), 10000);
  activate('menu-copy');
  await until('the copied text on the clipboard', async () =>
    xclip('-t', 'UTF8_STRING', '-o').stdout.toString() === 'copied through the Edit menu', 10000);

  // Window > Close reaches the page as the close request, on which the page closes the main
  // window; with no tray on this display the application then ends.
  activate('close-tab-or-window-window');
  await until('the application to end after Close', async () => !appRunning(token), 20000);
  console.log('desktop native: all checks passed');
}

const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('timed out after 200000 ms')), 200000));
try {
  await Promise.race([main(), timer]);
  harness.cleanup();
  process.exit(0);
} catch (error) {
  console.error(error);
  await harness.dump();
  harness.cleanup();
  process.exit(1);
}
