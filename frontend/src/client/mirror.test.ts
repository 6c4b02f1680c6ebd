import { once } from 'node:events';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer } from 'ws';
import { installPage } from '../test_support';
import {
  classifyMirrorError,
  cleanMirrorMessage,
  linkStatus,
  mirrorClose,
  mirrorRequest,
  mirrorSocketUrl,
  mirrorTimings,
  onMirrorReconnect,
  reconnectDelay,
} from './mirror';

describe('mirror error kinds', () => {
  it.each([
    ['HTTP 503 from the host', 'clients_full'],
    ['mirror RPC timeout: session.send', 'rpc_timeout'],
    ['UNSUPPORTED: git_status', 'rpc_unsupported'],
    ['mirror websocket connect timeout', 'ws_timeout'],
    ['mirror websocket closed', 'ws_closed'],
    ['mirror websocket not connected', 'not_connected'],
    ['mirror token missing', 'not_connected'],
    ['cloudflared not found on PATH', 'cloudflared_missing'],
    ['cloudflared: binary not found', 'cloudflared_missing'],
    ['tunnel did not become ready within 90s', 'tunnel_timeout'],
    ['cloudflared timed out', 'tunnel_timeout'],
    ['printed URL but never registered', 'tunnel_not_registered'],
    ["it never 'registered a connection", 'tunnel_not_registered'],
    ['cloudflared process exited (code 1)', 'tunnel_dead'],
    ['failed to spawn cloudflared', 'tunnel_spawn'],
    ['bind failed: EADDRINUSE', 'port_bind'],
    ['port 8080 in use', 'port_bind'],
    ['Mirror host requires desktop', 'desktop_only'],
    ['tunnel went away and exit', 'tunnel_dead'],
    ['tunnel hiccup', 'tunnel_spawn'],
    ['something else', 'other'],
    ['', 'other'],
  ])('%s → %s', (text, kind) => {
    expect(classifyMirrorError(text)).toBe(kind);
  });

  it('lets the host phase and the source decide', () => {
    expect(classifyMirrorError('503', 'tunnel_dead')).toBe('tunnel_dead');
    expect(classifyMirrorError('oops', null, 'ws')).toBe('ws_closed');
    expect(classifyMirrorError('oops', null, 'rpc')).toBe('rpc_timeout');
  });
});

describe('mirror link status', () => {
  it.each([
    [false, false, true, 'token_missing', 'err'],
    [true, true, true, 'connected', 'ok'],
    [false, true, true, 'reconnecting', 'warn'],
    [false, true, false, 'disconnected', 'err'],
  ] as const)('open %s, token %s, reconnect %s → %s', (open, token, auto, phase, tone) => {
    const s = linkStatus(open, token, auto);
    expect([s.phase, s.tone]).toEqual([phase, tone]);
  });
});

describe('mirror message cleaning', () => {
  it.each([
    ['failed at /t/abc123/ws', 'failed at /t/<redacted>/ws'],
    ['see https://x.trycloudflare.com/t/a now', 'see [url] now'],
    ['key deadbeefdeadbeefdeadbeefdeadbeef here', 'key <redacted> here'],
    ['tok ' + 'a'.repeat(45) + ' end', 'tok <redacted> end'],
    ['  \u0007bell  ', 'bell'],
    ['', ''],
  ])('%s', (text, cleaned) => {
    expect(cleanMirrorMessage(text)).toBe(cleaned);
  });

  it('cuts long texts to 280 characters ending in an ellipsis', () => {
    const out = cleanMirrorMessage('word '.repeat(100));
    expect(out).toHaveLength(280);
    expect(out.endsWith('…')).toBe(true);
  });
});

describe('mirror transport', () => {
  let page: ReturnType<typeof installPage> | null = null;
  afterEach(() => page?.restore());

  it('builds the socket address from the page address', () => {
    expect(mirrorSocketUrl({ protocol: 'http:', host: '127.0.0.1:9' }, 'a b')).toBe('ws://127.0.0.1:9/t/a%20b/ws');
    expect(mirrorSocketUrl({ protocol: 'https:', host: 'x.example' }, 'tok')).toBe('wss://x.example/t/tok/ws');
  });

  it('refuses a command the mirror does not carry without touching the socket', async () => {
    let opened = 0;
    page = installPage({ location: { pathname: '/t/tok/', protocol: 'http:', host: 'h' }, WebSocket: class { constructor() { opened++; } } });
    await expect(mirrorRequest('git_status', {})).rejects.toMatchObject({ message: 'UNSUPPORTED: git_status', code: 'UNSUPPORTED' });
    expect(opened).toBe(0);
  });
});

describe('mirror transport against a loopback WebSocket server', () => {
  let page: ReturnType<typeof installPage> | null = null;
  let server: WebSocketServer | null = null;
  const saved = { ...mirrorTimings };
  afterEach(async () => {
    mirrorClose();
    page?.restore();
    Object.assign(mirrorTimings, saved);
    if (server) {
      for (const c of server.clients) c.terminate();
      await new Promise((resolve) => server!.close(resolve));
    }
    server = null;
  });

  const until = async (what: string, probe: () => boolean) => {
    for (let i = 0; i < 500 && !probe(); i++) await new Promise((r) => setTimeout(r, 10));
    if (!probe()) throw new Error(`gave up waiting for ${what}`);
  };

  // A mirror stand-in answering every request with its method's name.
  async function serve(): Promise<{ paths: string[] }> {
    const paths: string[] = [];
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await once(server, 'listening');
    server.on('connection', (socket, request) => {
      paths.push(request.url ?? '');
      socket.on('message', (data) => {
        const frame = JSON.parse(String(data));
        socket.send(JSON.stringify({ type: 'res', id: frame.id, ok: true, result: frame.method }));
      });
    });
    const { port } = server.address() as AddressInfo;
    const location = { protocol: 'http:', host: `127.0.0.1:${port}`, pathname: '/t/tok/' };
    page = installPage({ window: { location, addEventListener: () => {}, removeEventListener: () => {} }, location, WebSocket });
    mirrorTimings.reconnectMs = 5;
    return { paths };
  }

  it('comes back by itself after every drop and asks the page to read again, not on the first open', async () => {
    const { paths } = await serve();
    let resyncs = 0;
    const off = onMirrorReconnect(() => resyncs++);
    expect(await mirrorRequest('sessions_list', {})).toBe('sessions.list');
    expect(resyncs).toBe(0);
    for (let drop = 1; drop <= 5; drop++) {
      for (const c of server!.clients) c.terminate();
      await until(`reconnection ${drop}`, () => resyncs === drop);
      expect(await mirrorRequest('projects_list', {})).toBe('projects.list');
    }
    expect(paths).toEqual(Array(6).fill('/t/tok/ws'));
    off();
  });

  it('asks the page to read again when the host says it dropped events for this phone', async () => {
    await serve();
    let resyncs = 0;
    const off = onMirrorReconnect(() => resyncs++);
    await mirrorRequest('sessions_list', {});
    const before = resyncs;
    for (const c of server!.clients) c.send(JSON.stringify({ type: 'event', name: 'mirror://lagged', payload: { skipped: 40 } }));
    await until('the read-again request', () => resyncs === before + 1);
    off();
  });

  it('waits the base time after an open socket closed, longer after each failed try, up to the ceiling', () => {
    const table: [number, number, number][] = [
      // failures, spread, wait (base 400 ms, ceiling 5 s)
      [0, 0, 400],
      [0, 1, 400],
      [1, 0, 400],
      [1, 1, 800],
      [2, 0.5, 1200],
      [4, 1, 5000],
      [40, 0, 2500],
    ];
    for (const [failures, spread, wait] of table) expect(reconnectDelay(failures, 400, 5000, spread)).toBe(wait);
  });
});
