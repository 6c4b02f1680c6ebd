import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { maskSecrets } from '../../app/logic';
import { closeOpenMarkers } from './logic';
import { blockTap, continues, elementsBefore, linesKept, MarkdownPieces, treeTap } from './pieces';

// The page's own rendering of a piece, with the trees handed on as the tail's render does.
function rendered(text: string, tap?: (tree: Parameters<Parameters<typeof treeTap>[0]>[0], sameLines: boolean) => void, blocks?: (lines: (number | null)[]) => void) {
  const masked = maskSecrets(text);
  const remarkPlugins = tap ? [remarkGfm, treeTap((tree) => tap(tree, linesKept(text, masked)))] : [remarkGfm];
  return Markdown({ remarkPlugins, rehypePlugins: blocks ? [blockTap(blocks)] : undefined, skipHtml: true, children: masked });
}
const html = (text: string) => renderToStaticMarkup(rendered(text));

// Streams `text` in chunks of `size` characters as the chat view does: every update renders
// the tail (closed while streaming) and hands its tree to the cutter; then the finished text.
// Answers the pieces at the end and the HTML they render to together. Every settled piece taken
// from a rendered tail must render as the piece's own text does.
function stream(text: string, size: number) {
  const cutter = new MarkdownPieces();
  const tailsSeen: string[] = [];
  const render = (shown: string, streaming: boolean) => {
    const p = cutter.update(shown);
    if (p.tail) {
      let lines: (number | null)[] = [];
      const element = rendered(streaming ? closeOpenMarkers(p.tail) : p.tail, (tree, same) => cutter.note(p.tail, tree, same), (l) => (lines = l));
      if (cutter.noted() > 0) {
        const settled = p.tail.slice(0, cutter.noted());
        const before = elementsBefore(element, lines, settled.split('\n').length);
        if (before) expect(shape(renderToStaticMarkup(before))).toBe(shape(html(settled)));
      }
    }
    tailsSeen.push(p.tail);
    return p;
  };
  for (let at = size; at < text.length; at += size) render(text.slice(0, at), true);
  const last = render(text, false);
  const pieces = [...last.settled.slice(0, last.count), last.tail].filter(Boolean);
  // The view renders once more when the last render found definitions, and then shows the text whole.
  const definitions = cutter.update(text).definitions;
  const joined = definitions ? html(text) : pieces.map((p) => html(p)).join('');
  return { pieces, joined, definitions, longestTail: Math.max(...tailsSeen.map((t) => t.length)) };
}

// Blank space between block tags is not part of what is shown.
const shape = (s: string) => s.replace(/>\s+</g, '><').trim();

const para = (i: number) => `Paragraph ${i} with **bold**, \`code\` and a [link](https://example.com/${i}).`;

describe('a streaming reply cut into pieces renders as the whole text does', () => {
  it.each([
    ['paragraphs', Array.from({ length: 5 }, (_, i) => para(i)).join('\n\n')],
    ['a fence with blank lines split across chunks', `${para(1)}\n\n\`\`\`ts\nconst a = 1;\n\nconst b = 2;\n\n\nexport { a, b };\n\`\`\`\n\n${para(2)}\n\nafter`],
    ['a tilde fence holding back-quote fences', `${para(1)}\n\n~~~md\n\`\`\`\ninside\n\nstill inside\n~~~\n\n${para(2)}\n\nend`],
    ['a fence that never closes', `${para(1)}\n\n\`\`\`\nopen to the end\n\nmore code\n\nlast line`],
    ['a table split across chunks', `${para(1)}\n\n| name | size |\n| --- | ---: |\n| a | 1 |\n| b | 2 |\n| c | 3 |\n\n${para(2)}`],
    ['a table right under a paragraph', `intro line\n| a | b |\n| - | - |\n| 1 | 2 |\n\ntail text`],
    ['a loose list continuing over blank lines', `${para(1)}\n\n- one\n\n- two\n\n  more of two\n\n- three\n\n${para(2)}`],
    ['a tight list then a paragraph', `- a\n- b\n- c\n\n${para(3)}\n\n1. x\n2. y\n\n3. z\n\nend`],
    ['a list item holding a fence with blank lines', `1. Run:\n\n   \`\`\`sh\n   npm ci\n\n   npm test\n   \`\`\`\n\n2. Then\n\n${para(4)}`],
    ['an indented fence after a list', `- a\n\n \`\`\`\n code\n\nnot a paragraph\n \`\`\`\n\n${para(5)}`],
    ['nested lists and quotes', `> quoted\n>\n> - in a list\n\n> another quote\n\n- outer\n  - inner\n\n    inner paragraph\n\n${para(6)}`],
    ['indented code with blank lines', `${para(1)}\n\n    code line\n\n    more code\n\n${para(2)}`],
    ['headings, rules and setext', `# Title\n\n${para(1)}\n\nSetext\n===\n\n---\n\nLine\n#hashtag\n\n## Two\ntext right after`],
    ['an HTML comment with blank lines', `${para(1)}\n\n<!--\n\nhidden text\n\n-->\n\n${para(2)}`],
    ['text ending mid-line', `${para(1)}\n\n${para(2)}\n\nand the last line has no end`],
    ['windows line ends', `${para(1)}\r\n\r\n- a\r\n- b\r\n\r\n${para(2)}\r\n`],
    ['a secret in the text', `${para(1)}\n\nkey sk-abcdefghijklmnop here\n\nBearer\n\ntoken123\n\n${para(2)}`],
  ])('%s', (_, text) => {
    const want = shape(html(text));
    for (const size of [1, 4, 13, 64]) {
      const got = stream(text, size);
      expect(shape(got.joined), `chunks of ${size}`).toBe(want);
    }
  }, 60_000);

  it('cuts a long reply into many pieces and keeps the growing end short', () => {
    const text = Array.from({ length: 200 }, (_, i) => para(i)).join('\n\n');
    const got = stream(text, 64);
    expect(got.pieces.length).toBeGreaterThan(50);
    expect(got.longestTail).toBeLessThan(400);
    expect(shape(got.joined)).toBe(shape(html(text)));
  });

  it.each([
    ['a reference definition', `See [the guide][g].\n\n${para(1)}\n\n[g]: https://example.com/guide`],
    ['a footnote', `A claim.[^1]\n\n${para(1)}\n\n[^1]: The source.`],
  ])('a finished text with %s renders whole', (_, text) => {
    const got = stream(text, 5);
    expect(got.definitions).toBe(true);
    expect(shape(got.joined)).toBe(shape(html(text)));
  });
});

describe('the cutter', () => {
  it('starts over when the text is replaced', () => {
    const cutter = new MarkdownPieces();
    const feed = (text: string) => {
      const p = cutter.update(text);
      rendered(p.tail, (tree, same) => cutter.note(p.tail, tree, same));
      return cutter.update(text);
    };
    const first = feed('one\n\ntwo\n\nthree\n');
    expect(first.count).toBeGreaterThan(0);
    const replaced = feed('other\n\ntext\n');
    expect(replaced.settled).not.toBe(first.settled);
    expect([...replaced.settled.slice(0, replaced.count), replaced.tail].join('')).toBe('other\n\ntext\n');
  });

  it('keeps the settled array while the text grows, so runs of settled pieces can be skipped', () => {
    const cutter = new MarkdownPieces();
    let text = '';
    let array: readonly string[] | null = null;
    for (let i = 0; i < 20; i++) {
      text += `${para(i)}\n\n`;
      const p = cutter.update(text);
      rendered(p.tail, (tree, same) => cutter.note(p.tail, tree, same));
      array ??= p.settled;
      expect(p.settled).toBe(array);
      expect([...p.settled.slice(0, p.count), p.tail].join('')).toBe(text);
    }
  });
});

describe('whether a text continues another', () => {
  const long = 'Paragraph with **bold** and `code`.\n\n'.repeat(30_000);
  it.each([
    ['', '', true],
    ['abc', '', true],
    ['abc', 'abc', true],
    ['abcd', 'abc', true],
    ['ab', 'abc', false],
    ['abd', 'abc', false],
    ['中文字', '中文', true],
    ['中文字', '中字', false],
    [long + 'more', long, true],
    ['x' + long.slice(1) + 'more', long, false],
    [long.slice(0, -1) + '?more', long, false],
  ])('%#', (text, prefix, expected) => {
    expect(continues(text, prefix)).toBe(expected);
    expect(continues(text, prefix)).toBe(text.startsWith(prefix));
  });
});
