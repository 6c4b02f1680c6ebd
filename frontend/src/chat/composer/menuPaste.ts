// The "Paste" entry of the text box's menu. It reads the clipboard in this order: its text,
// which goes after the draft (never at the caret: the menu may have been opened anywhere in the
// box); else the files the page can read from it (a copied picture, the addresses of files a file
// manager copied); else, in the desktop shell, the host's clipboard image, which WebKitGTK often
// does not hand to the page at all.
//
// Where the clipboard comes from differs by web view. WebKitGTK's clipboard API answers nothing,
// but it runs the page's own paste command (the shell allows it) and hands the clipboard over in
// a paste event, as for Ctrl+V. A browser refuses that command and offers its clipboard API,
// which asks the user for permission or refuses.
import { isDesktopHost } from '../../client/host';
import type { Attachment } from './compose';
import { attachClipboardImage, attachFiles, attachPaths, deliver, type PasteData } from './drop';

type Texts = (key: string, vars?: Record<string, string | number>) => string;

export interface ClipboardReader {
  // The clipboard's plain text ('' without any); throws when the page may not read it.
  text(): Promise<string>;
  // The files the page can read from the clipboard and the local paths it names; throws when
  // the page may not read it.
  items(): Promise<{ files: File[]; paths: string[] }>;
  // The host's clipboard image, saved as a file; null when there is no host to ask.
  hostImage: (() => Promise<Attachment | null>) | null;
}

export type MenuPaste =
  | { kind: 'text'; text: string }
  | { kind: 'files'; files: File[]; paths: string[] }
  | { kind: 'image'; attachment: Attachment }
  | { kind: 'failed'; error: string }
  // Nothing to paste; `refused` when the page was not allowed to look and no host could.
  | { kind: 'nothing'; refused: boolean };

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function readClipboardForPaste(r: ClipboardReader): Promise<MenuPaste> {
  let refused = 0;
  try {
    const text = await r.text();
    if (text) return { kind: 'text', text };
  } catch {
    refused++;
  }
  try {
    const { files, paths } = await r.items();
    if (files.length || paths.length) return { kind: 'files', files, paths };
  } catch {
    refused++;
  }
  if (r.hostImage) {
    try {
      const attachment = await r.hostImage();
      if (attachment) return { kind: 'image', attachment };
    } catch (e) {
      return { kind: 'failed', error: errText(e) };
    }
  }
  return { kind: 'nothing', refused: refused === 2 && !r.hostImage };
}

// The local paths of a text/uri-list: its file addresses, comments and other schemes left out.
export function fileUriPaths(list: string): string[] {
  const out: string[] = [];
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#') || !/^file:\/\//i.test(line)) continue;
    try {
      const url = new URL(line);
      if (url.hostname && url.hostname !== 'localhost') continue;
      const path = decodeURIComponent(url.pathname);
      if (path) out.push(path);
    } catch {
      // Not an address after all.
    }
  }
  return out;
}

// A clipboard type that is a file's content rather than a form of the copied text (a page's own
// "web " formats are neither).
const isFileType = (type: string) => !type.startsWith('text/') && !type.startsWith('web ');

// The page's own clipboard: the async clipboard API, which asks the user (or refuses) where the
// browser wants a permission.
export function pageClipboard(): ClipboardReader {
  const board = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  return {
    text: async () => {
      if (!board?.readText) throw new Error('no clipboard');
      return board.readText();
    },
    items: async () => {
      if (!board?.read) throw new Error('no clipboard');
      const files: File[] = [];
      const paths: string[] = [];
      for (const item of await board.read()) {
        for (const type of item.types) {
          if (type === 'text/uri-list') {
            // Paths mean something only to the desktop host, which checks them.
            if (isDesktopHost()) paths.push(...fileUriPaths(await (await item.getType(type)).text()));
          } else if (isFileType(type)) {
            const blob = await item.getType(type);
            // Unnamed: the attachment is named by its type ("paste.png").
            files.push(new File([blob], '', { type: blob.type || type }));
          }
        }
      }
      return { files, paths };
    },
    hostImage: isDesktopHost() ? attachClipboardImage : null,
  };
}

// The clipboard as a paste event handed it over; read at once, while the event is handled.
export function pastedClipboard(data: PasteData | null): ClipboardReader {
  const text = data?.getData('text/plain') ?? '';
  const items = Array.from(data?.items ?? []).filter((i) => i.kind === 'file');
  const files = [...Array.from(data?.files ?? []), ...items.map((i) => i.getAsFile()).filter((f): f is File => !!f)];
  const paths = isDesktopHost() ? fileUriPaths(data?.getData('text/uri-list') ?? '') : [];
  // The same file can come both as a file and as an item.
  const unique = files.filter((f, i) => files.indexOf(f) === i);
  return { text: async () => text, items: async () => ({ files: unique, paths }), hostImage: isDesktopHost() ? attachClipboardImage : null };
}

// Asks the web view to paste into the box and catches the paste event before the composer's own
// Ctrl+V handling sees it. Null when the web view refused the command (no event came).
export function pasteCommandInto(box: HTMLElement): ClipboardReader | null {
  let caught: ClipboardReader | null = null;
  const take = (e: Event) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    caught = pastedClipboard((e as ClipboardEvent).clipboardData);
  };
  box.focus();
  box.addEventListener('paste', take, true);
  try {
    document.execCommand('paste');
  } catch {
    // Refused: the clipboard API is asked instead.
  } finally {
    box.removeEventListener('paste', take, true);
  }
  return caught;
}

// Runs the entry: text goes after the draft through `appendText`, files and the host image
// become attachments, and an empty clipboard (or one the page may not read) is said in a toast.
export async function pasteFromMenu(reader: ClipboardReader, t: Texts, appendText: (text: string) => void, toast: (text: string, ms?: number) => void, setError: (text: string) => void): Promise<MenuPaste> {
  const got = await readClipboardForPaste(reader);
  switch (got.kind) {
    case 'text':
      appendText(got.text);
      break;
    case 'files':
      if (got.paths.length) await attachPaths(got.paths, t);
      if (got.files.length) await attachFiles(got.files, t);
      break;
    case 'image':
      deliver([got.attachment]);
      break;
    case 'failed':
      setError(got.error);
      break;
    case 'nothing':
      // The refusal names the way that still works (the paste keys), so it stays a little longer.
      if (got.refused) toast(t('chat.composer.pasteRefused'), 4000);
      else toast(t('chat.composer.pasteEmpty'), 2200);
      break;
  }
  return got;
}
