#!/usr/bin/env node
// Local media in the real desktop window (WebKitGTK under Xvfb, driven by WebKitWebDriver): a
// picture through the media scheme, a thumbnail made by the thumbnail command and shown through
// the scheme, and a video and an audio file from the loopback media server reaching "canplay"
// (WebKitGTK plays media from http, not reliably from a custom scheme). The page's own fetch
// without the server's token is refused. The fixtures are made here by ffmpeg.
// Usage: desktop_media.mjs <path to pelmor-gui>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, appHome, until } from './desktop_harness.mjs';

const program = path.resolve(process.argv[2] ?? 'build/asan/src/pelmor-gui');
const harness = new Harness(program);

function ffmpeg(...args) {
  const ran = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, '-y'], { encoding: 'utf8' });
  if (ran.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${ran.stderr}`);
}

// Loads `url` in a new element of `tag` and waits for `event`; reports what the element knows.
const loadScript = `
  const [tag, url, event, done] = arguments;
  const element = document.createElement(tag);
  const timer = setTimeout(() => done({ ok: false, why: 'no ' + event + ' in time', state: element.readyState }), 30000);
  const report = () => {
    clearTimeout(timer);
    done({ ok: true, width: tag === 'img' ? element.naturalWidth : element.videoWidth,
      height: tag === 'img' ? element.naturalHeight : element.videoHeight, duration: element.duration, state: element.readyState });
  };
  element.addEventListener(event, () => {
    // WebKitGTK's GStreamer player can say "canplay" before its video sink has the frame size;
    // the size then comes with a "resize" event.
    if (tag === 'video' && element.videoWidth === 0) element.addEventListener('resize', report, { once: true });
    else report();
  });
  element.addEventListener('error', () => {
    clearTimeout(timer);
    done({ ok: false, why: 'error', code: element.error ? element.error.code : null });
  });
  if (tag !== 'img') element.preload = 'auto';
  element.src = url;
  document.body.appendChild(element);
  if (tag !== 'img') element.load();`;

const invoke = (driver, name, args) =>
  driver.run(
    `const [name, args, done] = arguments;
     window.__PELMOR_SHELL__.invoke(name, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    [name, args],
  );

// The URI's path less its first slash is the file's path, encoded whole.
const schemeUrl = (file) => 'media://localhost/' + encodeURIComponent(file);

async function main() {
  const env = harness.env({ PELMOR_GUI_ACP: 'mock' });
  const media = path.join(appHome(env), 'media');
  fs.mkdirSync(media, { recursive: true });
  const picture = path.join(media, 'picture one.png');
  const photo = path.join(media, 'photo.jpg');
  const video = path.join(media, 'clip.webm');
  const audio = path.join(media, 'tone.ogg');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', picture);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=1600x1200', '-frames:v', '1', '-q:v', '1', photo);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '3', '-c:v', 'libvpx', '-b:v', '300k', '-c:a', 'libvorbis', video);
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '3', '-c:a', 'libvorbis', audio);

  await harness.startDisplay(env);
  const driver = await harness.launch(env, `m${process.pid}a`, [], {});

  // A picture through the media scheme, under the page's own security policy.
  const shown = await driver.run(loadScript, ['img', schemeUrl(picture), 'load']);
  assert.ok(shown.ok, `picture through the media scheme: ${JSON.stringify(shown)}`);
  assert.equal(shown.width, 320);
  assert.equal(shown.height, 240);

  // A path outside the allowed roots is not shown.
  const refused = await driver.run(loadScript, ['img', schemeUrl('/etc/hostname'), 'load']);
  assert.equal(refused.ok, false);

  // The thumbnail command, then its file through the scheme.
  const thumb = await invoke(driver, 'media_image_thumb', { pathOrUrl: photo });
  assert.ok(thumb.ok, JSON.stringify(thumb));
  assert.equal(thumb.value.width, 1600);
  assert.equal(thumb.value.isOriginal, false);
  const small = await driver.run(loadScript, ['img', schemeUrl(thumb.value.thumbPath), 'load']);
  assert.ok(small.ok, `thumbnail: ${JSON.stringify(small)}`);
  assert.equal(small.width, 480);
  assert.equal(small.height, 360);

  // Video and audio from the loopback media server.
  const endpoint = await until('the media server', async () => {
    const answer = await invoke(driver, 'media_server_endpoint', {});
    return answer.ok ? answer.value : null;
  });
  assert.match(endpoint.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  const served = (file) => `${endpoint.baseUrl}/v1/media?p=${encodeURIComponent(file)}&t=${endpoint.token}`;
  const clip = await driver.run(loadScript, ['video', served(video), 'canplay']);
  assert.ok(clip.ok, `video: ${JSON.stringify(clip)}`);
  assert.equal(clip.width, 320);
  assert.ok(clip.duration > 2.5, `duration ${clip.duration}`);
  const tone = await driver.run(loadScript, ['audio', served(audio), 'canplay']);
  assert.ok(tone.ok, `audio: ${JSON.stringify(tone)}`);
  const fromServer = await driver.run(loadScript, ['img', served(picture), 'load']);
  assert.ok(fromServer.ok, `picture from the server: ${JSON.stringify(fromServer)}`);

  // The page's own request without the token: the server names the page's origin in its
  // refusal, so the page can read it.
  const untokened = await driver.run(
    `const [url, done] = arguments;
     fetch(url).then((r) => r.text().then((body) => done({ status: r.status, body })), (e) => done({ error: String(e) }));`,
    [`${endpoint.baseUrl}/v1/media?p=${encodeURIComponent(picture)}&t=wrong`],
  );
  assert.deepEqual(untokened, { status: 401, body: 'unauthorized' });
  console.log('desktop media: all checks passed');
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
