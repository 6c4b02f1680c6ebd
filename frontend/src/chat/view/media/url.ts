// Local media for the chat's cards: which attachments are pictures, videos or sounds, and the
// URL the web view loads each from. Video and audio come from the program's loopback media
// server (WebKitGTK does not play them reliably from a custom scheme); pictures too when the
// server is known, else through the shell's media scheme. Outside the desktop shell a local
// path has no URL at all, and only web addresses are shown.
import { mediaServerEndpoint } from '../../../generated/commands';
import { isDesktopHost } from '../../../client/host';
import { basename, mediaPathsIn, type Attachment } from '../../transcript';

export type MediaKind = 'image' | 'video' | 'audio';

const kinds: [RegExp, MediaKind][] = [
  [/\.(png|jpe?g|gif|webp|bmp|svg|avif|ico)$/i, 'image'],
  [/\.(mp4|webm|mov|m4v|mkv|ogv)$/i, 'video'],
  [/\.(mp3|wav|ogg|oga|opus|m4a|aac|flac)$/i, 'audio'],
];

// The kind of a path or web address by its extension (a query or fragment is ignored).
export function mediaKind(path: string): MediaKind | null {
  const bare = path.trim().split(/[?#]/)[0];
  for (const [pattern, kind] of kinds) if (pattern.test(bare)) return kind;
  return null;
}

export function isWebAddress(path: string): boolean {
  return /^(https?|data|blob):/i.test(path.trim());
}

export interface MediaEndpoint {
  baseUrl: string;
  token: string;
}

function asEndpoint(value: unknown): MediaEndpoint | null {
  if (!value || typeof value !== 'object') return null;
  const { baseUrl, token } = value as Record<string, unknown>;
  if (typeof baseUrl !== 'string' || typeof token !== 'string' || baseUrl === '' || token === '') return null;
  return { baseUrl: baseUrl.replace(/\/+$/, ''), token };
}

type Ask = () => Promise<unknown>;
type Pause = (ms: number) => Promise<void>;

const realPause: Pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks for the endpoint up to 8 times: the server starts with the window and may not be up when
// the first card asks. Null when it never answers with both a base URL and a token.
export async function askEndpoint(ask: Ask = mediaServerEndpoint, pause: Pause = realPause): Promise<MediaEndpoint | null> {
  for (let attempt = 0; attempt < 8; attempt++) {
    if (attempt > 0) await pause(40 + 30 * attempt);
    try {
      const endpoint = asEndpoint(await ask());
      if (endpoint) return endpoint;
    } catch {
      // Not running yet, or no host: tried again.
    }
  }
  return null;
}

let shared: Promise<MediaEndpoint | null> | null = null;

// One request for the whole page; every card waits for the same answer. A failed answer is
// forgotten, so a card made later asks again.
export function mediaEndpoint(): Promise<MediaEndpoint | null> {
  if (!isDesktopHost()) return Promise.resolve(null);
  if (!shared) {
    shared = askEndpoint().then((endpoint) => {
      if (!endpoint) shared = null;
      return endpoint;
    });
  }
  return shared;
}

export function serverUrl(endpoint: MediaEndpoint, path: string): string {
  return `${endpoint.baseUrl}/v1/media?t=${encodeURIComponent(endpoint.token)}&p=${encodeURIComponent(path)}`;
}

// The shell's media scheme: the URI's path less its first slash is the file's path, encoded whole.
export function schemeUrl(path: string): string {
  return `media://localhost/${encodeURIComponent(path)}`;
}

// The URL a card loads: web addresses as they stand; a local path from the media server when it
// is known, a picture through the scheme otherwise; null when nothing can load it here.
export function localMediaUrl(path: string, kind: MediaKind, endpoint: MediaEndpoint | null, desktop: boolean): string | null {
  const p = path.trim();
  if (isWebAddress(p)) return p;
  if (!desktop) return null;
  if (endpoint) return serverUrl(endpoint, p);
  return kind === 'image' ? schemeUrl(p) : null;
}

export type CardProblem = 'missing' | 'refused' | 'unavailable' | 'failed' | 'host_only';

// What went wrong with a card, from the media server's answer to a HEAD of the same URL: the
// element's own error event says nothing about the cause.
export function problemFromStatus(status: number | null): CardProblem {
  if (status === null) return 'unavailable';
  if (status === 404) return 'missing';
  if (status === 401 || status === 403) return 'refused';
  return 'failed';
}

export async function diagnose(url: string, fetcher: typeof fetch = fetch): Promise<CardProblem> {
  if (!/^https?:\/\/(127\.0\.0\.1|localhost)[:/]/i.test(url)) return 'failed';
  try {
    const answer = await fetcher(url, { method: 'HEAD' });
    return answer.ok ? 'failed' : problemFromStatus(answer.status);
  } catch {
    return problemFromStatus(null);
  }
}

function withPaths(attachments: readonly Attachment[], paths: readonly string[]): readonly Attachment[] {
  const named = paths.filter((p) => !attachments.some((a) => a.path === p));
  if (!named.length) return attachments;
  return [...attachments, ...named.map((p) => ({ path: p, name: basename(p), isDir: false }))];
}

// A finished reply's attachments with the pictures, videos and sounds its text names.
export function withNamedMedia(attachments: readonly Attachment[], text: string): readonly Attachment[] {
  return withPaths(attachments, mediaPathsIn(text));
}

// The media named in one reply, kept across its stream. A streaming reply only grows at its
// end, so each new text is read from the last white space before the previous end: what lies
// before it was read already and cannot change, and a path still being typed is read again
// once something follows it. A text that does not continue the previous one (the reply was
// replaced: shorter, or different just before that point) is read from the start. The list it
// returns stays the same object while nothing new is found, so the cards under the reply are
// not rendered again for every chunk.
export class NamedMedia {
  private from = 0;
  // The text just before `from`, to tell a continued reply from a replaced one without
  // comparing the whole of a long text on every chunk.
  private mark = '';
  private settled: string[] = [];
  private list: readonly Attachment[] = [];

  attachments(attachments: readonly Attachment[], text: string, streaming: boolean): readonly Attachment[] {
    if (text.length < this.from || text.slice(Math.max(0, this.from - 256), this.from) !== this.mark) {
      this.from = 0;
      this.settled = [];
    }
    // Starting one character early lets the scan see what precedes a path.
    const start = Math.max(0, this.from - 1);
    const tail = text.slice(start);
    const fresh = mediaHint.test(tail) ? mediaPathsIn(tail, streaming) : [];
    let paths = this.settled;
    if (streaming) {
      for (const p of fresh) if (!paths.includes(p)) paths = [...paths, p];
      this.settled = paths;
      this.from = Math.max(this.from, start + lastBreak(tail));
      this.mark = text.slice(Math.max(0, this.from - 256), this.from);
    } else {
      // A finished text also names the path it ends with.
      for (const p of fresh) if (!paths.includes(p)) paths = [...paths, p];
    }
    const next = withPaths(attachments, paths).map((a) => this.list.find((b) => b.path === a.path && b.name === a.name && b.isDir === a.isDir) ?? a);
    if (!samePaths(next, this.list)) this.list = next;
    return this.list;
  }
}

const mediaHint = /\.(png|jpe?g|gif|webp|bmp|svg|avif|heic|ico|mp4|webm|mov|m4v|mkv|ogv|mp3|wav|ogg|oga|opus|m4a|aac|flac)/i;

// The offset just after the last white space of a text (0 without one).
function lastBreak(text: string): number {
  const at = text.search(/\s\S*$/);
  return at < 0 ? 0 : at + 1;
}

function samePaths(a: readonly Attachment[], b: readonly Attachment[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}
