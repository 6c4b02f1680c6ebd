import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { askEndpoint, diagnose, localMediaUrl, mediaKind, problemFromStatus, withNamedMedia, type MediaEndpoint } from './url';

const endpoint: MediaEndpoint = { baseUrl: 'http://127.0.0.1:4100', token: 'a+b/c' };

describe('media cards: kinds and URLs', () => {
  it.each([
    ['/home/u/shot.PNG', 'image'],
    ['/home/u/photo.jpeg?x=1', 'image'],
    ['https://example.com/a/pic.webp#frag', 'image'],
    ['/p/clip.webm', 'video'],
    ['C:\\work\\movie.MP4', 'video'],
    ['/p/voice.ogg', 'audio'],
    ['/p/track.m4a', 'audio'],
    ['/p/notes.txt', null],
    ['/p/png', null],
  ])('%s is %s', (path, kind) => {
    expect(mediaKind(path)).toBe(kind);
  });

  it.each([
    ['a local picture from the server', '/a b/ü.png', 'image', endpoint, true, 'http://127.0.0.1:4100/v1/media?t=a%2Bb%2Fc&p=%2Fa%20b%2F%C3%BC.png'],
    ['a local picture through the scheme without a server', '/a b/x.png', 'image', null, true, 'media://localhost/%2Fa%20b%2Fx.png'],
    ['a video needs the server', '/v/clip.webm', 'video', null, true, null],
    ['a video from the server', '/v/clip.webm', 'video', endpoint, true, 'http://127.0.0.1:4100/v1/media?t=a%2Bb%2Fc&p=%2Fv%2Fclip.webm'],
    ['a web address stands as it is', ' https://x.test/a.png ', 'image', endpoint, true, 'https://x.test/a.png'],
    ['a local file outside the desktop has no URL', '/v/a.png', 'image', endpoint, false, null],
    ['a web address outside the desktop still loads', 'https://x.test/a.mp4', 'video', null, false, 'https://x.test/a.mp4'],
  ] as const)('%s', (_, path, kind, ep, desktop, want) => {
    expect(localMediaUrl(path, kind, ep, desktop)).toBe(want);
  });

  it.each([
    ['no media named keeps the list itself', [], 'Done, see notes.txt', []],
    ['named media join the attachments', [{ path: '/a/x.txt', name: 'x.txt', isDir: false }], 'Made /a/p.png and /a/v.webm.', ['/a/x.txt', '/a/p.png', '/a/v.webm']],
    ['an attached file is not added twice', [{ path: '/a/p.png', name: 'p.png', isDir: false }], 'Made /a/p.png, /a/s.mp3', ['/a/p.png', '/a/s.mp3']],
  ] as const)('%s', (_, list, text, want) => {
    const out = withNamedMedia(list, text);
    expect(out.map((a) => a.path)).toEqual(want);
    if (want.length === list.length) expect(out).toBe(list);
  });

  it('asks for the endpoint again until it answers with both fields, and gives up after eight tries', async () => {
    const answers: unknown[] = [new Error('media server not running'), { baseUrl: 'http://127.0.0.1:1/', token: '' }, { baseUrl: 'http://127.0.0.1:1/', token: 't' }];
    const waits: number[] = [];
    let asked = 0;
    const ask = async () => {
      const a = answers[asked++];
      if (a instanceof Error) throw a;
      return a;
    };
    const pause = async (ms: number) => void waits.push(ms);
    expect(await askEndpoint(ask, pause)).toEqual({ baseUrl: 'http://127.0.0.1:1', token: 't' });
    expect(waits).toEqual([70, 100]);

    asked = 0;
    let never = 0;
    expect(
      await askEndpoint(async () => {
        never++;
        throw new Error('media server not running');
      }, pause),
    ).toBeNull();
    expect(never).toBe(8);
  });
});

describe('media cards: what went wrong, asked of a real server', () => {
  let server: Server;
  let base = '';
  beforeAll(async () => {
    server = createServer((req, res) => {
      const status = Number(new URL(req.url ?? '/', 'http://x').searchParams.get('status') ?? '200');
      res.writeHead(status, { 'content-type': 'text/plain' });
      res.end(req.method === 'HEAD' ? undefined : 'x');
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it.each([
    [404, 'missing'],
    [403, 'refused'],
    [401, 'refused'],
    [500, 'failed'],
    [200, 'failed'],
  ] as const)('an answer %s reads as %s', async (status, want) => {
    expect(await diagnose(`${base}/v1/media?status=${status}`)).toBe(want);
  });

  it('a server that does not answer reads as unavailable; a remote address is not asked', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    expect(await diagnose(`http://127.0.0.1:${port}/v1/media`)).toBe('unavailable');
    let asked = false;
    const spy = (async () => {
      asked = true;
      return new Response(null, { status: 404 });
    }) as typeof fetch;
    expect(await diagnose('https://example.com/a.png', spy)).toBe('failed');
    expect(asked).toBe(false);
    expect(problemFromStatus(null)).toBe('unavailable');
  });
});
