import { describe, expect, it } from 'vitest';
import { mediaPathsIn, type Attachment } from '../../transcript';
import { NamedMedia } from './url';

describe('media named in a text, finished and still arriving', () => {
  it.each([
    ['a path at the very end may still grow', 'see /a/p.png', [], ['/a/p.png']],
    ['a path followed by more text is complete', 'see /a/p.png and more', ['/a/p.png'], ['/a/p.png']],
    ['an extension still being typed is no media yet', 'see /a/p.pn', [], []],
    ['a full stop at the end may begin a longer name', 'see /a/p.png.', [], ['/a/p.png']],
    ['a longer name is not the picture', 'see /a/p.png.bak now', [], []],
    ['a sentence ends after the path', 'Saved /a/p.png. Next', ['/a/p.png'], ['/a/p.png']],
    ['a web address with a query', 'get https://x.test/v.webp?s=2 now', ['https://x.test/v.webp?s=2'], ['https://x.test/v.webp?s=2']],
    ['a web address at the end waits', 'get https://x.test/v.webp', [], ['https://x.test/v.webp']],
    ['a Markdown image is closed by its bracket', '![chart](/a/c.png)', ['/a/c.png'], ['/a/c.png']],
    ['a path in a code block counts too', '```\nls /a/s.ogg\n```', ['/a/s.ogg'], ['/a/s.ogg']],
    ['a Windows path', 'wrote C:\\w\\v.mp4 here', ['C:\\w\\v.mp4'], ['C:\\w\\v.mp4']],
    ['the tail of a relative path is not an absolute path', 'wrote out/chart.png here', [], []],
    ['a path in the prompt quotes', 'I received «Render /w/a.png, /w/b.ogg and /w/c.webm»', ['/w/a.png', '/w/b.ogg', '/w/c.webm'], ['/w/a.png', '/w/b.ogg', '/w/c.webm']],
  ] as const)('%s', (_, text, settled, finished) => {
    expect(mediaPathsIn(text, true)).toEqual(settled);
    expect(mediaPathsIn(text)).toEqual(finished);
  });

  // Each step is the whole text of the reply at that point; the last step is the finished text.
  it.each([
    ['a path split across chunks', ['Made /a/ch', 'Made /a/chart.p', 'Made /a/chart.png', 'Made /a/chart.png and', 'Made /a/chart.png and done'], [[], [], [], ['/a/chart.png'], ['/a/chart.png']]],
    ['a name that grows past its extension never shows', ['see /a/p.png', 'see /a/p.png.bak', 'see /a/p.png.bak ok'], [[], [], []]],
    ['a web address split across chunks', ['get https://x.test/v.mp', 'get https://x.test/v.mp4?a=1', 'get https://x.test/v.mp4?a=1 ok'], [[], [], ['https://x.test/v.mp4?a=1']]],
    ['paths one after another', ['/a/1.png ', '/a/1.png /a/2.jpg', '/a/1.png /a/2.jpg\n/a/3.mp3 x'], [['/a/1.png'], ['/a/1.png'], ['/a/1.png', '/a/2.jpg', '/a/3.mp3']]],
    ['a reply replaced by another text is read again', ['see /a/x.png now', 'other /b/y.png then'], [['/a/x.png'], ['/b/y.png']]],
    ['a long text without spaces before the path', [`${'x'.repeat(5000)}`, `${'x'.repeat(5000)} /a/z.webm`, `${'x'.repeat(5000)} /a/z.webm)`], [[], [], ['/a/z.webm']]],
  ] as const)('%s', (_, steps, want) => {
    const named = new NamedMedia();
    const seen = steps.map((text) => named.attachments([], text, true).map((a) => a.path));
    expect(seen).toEqual(want);
  });

  it('a finished reply also names the path it ends with, and the cards stay the same objects', () => {
    const named = new NamedMedia();
    const first = named.attachments([], 'Made /a/p.png and', true);
    expect(named.attachments([], 'Made /a/p.png and more', true)).toBe(first);
    const done = named.attachments([], 'Made /a/p.png and more: /a/v.webm', false);
    expect(done.map((a) => a.path)).toEqual(['/a/p.png', '/a/v.webm']);
    expect(done[0]).toBe(first[0]);
    expect(named.attachments([], 'Made /a/p.png and more: /a/v.webm', false)).toBe(done);
  });

  it('attachments the reply already has come first and are not named twice', () => {
    const given: Attachment[] = [{ path: '/a/p.png', name: 'p.png', isDir: false }];
    const named = new NamedMedia();
    expect(named.attachments(given, 'Made /a/p.png and /a/q.gif ok', true).map((a) => a.path)).toEqual(['/a/p.png', '/a/q.gif']);
    const more: Attachment[] = [...given, { path: '/g/gen.png', name: 'gen.png', isDir: false }];
    expect(named.attachments(more, 'Made /a/p.png and /a/q.gif ok', true).map((a) => a.path)).toEqual(['/a/p.png', '/g/gen.png', '/a/q.gif']);
  });
});
