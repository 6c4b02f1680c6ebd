import { describe, expect, it } from 'vitest';
import { bytesToBase64, classifiedAttachments, distinctFiles, dropTarget, maxPasteBytes, mergeAttachments, pasteName, rankHits, removeTrigger, type FileLike } from './attach';

describe('the "@" list order', () => {
  const hits = [
    { path: '/p/src/old_login.ts', name: 'old_login.ts', relativePath: 'src/old_login.ts', mtimeMs: 5 },
    { path: '/p/login/index.ts', name: 'index.ts', relativePath: 'login/index.ts', mtimeMs: 9 },
    { path: '/p/login.ts', name: 'login.ts', relativePath: 'login.ts', mtimeMs: 1 },
    { path: '/p/b/login.tsx', name: 'login.tsx', relativePath: 'b/login.tsx', mtimeMs: 3 },
    { path: '/p/a/login.tsx', name: 'login.tsx', relativePath: 'a/login.tsx', mtimeMs: 3 },
    { path: '/p/c/login.tsx', name: 'login.tsx', relativePath: 'c/login.tsx', mtimeMs: 8 },
    { path: '/p/README', name: 'README', relativePath: 'README', mtimeMs: 99 },
  ];
  it.each<[string, string, string[]]>([
    ['exact name, then prefixes newest first with ties by path, then contained, then path, then the rest', 'login.ts', ['/p/login.ts', '/p/c/login.tsx', '/p/a/login.tsx', '/p/b/login.tsx', '/p/src/old_login.ts', '/p/README', '/p/login/index.ts']],
    ['case does not matter', 'LOGIN', ['/p/c/login.tsx', '/p/a/login.tsx', '/p/b/login.tsx', '/p/login.ts', '/p/src/old_login.ts', '/p/login/index.ts', '/p/README']],
    ['an empty query orders by time alone', '', ['/p/README', '/p/login/index.ts', '/p/c/login.tsx', '/p/src/old_login.ts', '/p/a/login.tsx', '/p/b/login.tsx', '/p/login.ts']],
  ])('%s', (_, query, order) => {
    expect(rankHits(hits, query).map((h) => h.path)).toEqual(order);
  });

  it('drops hits without a path and keeps hits without a time last among equals', () => {
    const out = rankHits([null, { name: 'x' }, { path: '', name: 'y' }, { path: '/a/x', name: 'x' }, { path: '/b/x', name: 'x', mtimeMs: 2 }], 'x');
    expect(out.map((h) => h.path)).toEqual(['/b/x', '/a/x']);
  });
});

describe('removing the "@" word', () => {
  it.each<[string, number, string, string]>([
    ['look at @log please', 8, 'log', 'look at  please'],
    ['@', 0, '', ''],
    ['a\n@src/x', 2, 'src/x', 'a\n'],
  ])('%j', (text, start, query, out) => {
    expect(removeTrigger(text, start, query)).toEqual({ text: out, caret: start });
  });
});

describe('adding attachments', () => {
  const a = { path: '/p/a.txt', name: 'a.txt', isDir: false };
  const d = { path: '/p/dir', name: 'dir', isDir: true };
  it.each<[string, ReturnType<typeof mergeAttachments>, Parameters<typeof mergeAttachments>[1], string[]]>([
    ['new ones go after the present ones', [a], [d], ['/p/a.txt', '/p/dir']],
    ['a path already there is not added again', [a], [a, d, d], ['/p/a.txt', '/p/dir']],
    ['an empty path is never an attachment', [], [{ path: '', name: '', isDir: false }], []],
  ])('%s', (_, list, adds, paths) => {
    expect(mergeAttachments(list, adds).map((x) => x.path)).toEqual(paths);
  });

  it('takes classified paths that exist, naming nameless ones by their last part', () => {
    expect(
      classifiedAttachments([
        { path: '/p/gone.txt', name: 'gone.txt', isDir: false, exists: false },
        { path: '/p/dir/', isDir: true, exists: true },
        { path: '/p/file.md', name: 'file.md', isDir: false, exists: true },
        'junk',
        { name: 'no path' },
      ]),
    ).toEqual([
      { path: '/p/dir/', name: 'dir', isDir: true },
      { path: '/p/file.md', name: 'file.md', isDir: false },
    ]);
    expect(classifiedAttachments(null)).toEqual([]);
  });
});

describe('pasted files', () => {
  it.each<[string, FileLike, string]>([
    ['a named file keeps its name', { name: 'notes.txt', size: 3, type: 'text/plain' }, 'notes.txt'],
    ['an unnamed png', { name: '', size: 3, type: 'image/png' }, 'paste.png'],
    ['a "blob" jpeg is written jpg', { name: 'blob', size: 3, type: 'image/jpeg' }, 'paste.jpg'],
    ['an svg image', { name: '', size: 3, type: 'image/svg+xml' }, 'paste.svg'],
    ['unnamed bytes of no known type', { name: '', size: 3, type: '' }, 'paste.bin'],
  ])('%s', (_, f, name) => {
    expect(pasteName(f)).toBe(name);
  });

  it('one clipboard image offered twice is one file; named files count by name too', () => {
    const files: FileLike[] = [
      { name: 'image.png', size: 10, type: 'image/png' },
      { name: '', size: 10, type: 'image/png' },
      { name: 'a.txt', size: 10, type: 'text/plain' },
      { name: 'b.txt', size: 10, type: 'text/plain' },
      { name: 'a.txt', size: 10, type: 'text/plain' },
      { name: 'blob', size: 11, type: 'image/png' },
    ];
    expect(distinctFiles(files).map((f) => `${f.name}:${f.size}`)).toEqual(['image.png:10', 'a.txt:10', 'b.txt:10', 'blob:11']);
  });

  it('the limit is 40 MiB', () => {
    expect(maxPasteBytes).toBe(41_943_040);
  });

  it('encodes bytes larger than one slice exactly', () => {
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => (i * 7) & 0xff);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

describe('the window drop target', () => {
  const side = { left: 0, top: 0, right: 260, bottom: 800 };
  it.each<[string, number, number, number, typeof side | null, string]>([
    ['inside the sidebar', 100, 300, 1, side, 'sidebar'],
    ['the right edge belongs to the main area', 260, 300, 1, side, 'main'],
    ['the bottom edge still belongs to the sidebar', 10, 800, 1, side, 'sidebar'],
    ['physical pixels on a doubled screen', 500, 300, 2, side, 'sidebar'],
    ['the same pixels unscaled are in the main area', 500, 300, 1, side, 'main'],
    ['no visible sidebar', 10, 10, 1, null, 'main'],
    ['a nonsense scale counts as 1', 100, 10, 0, side, 'sidebar'],
  ])('%s', (_, x, y, scale, rect, target) => {
    expect(dropTarget(x, y, scale, rect)).toBe(target);
  });
});
