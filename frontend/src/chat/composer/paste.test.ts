import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage } from '../../test_support';
import { getWorkspace, resetWorkspaceForTests } from '../live/state';
import type { Attachment } from './compose';
import { pasteIntoComposer, setAttachmentSink, type PasteData } from './drop';

// Clipboard data as a web view hands it to a paste event.
function clipboard(parts: { files?: File[]; unreadable?: string[]; strings?: Record<string, string> }): PasteData {
  const strings = parts.strings ?? {};
  const files = parts.files ?? [];
  const items = [
    ...files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f })),
    ...(parts.unreadable ?? []).map((type) => ({ kind: 'file', type, getAsFile: () => null })),
    ...Object.keys(strings).map((type) => ({ kind: 'string', type, getAsFile: () => null })),
  ];
  return {
    files,
    items,
    types: [...(files.length || parts.unreadable?.length ? ['Files'] : []), ...Object.keys(strings)],
    getData: (format) => strings[format] ?? '',
  };
}

const png = () => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'image.png', { type: 'image/png' });
const savedImage = { path: '/home/u/app/attachments/paste/20261217-101010-123-ab12cd34-paste.png', name: '20261217-101010-123-ab12cd34-paste.png', isDir: false, exists: true };

type Answer = unknown | Error;
let calls: string[];
let answers: Record<string, Answer>;
let page: ReturnType<typeof installPage>;
let attached: Attachment[];
let inserted: string[];

beforeEach(() => {
  calls = [];
  answers = {};
  attached = [];
  inserted = [];
  resetWorkspaceForTests();
  page = installPage({
    __PELMOR_SHELL__: {
      invoke: async (name: string) => {
        calls.push(name);
        const a = answers[name];
        if (a instanceof Error) throw a;
        return a ?? null;
      },
      listen: async () => () => {},
    },
  });
  setAttachmentSink((adds) => attached.push(...adds));
});

afterEach(() => {
  setAttachmentSink(null);
  page.restore();
});

const t = (key: string) => key;

async function paste(data: PasteData | null) {
  const work = pasteIntoComposer(data, t, (text) => inserted.push(text));
  const added = work ? await work : null;
  return { cancelled: work !== null, added, calls, attached, inserted, error: getWorkspace().localError };
}

describe('pasting into the composer', () => {
  const cases: {
    name: string;
    data: () => PasteData | null;
    answers: Record<string, Answer>;
    want: { cancelled: boolean; calls: string[]; attached: string[]; inserted: string[]; error: string | null };
  }[] = [
    {
      name: 'a file the page can read is saved by the page; the host clipboard is not asked',
      data: () => clipboard({ files: [png()] }),
      answers: { save_temp_attachment: { path: '/tmp/x/paste.png', name: 'paste.png', isDir: false } },
      want: { cancelled: true, calls: ['save_temp_attachment'], attached: ['paste.png'], inserted: [], error: null },
    },
    {
      name: 'a paste that carries nothing (a screenshot in WebKitGTK) takes the host clipboard image',
      data: () => clipboard({}),
      answers: { clipboard_paste_image: savedImage },
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [savedImage.name], inserted: [], error: null },
    },
    {
      name: 'a paste event without clipboard data is asked of the host',
      data: () => null,
      answers: { clipboard_paste_image: savedImage },
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [savedImage.name], inserted: [], error: null },
    },
    {
      name: 'an image type offered only as a string item is asked of the host',
      data: () => clipboard({ strings: { 'image/png': '' } }),
      answers: { clipboard_paste_image: savedImage },
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [savedImage.name], inserted: [], error: null },
    },
    {
      name: 'an image file item the page cannot read is asked of the host, even beside text',
      data: () => clipboard({ unreadable: ['image/png'], strings: { 'text/plain': 'A1\tB1' } }),
      answers: { clipboard_paste_image: savedImage },
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [savedImage.name], inserted: [], error: null },
    },
    {
      name: 'the host failing to read the clipboard shows its text on the error line',
      data: () => clipboard({}),
      answers: { clipboard_paste_image: new Error('clipboard image truncated (12 < 16)') },
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [], inserted: [], error: 'clipboard image truncated (12 < 16)' },
    },
    {
      name: 'an empty host clipboard attaches nothing and says nothing',
      data: () => clipboard({ strings: { 'text/html': '<b></b>' } }),
      answers: {},
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [], inserted: [], error: null },
    },
    {
      name: 'unreadable media with text and no image on the host clipboard: the text is still pasted',
      data: () => clipboard({ unreadable: ['image/png'], strings: { 'text/plain': 'A1\tB1' } }),
      answers: {},
      want: { cancelled: true, calls: ['clipboard_paste_image'], attached: [], inserted: ['A1\tB1'], error: null },
    },
    {
      name: 'plain text is left to the text box',
      data: () => clipboard({ strings: { 'text/plain': 'hello', 'text/html': '<p>hello</p>' } }),
      answers: { clipboard_paste_image: savedImage },
      want: { cancelled: false, calls: [], attached: [], inserted: [], error: null },
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      answers = c.answers;
      const r = await paste(c.data());
      expect({ cancelled: r.cancelled, calls: r.calls, attached: r.attached.map((a) => a.name), inserted: r.inserted, error: r.error }).toEqual(c.want);
    });

  it('the host-saved image becomes an attachment like a pasted file: its path, its name, not a folder', async () => {
    answers = { clipboard_paste_image: { path: '/data/paste/20261217-101010-123-paste.png' } };
    await paste(clipboard({}));
    expect(attached).toEqual([{ path: '/data/paste/20261217-101010-123-paste.png', name: '20261217-101010-123-paste.png', isDir: false }]);
  });

  it('outside the desktop shell a paste without files is left to the text box', async () => {
    page.restore();
    page = installPage();
    const r = await paste(clipboard({}));
    expect({ cancelled: r.cancelled, calls: r.calls }).toEqual({ cancelled: false, calls: [] });
  });
});
