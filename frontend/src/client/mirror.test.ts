import { afterEach, describe, expect, it } from 'vitest';
import { installPage } from '../test_support';
import { classifyMirrorError, cleanMirrorMessage, linkStatus, mirrorRequest, mirrorSocketUrl } from './mirror';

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
