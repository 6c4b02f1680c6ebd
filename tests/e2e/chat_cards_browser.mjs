// The chat's picture cards in a real browser (Chromium) against the scripted desktop host of
// chat_around, with a loopback stand-in of the program's media server: a loaded picture is
// the picture alone, also when its card is made again and the picture comes from the cache.
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { hostTable, installHost, serialise } from './chat_around.mjs';

const chart = { path: '/home/u/web-app/out/chart.png', name: 'chart.png', isDir: false };

// A 64×48 PNG of colour bars, made here so the check needs no files.
function png(width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const bars = [[230, 60, 60], [60, 200, 90], [70, 110, 230], [240, 200, 40]];
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set(bars[Math.floor((x * bars.length) / width)], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Serves the picture for its path with the right token, as the media server does; 404 otherwise.
function startMediaServer(token) {
  const picture = png(64, 48);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/v1/media' || url.searchParams.get('t') !== token) return res.writeHead(401).end();
    if (url.searchParams.get('p') !== chart.path) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': picture.length });
    res.end(req.method === 'HEAD' ? undefined : picture);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, baseUrl: `http://127.0.0.1:${server.address().port}` })));
}

export async function chatCardChecks({ browser, server, check, shot }) {
  await check('cards: a loaded picture shows no loading text, also when its card is made again from the cache', async () => {
    const media = await startMediaServer('tok-cards');
    const table = {
      ...hostTable,
      media_server_endpoint: { baseUrl: media.baseUrl, token: 'tok-cards' },
      // No thumbnail: the card shows the file itself.
      media_image_thumb: { thumbPath: null },
      session_messages: (a) =>
        a.id !== 's-login'
          ? []
          : [
              { id: 'u1', role: 'user', content: 'Make a chart', thought: null, createdAt: new Date(Date.UTC(2026, 0, 1, 10)).toISOString(), isError: false, attachments: [] },
              { id: 'a1', role: 'assistant', content: 'Here it is.', thought: null, createdAt: new Date(Date.UTC(2026, 0, 1, 10, 1)).toISOString(), isError: false, attachments: [{ path: '/home/u/web-app/out/chart.png', name: 'chart.png', isDir: false }] },
            ],
    };
    try {
      for (const [scheme, width] of [['dark', 1280], ['light', 390]]) {
        const context = await browser.newContext({ viewport: { width, height: 820 }, colorScheme: scheme, locale: 'en-US' });
        await context.addInitScript(installHost, serialise(table));
        const page = await context.newPage();
        page.problems = [];
        page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
        await page.goto(server.origin + '/');
        await page.getByText('Fix the login form').waitFor();
        if (scheme === 'light') {
          await page.evaluate(() => localStorage.setItem('pelmor-gui.theme', 'light'));
          await page.reload();
          await page.getByText('Fix the login form').waitFor();
        }
        const hide = page.getByRole('button', { name: 'Hide sidebar', exact: true });
        // The first opening loads the picture from the server; every later one finds it in the
        // browser's cache, complete as soon as the card puts it in the page.
        for (let opening = 0; opening < 6; opening++) {
          const row = (title) => page.locator('.chat-row__title', { hasText: title });
          if (opening > 0) {
            await row('Tidy the CSS').click();
            await page.locator('li.media-card--image').waitFor({ state: 'detached' });
          }
          await row('Fix the login form').click();
          const card = page.locator('li.media-card--image').filter({ hasText: 'chart.png' });
          await card.waitFor();
          await page.waitForFunction(() => {
            const img = document.querySelector('li.media-card--image img');
            return !!img && img.complete && img.naturalWidth === 64;
          });
          const settled = await page
            .waitForFunction(
              () => {
                const c = document.querySelector('li.media-card--image');
                return c?.dataset.mediaState === 'ready' && !c.textContent.includes('Loading preview…') ? true : null;
              },
              null,
              { timeout: 5000 },
            )
            .then(() => null)
            .catch(async () => card.evaluate((c) => ({ state: c.dataset.mediaState, text: c.textContent, title: c.title })));
          assert.equal(settled, null, `opening ${opening + 1}: the loaded card still says it loads: ${JSON.stringify(settled)}`);
          // The phase is the card's tooltip; once shown, the tooltip is the file's path.
          assert.equal(await card.getAttribute('title'), chart.path);
          assert.equal(await card.getByText('Loading preview…').count(), 0);
        }
        if (width < 600 && (await hide.isVisible())) await hide.click();
        await page.locator('li.media-card--image').scrollIntoViewIfNeeded();
        await shot(page, `chat-card-picture-${scheme}-${width}`);
        assert.deepEqual(page.problems, []);
        await context.close();
      }
    } finally {
      media.server.close();
    }
  });
}
