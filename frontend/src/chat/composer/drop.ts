// Files and folders that reach the composer from outside the text box: picked paths,
// pasted or dropped files, and whatever is dragged onto the window. The desktop shell
// reports drags over its web view with the real paths ("window://file-drop"); a drop on
// the sidebar adds folders as projects, anywhere else attaches to the composer. In a plain
// browser the page's own drag events do the same with files that carry no path.
import { isDesktopHost } from '../../client/host';
import { clipboardPasteImage, pathsClassify, projectAdd, saveTempAttachment } from '../../generated/commands';
import { listenEvent } from '../../ipc';
import { chat } from '../seam/live';
import { createStore } from '../seam/store';
import { reloadProjects } from '../sidebar/data';
import { bytesToBase64, classifiedAttachments, distinctFiles, dropTarget, maxPasteBytes, pasteName, type Rect } from './attach';
import type { Attachment } from './compose';

type Texts = (key: string, vars?: Record<string, string | number>) => string;

// Which part of the window a drag is over, for the highlight and the overlay.
export const fileDrag = createStore<{ target: 'sidebar' | 'main' | null }>({ target: null });

// The composer takes attachments while it is on screen; what arrives meanwhile waits.
let sink: ((adds: Attachment[]) => void) | null = null;
let waiting: Attachment[] = [];

// Whether the composer is on screen to take an attachment now ("Add to input" on a card).
export function composerTakesAttachments(): boolean {
  return sink !== null;
}

export function setAttachmentSink(fn: ((adds: Attachment[]) => void) | null): void {
  sink = fn;
  if (fn && waiting.length) {
    const adds = waiting;
    waiting = [];
    fn(adds);
  }
}

export function deliver(adds: Attachment[]): void {
  if (!adds.length) return;
  if (sink) sink(adds);
  else waiting = [...waiting, ...adds];
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Paths from the native dialog or a drop, checked by the host before they become chips.
export async function attachPaths(paths: readonly string[], t: Texts): Promise<number> {
  const list = paths.filter((p) => typeof p === 'string' && p !== '');
  if (!list.length) return 0;
  try {
    const adds = classifiedAttachments(await pathsClassify({ paths: list }));
    if (!adds.length) chat.setErrorLine(t('attach.droppedNone'));
    deliver(adds);
    return adds.length;
  } catch (e) {
    chat.setErrorLine(errText(e));
    return 0;
  }
}

async function readBytes(file: File): Promise<Uint8Array> {
  // Blob.arrayBuffer is missing in some older web views.
  if (typeof file.arrayBuffer === 'function') return new Uint8Array(await file.arrayBuffer());
  return new Uint8Array(await new Response(file).arrayBuffer());
}

// Files without a path (a pasted screenshot, a file dropped into a browser): each is read
// and saved as a temporary file by the host, which answers the attachment.
export async function attachFiles(files: readonly File[], t: Texts): Promise<number> {
  const withPath = files.map((f) => (f as File & { path?: unknown }).path).filter((p): p is string => typeof p === 'string' && p !== '');
  const rest = distinctFiles(files.filter((f) => !(f as File & { path?: unknown }).path));
  const added = withPath.length ? await attachPaths(withPath, t) : 0;
  const adds: Attachment[] = [];
  let error: string | null = null;
  for (const f of rest) {
    if (f.size > maxPasteBytes) {
      error = t('chat.composer.attachTooLarge');
      continue;
    }
    try {
      const bytes = await readBytes(f);
      const saved = (await saveTempAttachment({ bytesBase64: bytesToBase64(bytes), suggestedName: pasteName(f), mime: f.type || 'application/octet-stream' })) as Partial<Attachment> | null;
      if (saved && typeof saved.path === 'string' && saved.path) adds.push({ path: saved.path, name: saved.name || pasteName(f), isDir: saved.isDir === true });
    } catch (e) {
      error = errText(e);
    }
  }
  if (rest.length && !adds.length && !error) error = t('chat.composer.attachEmpty');
  if (error) chat.setErrorLine(error);
  deliver(adds);
  return added + adds.length;
}

// The part of a paste's clipboard data the composer reads (a DataTransfer in the page).
export interface PasteData {
  readonly files?: ArrayLike<File> | null;
  readonly items?: ArrayLike<{ kind: string; type: string; getAsFile(): File | null }> | null;
  readonly types?: ArrayLike<string> | null;
  getData(format: string): string;
}

// The image on the system clipboard, saved by the host as a PNG, as an attachment. Nothing
// on the clipboard is no error: the host answers nothing and nothing is attached.
export async function attachClipboardImage(): Promise<Attachment | null> {
  const saved = (await clipboardPasteImage()) as { path?: unknown; name?: unknown } | null;
  if (!saved || typeof saved.path !== 'string' || !saved.path) return null;
  const name = typeof saved.name === 'string' && saved.name ? saved.name : saved.path.split(/[\\/]/).pop() || saved.path;
  return { path: saved.path, name, isDir: false };
}

// A paste into the composer. Files the page can read are attached; plain text is the text
// box's own. Anything else is asked of the host, which reads the system clipboard itself:
// media the page cannot read, and a paste that carries neither files nor text, which is how
// WebKitGTK often hands over a screenshot copied from another program. Answers null when the
// text box is to paste as usual, else the work begun (the caller cancels the box's own paste;
// the promise gives the number of attachments added). When the host finds no image, the
// plain text of the paste, if any, goes to `insertText`, so cancelling the box's paste loses
// nothing. A paste event without clipboard data at all counts as one that carries nothing.
export function pasteIntoComposer(data: PasteData | null, t: Texts, insertText?: (text: string) => void): Promise<number> | null {
  const items = Array.from(data?.items ?? []);
  const fileItems = items.filter((i) => i.kind === 'file');
  const files = [...Array.from(data?.files ?? []), ...fileItems.map((i) => i.getAsFile()).filter((f): f is File => !!f)];
  if (files.length) return attachFiles(files, t);
  // Read now: the clipboard data is only readable while its event is being handled.
  const text = data?.getData('text/plain') ?? '';
  const types = [...Array.from(data?.types ?? []), ...items.map((i) => i.type)];
  const media = fileItems.length > 0 || types.some((ty) => ty === 'Files' || ty.startsWith('image/'));
  if (text && !media) return null;
  // Only the desktop shell reads this machine's clipboard: a mirror's host is another machine.
  if (!isDesktopHost()) return null;
  return attachClipboardImage().then(
    (added) => {
      if (added) {
        deliver([added]);
        return 1;
      }
      if (text) insertText?.(text);
      return 0;
    },
    (e) => {
      chat.setErrorLine(errText(e));
      if (text) insertText?.(text);
      return 0;
    },
  );
}

function sidebarRect(): Rect | null {
  const el = document.querySelector('.chat-sidebar');
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
}

// Dropped folders become projects; files in the same drop are not projects and are said so.
export async function addDroppedProjects(paths: readonly string[], t: Texts): Promise<void> {
  try {
    const kinds = classifiedAttachments(await pathsClassify({ paths: [...paths] }));
    const dirs = kinds.filter((k) => k.isDir);
    if (!kinds.length) return chat.setErrorLine(t('attach.droppedNone'));
    if (!dirs.length) return chat.setErrorLine(t('chat.sidebar.dropFoldersOnly'));
    for (const d of dirs) await projectAdd({ path: d.path, trust: false }).catch((e) => chat.setErrorLine(errText(e)));
    await reloadProjects();
  } catch (e) {
    chat.setErrorLine(errText(e));
  }
}

export interface ShellDrop {
  kind: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  x?: number;
  y?: number;
}

// One drag as the shell reports it: the paths come with "enter" and again with "drop".
export function handleShellDrop(e: ShellDrop, t: Texts, remembered: { paths: string[] }): void {
  const at = () => dropTarget(Number(e.x) || 0, Number(e.y) || 0, window.devicePixelRatio || 1, sidebarRect());
  if (e.kind === 'leave') {
    fileDrag.set({ target: null });
    return;
  }
  if (e.kind === 'enter' || e.kind === 'over') {
    if (e.kind === 'enter') remembered.paths = Array.isArray(e.paths) ? e.paths : [];
    const target = at();
    if (fileDrag.get().target !== target) fileDrag.set({ target });
    return;
  }
  const paths = Array.isArray(e.paths) && e.paths.length ? e.paths : remembered.paths;
  const target = at();
  fileDrag.set({ target: null });
  remembered.paths = [];
  if (!paths.length) return chat.setErrorLine(t('attach.droppedNone'));
  if (target === 'sidebar') void addDroppedProjects(paths, t);
  else void attachPaths(paths, t);
}

// WebKitGTK shows a file drag to the page as a uri-list, and a text box would type the file's
// address where it is dropped; in the shell such a drag is the shell's to report.
const carriesFiles = (e: DragEvent, desktop: boolean) => {
  const types = e.dataTransfer ? [...e.dataTransfer.types] : [];
  return types.includes('Files') || (desktop && types.includes('text/uri-list'));
};

// Listens for the page's lifetime. In the shell the shell's events lead; the page's own drag
// events are only kept from opening the file. Elsewhere the page's events lead.
export function startFileDropListener(texts: () => Texts): () => void {
  const remembered = { paths: [] as string[] };
  const offs: (() => void)[] = [];
  const desktop = isDesktopHost();
  if (desktop) {
    let live = true;
    void listenEvent('window://file-drop', (p) => handleShellDrop(p as ShellDrop, texts(), remembered)).then((off) => (live ? offs.push(off) : off()));
    offs.push(() => (live = false));
  }
  const over = (e: DragEvent) => {
    if (!carriesFiles(e, desktop)) return;
    e.preventDefault();
    if (desktop) return;
    const target = dropTarget(e.clientX, e.clientY, 1, sidebarRect());
    if (fileDrag.get().target !== target) fileDrag.set({ target });
  };
  const leave = (e: DragEvent) => {
    // Leaving one element for another inside the page is no leaving of the window.
    if (!desktop && e.relatedTarget === null) fileDrag.set({ target: null });
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e, desktop)) return;
    e.preventDefault();
    if (desktop) return;
    fileDrag.set({ target: null });
    // Files without a path can only be attached; the sidebar keeps its own handling.
    if (dropTarget(e.clientX, e.clientY, 1, sidebarRect()) === 'sidebar') return;
    const files = [...(e.dataTransfer?.files ?? [])];
    if (!files.length) return chat.setErrorLine(texts()('attach.droppedNone'));
    void attachFiles(files, texts());
  };
  // Caught on the way down, before a text box under the pointer handles the drop itself.
  window.addEventListener('dragover', over, true);
  window.addEventListener('dragleave', leave);
  window.addEventListener('drop', drop, true);
  offs.push(() => {
    window.removeEventListener('dragover', over, true);
    window.removeEventListener('dragleave', leave);
    window.removeEventListener('drop', drop, true);
  });
  return () => offs.forEach((o) => o());
}
