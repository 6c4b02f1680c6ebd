// A phone's workspace on a loopback WebSocket standing in for the desktop's mirror: the socket
// is cut while a reply streams, and cut again while the phone reads the host back, so two
// reads after reconnections overlap. The reply on screen must end as the store holds it.
import { once } from 'node:events';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer, type WebSocket as Peer } from 'ws';
import { installPage } from '../../test_support';
import { mirrorClose, mirrorTimings } from '../../client/mirror';
import { resetWorkspaceForTests, transcripts } from './state';
import { openSession, startWorkspace } from './workspace';

// Words `from` to `to` (not included) as the stream sends them: each after a space but the first.
const words = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `${from + i ? ' ' : ''}w${from + i}`).join('');
const prompt = { id: 'u1', role: 'user', content: 'say the words' };
const reply = (text: string) => ({ id: 'a1', role: 'assistant', content: text });
const state = (s: string) => ({ sessionId: 's1', agentSessionId: null, state: s, lastError: null, streamingMessageId: 'a1', backend: 'mock_acp', modelId: null, projectPath: null, title: '' });

let debug: () => unknown = () => null;
const until = async (what: string, probe: () => boolean) => {
  for (let i = 0; i < 1000 && !probe(); i++) await new Promise((r) => setTimeout(r, 10));
  if (!probe()) throw new Error(`gave up waiting for ${what}: ${JSON.stringify(debug())}`);
};

describe('a phone whose socket drops while a reply streams', () => {
  let server: WebSocketServer | null = null;
  let page: ReturnType<typeof installPage> | null = null;
  let stop: (() => void) | null = null;
  const saved = { ...mirrorTimings };
  // The phone's page on the loopback host, reconnecting quickly, with chat s1 open.
  const openPhone = async () => {
    const { port } = server!.address() as AddressInfo;
    const location = { protocol: 'http:', host: `127.0.0.1:${port}`, pathname: '/t/tok/' };
    const win = { location, addEventListener: () => {}, removeEventListener: () => {}, dispatchEvent: () => true };
    page = installPage({ window: win, location, WebSocket });
    mirrorTimings.reconnectMs = 5;
    resetWorkspaceForTests();
    stop = await startWorkspace();
    await openSession('s1', { warmConnect: false });
  };
  afterEach(async () => {
    stop?.();
    mirrorClose();
    page?.restore();
    Object.assign(mirrorTimings, saved);
    if (server) {
      for (const c of server.clients) c.terminate();
      await new Promise((resolve) => server!.close(resolve));
    }
    server = stop = page = null;
  });

  it('shows the stored reply at the end of the turn when a second drop hits the read-back', async () => {
    // The host: what the store holds now, and per connection the methods asked for.
    let storedText = words(0, 2);
    let busy = 'streaming';
    const conns: { socket: Peer; asked: string[] }[] = [];
    // Connection 2 is cut as soon as the phone asks for the live state.
    const cutOnState = new Set([1]);
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await once(server, 'listening');
    server.on('connection', (socket) => {
      const conn = { socket, asked: [] as string[] };
      const index = conns.push(conn) - 1;
      socket.on('message', (data) => {
        const frame = JSON.parse(String(data));
        conn.asked.push(frame.method);
        if (frame.method === 'session.getState' && cutOnState.has(index)) return void socket.terminate();
        const result = frame.method === 'session.getState' ? state(busy) : frame.method === 'session.messages' ? [prompt, reply(storedText)] : frame.method === 'sessions.list' ? [{ id: 's1', title: 'words' }] : null;
        socket.send(JSON.stringify({ type: 'res', id: frame.id, ok: true, result }));
      });
    });
    const send = (name: string, payload: unknown) => conns[conns.length - 1].socket.send(JSON.stringify({ type: 'event', name, payload }));
    const chunk = (text: string, done = false) => send('session://stream', { sessionId: 's1', messageId: 'a1', text, done, kind: 'assistant' });
    const shown = () => transcripts.get('s1').find((m) => m.id === 'a1')?.content ?? '';

    debug = () => ({ shown: shown(), asked: conns.map((c) => c.asked) });
    await openPhone();
    expect(shown()).toBe(words(0, 2));

    chunk(words(2, 4));
    await until('the first words shown', () => shown() === words(0, 4));
    // The first cut: words 4 to 6 are sent while the phone is away. The store runs ahead of
    // the frames still on their way to the phone: it holds words 6 and 7 as well.
    conns[0].socket.terminate();
    storedText = words(0, 8);
    // The second cut hits the state read of the first reconnection; the third connection
    // answers both reads.
    await until('the phone back on a third connection', () => conns.length === 3 && conns[2].asked.filter((m) => m === 'session.messages').length >= 1);
    await until('the phone reading the store after the state', () => {
      const asked = conns[2].asked;
      return asked.includes('session.getState') && asked.lastIndexOf('session.messages') > asked.indexOf('session.getState');
    });
    chunk(words(6, 8));
    chunk(words(8, 10));
    storedText = words(0, 10);
    busy = 'ready';
    chunk('', true);
    send('session://state', state('ready'));
    await until('the stored reply shown', () => shown() === words(0, 10)).catch(() => {});
    expect(shown()).toBe(words(0, 10));
  }, 30_000);

  it('takes the turn from the store when the state read answers busy after the turn ended', async () => {
    let storedText = words(0, 2);
    const conns: { socket: Peer; asked: string[] }[] = [];
    // Per connection, what the host does when the phone asks for the live state: by default it
    // answers at once that the turn runs.
    const onState: ((socket: Peer, answer: () => void) => void)[] = [];
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await once(server, 'listening');
    const event = (socket: Peer, name: string, payload: unknown) => socket.send(JSON.stringify({ type: 'event', name, payload }));
    const chunkOn = (socket: Peer, text: string, done = false) =>
      event(socket, 'session://stream', { sessionId: 's1', messageId: 'a1', text, done, kind: 'assistant' });
    server.on('connection', (socket) => {
      const conn = { socket, asked: [] as string[] };
      const index = conns.push(conn) - 1;
      socket.on('message', (data) => {
        const frame = JSON.parse(String(data));
        conn.asked.push(frame.method);
        const answer = (result: unknown) => socket.send(JSON.stringify({ type: 'res', id: frame.id, ok: true, result }));
        if (frame.method === 'session.getState') {
          const busyNow = () => answer(state('streaming'));
          return void (onState[index] ? onState[index](socket, busyNow) : busyNow());
        }
        answer(frame.method === 'session.messages' ? [prompt, reply(storedText)] : frame.method === 'sessions.list' ? [{ id: 's1', title: 'words' }] : null);
      });
    });
    const shown = () => transcripts.get('s1').find((m) => m.id === 'a1')?.content ?? '';
    debug = () => ({ shown: shown(), asked: conns.map((c) => c.asked) });
    await openPhone();

    chunkOn(conns[0].socket, words(2, 4));
    await until('the first words shown', () => shown() === words(0, 4));
    // The first cut. Back on the second connection the store is ahead of the frames still on
    // their way: it holds words up to 8, and then words 6 and 7 arrive as a frame as well.
    conns[0].socket.terminate();
    storedText = words(0, 8);
    await until('the read-back of the second connection', () => conns.length === 2 && conns[1].asked.includes('session.messages'));
    await until('the store merged in', () => shown() === words(0, 8));
    chunkOn(conns[1].socket, words(6, 8));
    await until('the piece shown twice', () => shown() === words(0, 8) + words(6, 8));
    // The second cut. On the third connection the turn ends while the host answers the state
    // read: the rest of the reply and its end go out before the answer, which was taken while
    // the turn still ran.
    onState[2] = (socket, busyNow) => {
      chunkOn(socket, words(8, 10));
      storedText = words(0, 10);
      chunkOn(socket, '', true);
      busyNow();
    };
    conns[1].socket.terminate();
    await until('the stored reply shown', () => shown() === words(0, 10)).catch(() => {});
    expect(shown()).toBe(words(0, 10));
  }, 30_000);
});
