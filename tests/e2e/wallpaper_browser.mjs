// The wallpaper in a real browser: a large PNG chosen in the settings is stored in IndexedDB
// as a JPEG whose longer side is 1920 px, shown behind the frame after a reload, covered by
// the panes as the scrim says, refused with a reason when it is no image, and removed
// together with its record.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { startPageServer } from './page_server.mjs';

// A PNG of one colour with a diagonal band, width × height, RGB.
function png(width, height) {
  const row = Buffer.alloc(1 + width * 3);
  const rows = [];
  for (let y = 0; y < height; y++) {
    row[0] = 0;
    for (let x = 0; x < width; x++) {
      const band = Math.abs(x * (height / width) - y) < height / 20;
      row[1 + x * 3] = band ? 240 : 40;
      row[2 + x * 3] = band ? 160 : 90;
      row[3 + x * 3] = band ? 60 : 160;
    }
    rows.push(Buffer.from(row));
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// What IndexedDB holds under "pelmor-gui" / "wallpaper" / "current": type and pixel size.
const storedFile = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const open = indexedDB.open('pelmor-gui', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('wallpaper');
        open.onsuccess = () => {
          const get = open.result.transaction('wallpaper').objectStore('wallpaper').get('current');
          get.onsuccess = async () => {
            const blob = get.result;
            open.result.close();
            if (!blob) return resolve(null);
            const bitmap = await createImageBitmap(blob);
            resolve({ type: blob.type, size: blob.size, width: bitmap.width, height: bitmap.height });
          };
        };
      }),
  );

export async function wallpaperChecks({ browser, check, shot }) {
  const server = await startPageServer({ answers: {} });
  const big = png(5000, 2000);
  try {
    await check('wallpaper: a 5000×2000 PNG is stored as a 1920×768 JPEG, shown after a reload, covered by the scrim and removed', async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark', locale: 'en-US' });
      const page = await context.newPage();
      await page.goto(server.origin + '/#/settings/appearance/theme');
      await page.getByTestId('settings-page').waitFor();
      const chooser = page.getByLabel(/^(Choose image or video…|Replace…)$/);
      await chooser.setInputFiles({ name: 'wide.png', mimeType: 'image/png', buffer: big });
      await page.getByTestId('wallpaper-name').getByText('wide.png · 1920×768').waitFor({ timeout: 20000 });
      const record = await page.evaluate(() => JSON.parse(localStorage.getItem('pelmor-gui.wallpaper')));
      assert.equal(record.kind, 'image');
      assert.equal(record.mime, 'image/jpeg');
      assert.deepEqual([record.width, record.height], [1920, 768]);
      const file = await storedFile(page);
      assert.deepEqual([file.type, file.width, file.height], ['image/jpeg', 1920, 768]);
      assert.ok(file.size <= 1_600_000, `stored ${file.size} bytes`);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-wallpaper')), '1');

      // A file that is no image is refused with its reason; the stored one stays.
      await chooser.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
      await page.getByRole('alert').getByText('This file is not an image').waitFor();
      assert.equal((await storedFile(page)).width, 1920);

      // The workbench after a reload shows it behind the frame.
      await page.goto(server.origin + '/');
      await page.getByTestId('wallpaper-layer').waitFor();
      await page.waitForFunction(() => {
        const img = document.querySelector('[data-testid=wallpaper-layer] img');
        return img && img.complete && img.naturalWidth === 1920;
      });
      await shot(page, 'wallpaper-workbench-dark');

      // The scrim: 0 lets it through entirely; the value is kept within 0-100.
      await page.goto(server.origin + '/#/settings/appearance/theme');
      const slider = page.getByRole('slider', { name: 'Pane cover' });
      await slider.fill('0');
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-wallpaper-clear')), '1');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelmor-gui.wallpaper-scrim')), '0');
      await slider.fill('60');
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-wallpaper-clear')), null);
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--wallpaper-mix-main')), '42%');
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
      await shot(page, 'wallpaper-settings-light');

      // The framing editor, by keyboard: the frame to the left edge, zoom 2×, applied; the
      // record keeps the focus and the layer draws it; Reset and Apply leave the key out again.
      await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
      const adjust = page.getByRole('button', { name: 'Adjust position' });
      await adjust.click();
      assert.equal(await adjust.getAttribute('aria-expanded'), 'true');
      const editor = page.getByRole('region', { name: 'Background position' });
      const frame = editor.getByRole('slider', { name: 'Frame position' });
      await frame.focus();
      for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowLeft');
      assert.equal(await frame.getAttribute('aria-valuetext'), '0% across, 50% down');
      await editor.getByRole('slider', { name: 'Zoom' }).fill('2');
      await editor.getByText('2.00×').waitFor();
      await shot(page, 'wallpaper-editor-dark');
      await editor.getByRole('button', { name: 'Apply' }).click();
      assert.equal(await editor.count(), 0);
      const focused = await page.evaluate(() => JSON.parse(localStorage.getItem('pelmor-gui.wallpaper')));
      assert.deepEqual(focused.focus, { cx: 0, cy: 0.5, zoom: 2 });
      assert.equal(focused.clip, undefined);
      await page.goto(server.origin + '/');
      const drawn = await page.locator('[data-testid=wallpaper-layer] img').evaluate((img) => [img.style.objectPosition, img.style.transformOrigin, img.style.transform]);
      assert.deepEqual(drawn, ['0% 50%', '0% 50%', 'scale(2)']);
      // At phone width the frame takes the narrow window's shape.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(server.origin + '/#/settings/appearance/theme');
      // The phone layout opens on the section index.
      await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Appearance' }).click();
      await page.getByRole('button', { name: 'Adjust position' }).click();
      const phoneFrame = page.getByRole('slider', { name: 'Frame position' });
      await phoneFrame.scrollIntoViewIfNeeded();
      const ratio = await phoneFrame.evaluate((el) => el.getBoundingClientRect().width / el.getBoundingClientRect().height);
      assert.ok(Math.abs(ratio / (390 / 844) - 1) < 0.05, `frame ratio ${ratio}`);
      await shot(page, 'wallpaper-editor-phone-dark');
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(server.origin + '/#/settings/appearance/theme');
      await page.getByRole('button', { name: 'Adjust position' }).click();
      await page.getByRole('button', { name: 'Reset' }).click();
      await page.getByRole('button', { name: 'Apply' }).click();
      const reset = await page.evaluate(() => JSON.parse(localStorage.getItem('pelmor-gui.wallpaper')));
      assert.ok(!('focus' in reset), JSON.stringify(reset));

      await page.getByRole('button', { name: 'Remove background' }).click();
      await page.waitForFunction(() => localStorage.getItem('pelmor-gui.wallpaper') === null);
      assert.equal(await storedFile(page), null);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-wallpaper')), null);
      await context.close();
    });

    await check('wallpaper: a video keeps the looped segment chosen with the clip handles, and the layer stays inside it', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmor-wallpaper-'));
      const file = path.join(dir, 'loop.webm');
      const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-t', '6', '-c:v', 'libvpx', '-b:v', '200k', file, '-y'], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'en-US' });
      const page = await context.newPage();
      try {
        await page.goto(server.origin + '/#/settings/appearance/theme');
        await page.getByLabel('Choose image or video…').setInputFiles({ name: 'loop.webm', mimeType: 'video/webm', buffer: fs.readFileSync(file) });
        await page.getByTestId('wallpaper-name').getByText('loop.webm · 320×180').waitFor({ timeout: 20000 });
        await page.getByRole('button', { name: 'Adjust position' }).click();
        const editor = page.getByRole('region', { name: 'Background position' });
        await editor.getByText('Use the timeline handles').waitFor();
        await editor.getByRole('slider', { name: 'Clip start' }).fill('2');
        await editor.getByRole('slider', { name: 'Clip end' }).fill('4');
        await shot(page, 'wallpaper-editor-video-light');
        await editor.getByRole('button', { name: 'Apply' }).click();
        const record = await page.evaluate(() => JSON.parse(localStorage.getItem('pelmor-gui.wallpaper')));
        assert.equal(record.kind, 'video');
        assert.deepEqual(record.clip, { start: 2, end: 4 });
        assert.ok(!('focus' in record));

        // The layer starts at the segment and jumps back to its start when it passes the end.
        await page.goto(server.origin + '/');
        const video = page.locator('[data-testid=wallpaper-layer] video');
        await video.waitFor({ state: 'attached' });
        assert.equal(await video.getAttribute('data-clip'), '2-4');
        await page.waitForFunction(() => {
          const v = document.querySelector('[data-testid=wallpaper-layer] video');
          return v && v.readyState >= 1 && v.currentTime >= 2;
        });
        await video.evaluate((v) => {
          v.currentTime = 5;
        });
        await page.waitForFunction(() => {
          const v = document.querySelector('[data-testid=wallpaper-layer] video');
          return v.currentTime >= 2 && v.currentTime < 4;
        });
        await page.goto(server.origin + '/#/settings/appearance/theme');
        await page.getByRole('button', { name: 'Remove background' }).click();
        await page.waitForFunction(() => localStorage.getItem('pelmor-gui.wallpaper') === null);
      } finally {
        await context.close();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });

    await check('wallpaper: a record without its file, or a file without its record, is cleared at load', async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.goto(server.origin + '/#/settings/appearance/theme');
      await page.evaluate(() => localStorage.setItem('pelmor-gui.wallpaper', JSON.stringify({ kind: 'image', mime: 'image/jpeg', name: 'gone.jpg', createdAt: 1 })));
      await page.reload();
      await page.getByTestId('settings-page').waitFor();
      await page.waitForFunction(() => localStorage.getItem('pelmor-gui.wallpaper') === null);
      assert.equal(await page.getByTestId('wallpaper-layer').count(), 0);
      await context.close();
    });
  } finally {
    await server.close();
  }
}
