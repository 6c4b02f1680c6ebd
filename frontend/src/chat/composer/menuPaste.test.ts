import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage } from '../../test_support';
import { getWorkspace, resetWorkspaceForTests } from '../live/state';
import type { Attachment } from './compose';
import { chat } from '../seam/live';
import { attachClipboardImage, setAttachmentSink } from './drop';
import { fileUriPaths, pastedClipboard, pasteFromMenu, type ClipboardReader } from './menuPaste';
import type { PasteData } from './drop';
import { addToInput, appendDraft, setComposerAppender } from './send';

// A clipboard as the page's clipboard API shows it: text, readable files and file addresses,
// or a refusal of either read. The host's own image comes from the host stand-in below.
interface Board {
  text?: string | Error;
  files?: File[];
  paths?: string[];
  itemsRefused?: boolean;
}

const refused = () => new DOMException('Read permission denied.', 'NotAllowedError');

function reader(board: Board, host: boolean, hostImage: () => Promise<Attachment | null>): ClipboardReader {
  return {
    text: async () => {
      if (board.text instanceof Error) throw board.text;
      return board.text ?? '';
    },
    items: async () => {
      if (board.itemsRefused) throw refused();
      return { files: board.files ?? [], paths: board.paths ?? [] };
    },
    hostImage: host ? hostImage : null,
  };
}

const png = () => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], '', { type: 'image/png' });
const saved = { path: '/home/u/app/attachments/paste/20261217-101010-123-paste.png' };

let calls: string[];
let hostAnswers: Record<string, unknown>;
let page: ReturnType<typeof installPage>;
let draft: string;
let attached: string[];
let toasts: [string, number | undefined][];

beforeEach(() => {
  calls = [];
  hostAnswers = {};
  draft = '';
  attached = [];
  toasts = [];
  resetWorkspaceForTests();
  page = installPage({
    __PELMOR_SHELL__: {
      invoke: async (name: string, args: Record<string, unknown>) => {
        calls.push(name);
        const a = hostAnswers[name];
        if (a instanceof Error) throw a;
        if (name === 'paths_classify') return (args.paths as string[]).map((p) => ({ path: p, name: p.split('/').pop(), isDir: false, exists: true }));
        if (name === 'save_temp_attachment') return { path: `/tmp/attach/${args.suggestedName}`, name: args.suggestedName, isDir: false };
        return a ?? null;
      },
      listen: async () => () => {},
    },
  });
  // The composer's own appender: the draft grows by the rule of "Add to input".
  setComposerAppender((text) => (draft = appendDraft(draft, text)));
  setAttachmentSink((adds) => attached.push(...adds.map((a) => a.path)));
});

afterEach(() => {
  setComposerAppender(null);
  setAttachmentSink(null);
  page.restore();
});

const t = (key: string) => key;

async function paste(board: Board, opts: { host?: boolean; draft?: string } = {}) {
  draft = opts.draft ?? '';
  const got = await pasteFromMenu(reader(board, opts.host ?? true, attachClipboardImage), t, addToInput, (text, ms) => toasts.push([text, ms]), chat.setErrorLine);
  return { kind: got.kind, draft, attached, calls, toasts };
}

describe('the Paste entry of the text box', () => {
  const cases: {
    name: string;
    board: Board;
    host?: boolean;
    draft?: string;
    hostImage?: unknown;
    want: { kind: string; draft: string; attached: string[]; calls: string[]; toasts: [string, number][] };
  }[] = [
    {
      name: 'text goes after the draft, a blank line apart; the files and the host are not asked',
      board: { text: 'from the clipboard', files: [png()] },
      draft: 'my draft',
      hostImage: saved,
      want: { kind: 'text', draft: 'my draft\n\nfrom the clipboard', attached: [], calls: [], toasts: [] },
    },
    {
      name: 'a draft ending in white space takes the text right after it',
      board: { text: 'more' },
      draft: 'my draft\n',
      want: { kind: 'text', draft: 'my draft\nmore', attached: [], calls: [], toasts: [] },
    },
    {
      name: 'an empty draft takes the text as it is',
      board: { text: '  indented' },
      want: { kind: 'text', draft: '  indented', attached: [], calls: [], toasts: [] },
    },
    {
      name: 'without text, a picture the page can read is saved as an attachment before the host is asked',
      board: { files: [png()] },
      draft: 'keep me',
      hostImage: saved,
      want: { kind: 'files', draft: 'keep me', attached: ['/tmp/attach/paste.png'], calls: ['save_temp_attachment'], toasts: [] },
    },
    {
      name: 'files a file manager copied are attached by their paths',
      board: { paths: ['/home/u/notes.md'] },
      want: { kind: 'files', draft: '', attached: ['/home/u/notes.md'], calls: ['paths_classify'], toasts: [] },
    },
    {
      name: 'a text read the page may not make still lets the files be read',
      board: { text: refused(), files: [png()] },
      want: { kind: 'files', draft: '', attached: ['/tmp/attach/paste.png'], calls: ['save_temp_attachment'], toasts: [] },
    },
    {
      name: 'without text or files the host clipboard image is attached',
      board: {},
      hostImage: saved,
      want: { kind: 'image', draft: '', attached: [saved.path], calls: ['clipboard_paste_image'], toasts: [] },
    },
    {
      name: 'nothing anywhere: the empty text for 2.2 seconds',
      board: { text: '' },
      want: { kind: 'nothing', draft: '', attached: [], calls: ['clipboard_paste_image'], toasts: [['chat.composer.pasteEmpty', 2200]] },
    },
    {
      name: 'in the desktop shell a refused page clipboard with no host image is only empty',
      board: { text: refused(), itemsRefused: true },
      want: { kind: 'nothing', draft: '', attached: [], calls: ['clipboard_paste_image'], toasts: [['chat.composer.pasteEmpty', 2200]] },
    },
    {
      name: 'a browser that refuses both reads says so and names the paste keys',
      board: { text: refused(), itemsRefused: true },
      host: false,
      want: { kind: 'nothing', draft: '', attached: [], calls: [], toasts: [['chat.composer.pasteRefused', 4000]] },
    },
    {
      name: 'a browser with an empty clipboard shows the empty text',
      board: {},
      host: false,
      draft: 'x',
      want: { kind: 'nothing', draft: 'x', attached: [], calls: [], toasts: [['chat.composer.pasteEmpty', 2200]] },
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      if (c.hostImage) hostAnswers.clipboard_paste_image = c.hostImage;
      expect(await paste(c.board, { host: c.host, draft: c.draft })).toEqual(c.want);
    });

  it('a host that cannot read its clipboard puts its error on the error line and adds nothing', async () => {
    hostAnswers.clipboard_paste_image = new Error('clipboard image truncated (12 < 16)');
    const r = await paste({});
    expect({ kind: r.kind, attached: r.attached, toasts: r.toasts, error: getWorkspace().localError }).toEqual({ kind: 'failed', attached: [], toasts: [], error: 'clipboard image truncated (12 < 16)' });
  });
});

// The clipboard as WebKitGTK hands it to the paste command's event: often no types at all.
function pasteEvent(parts: { strings?: Record<string, string>; files?: File[] }): PasteData {
  const strings = parts.strings ?? {};
  const files = parts.files ?? [];
  return {
    files,
    items: files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f })),
    types: [],
    getData: (format) => strings[format] ?? '',
  };
}

describe('the Paste entry in the desktop shell, from the paste command\'s event', () => {
  const cases: { name: string; data: PasteData | null; draft: string; want: { kind: string; draft: string; attached: string[]; calls: string[] } }[] = [
    { name: 'text after the draft', data: pasteEvent({ strings: { 'text/plain': 'clip text' } }), draft: 'draft', want: { kind: 'text', draft: 'draft\n\nclip text', attached: [], calls: [] } },
    { name: 'a picture handed over as a file, counted once', data: pasteEvent({ files: [png()] }), draft: '', want: { kind: 'files', draft: '', attached: ['/tmp/attach/paste.png'], calls: ['save_temp_attachment'] } },
    { name: 'copied files by their addresses', data: pasteEvent({ strings: { 'text/uri-list': 'file:///home/u/a.txt' } }), draft: '', want: { kind: 'files', draft: '', attached: ['/home/u/a.txt'], calls: ['paths_classify'] } },
    { name: 'nothing the page sees: the host image', data: pasteEvent({}), draft: '', want: { kind: 'image', draft: '', attached: [saved.path], calls: ['clipboard_paste_image'] } },
    { name: 'no clipboard data at all: the host image', data: null, draft: '', want: { kind: 'image', draft: '', attached: [saved.path], calls: ['clipboard_paste_image'] } },
  ];
  for (const c of cases)
    it(c.name, async () => {
      hostAnswers.clipboard_paste_image = saved;
      draft = c.draft;
      const got = await pasteFromMenu(pastedClipboard(c.data), t, addToInput, (text, ms) => toasts.push([text, ms]), chat.setErrorLine);
      expect({ kind: got.kind, draft, attached, calls }).toEqual(c.want);
    });
});

describe('the file addresses of a copied file list', () => {
  it.each([
    ['file:///home/u/notes.md', ['/home/u/notes.md']],
    ['# copied\r\nfile:///home/u/a%20b.txt\r\nfile://localhost/tmp/x.png\r\n', ['/home/u/a b.txt', '/tmp/x.png']],
    ['https://example.com/a.png\nfile://other-host/share/a.png\nnot an address', []],
    ['', []],
  ])('%j', (list, want) => {
    expect(fileUriPaths(list)).toEqual(want);
  });
});
