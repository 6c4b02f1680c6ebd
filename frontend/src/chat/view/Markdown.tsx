// Agent Markdown, inert: no raw HTML, links that open only on a click and only for web
// addresses, images shown as links instead of being fetched, highlighted code. A long reply is
// cut into pieces rendered one by one (pieces.ts), so while it streams only its growing end is
// parsed again, and a streaming text is rendered at most a few times a second. The highlighter
// is a chunk of its own, loaded with the first code block; a block shows its code plain until
// the page is idle after drawing it, and is coloured then. The Markdown parser is a chunk too,
// loaded as soon as the workbench is up (and by the first reply shown, at the latest); until
// it is there a reply shows as plain text.
import { memo, useEffect, useMemo, useReducer, useRef, useState, type ReactElement, type ReactNode } from 'react';
import type { Components } from 'react-markdown';
import { maskSecrets } from '../../app/logic';
import { useTexts } from '../../app/context';
import { markdownDelay } from '../live';
import { openLink } from './links';
import { closeOpenMarkers, isWebLink } from './logic';
import { blockTap, continues, elementsBefore, linesKept, MarkdownPieces, treeTap, type MarkdownTree } from './pieces';

type Renderer = typeof import('./markdownRenderer');
let renderer: Renderer | null = null;
let rendererLoad: Promise<Renderer> | null = null;

// Loads the Markdown parser once; a failed load is forgotten so that the next call tries again.
export function loadMarkdownRenderer(): Promise<Renderer> {
  rendererLoad ??= import('./markdownRenderer').then(
    (module) => (renderer = module),
    (error: unknown) => {
      rendererLoad = null;
      throw error;
    },
  );
  return rendererLoad;
}

function useMarkdownRenderer(): Renderer | null {
  const [loaded, setLoaded] = useState<Renderer | null>(renderer);
  useEffect(() => {
    if (loaded) return;
    let live = true;
    loadMarkdownRenderer().then(
      (r) => live && setLoaded(r),
      (error: unknown) => console.warn('Markdown renderer failed to load', error),
    );
    return () => {
      live = false;
    };
  }, [loaded]);
  return loaded;
}

function safeUrl(url: string): string {
  return isWebLink(url) || url.startsWith('#') ? url : '';
}

function textOf(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(textOf).join('');
  return '';
}

interface Highlighter {
  hljs: typeof import('highlight.js/lib/common').default;
  purify: typeof import('dompurify').default;
}
let highlighter: Highlighter | null = null;
let highlighterLoad: Promise<Highlighter> | null = null;

function loadHighlighter(): Promise<Highlighter> {
  highlighterLoad ??= Promise.all([import('highlight.js/lib/common'), import('dompurify')]).then(
    ([hljs, purify]) => (highlighter = { hljs: hljs.default, purify: purify.default }),
    (error: unknown) => {
      highlighterLoad = null;
      throw error;
    },
  );
  return highlighterLoad;
}

// Highlighted code by language and text, so a block that scrolls back in (or a chat opened
// again) shows its colours at once. Bounded in characters (a reply may hold a whole file):
// the oldest entries go first, and a block too large for a share of the budget is not kept.
const highlighted = new Map<string, string>();
const highlightBudget = 4_000_000;
let highlightedSize = 0;

function rememberHighlight(key: string, html: string): void {
  const size = key.length + html.length;
  if (size > highlightBudget / 8 || highlighted.has(key)) return;
  highlighted.set(key, html);
  highlightedSize += size;
  for (const [oldKey, oldHtml] of highlighted) {
    if (highlightedSize <= highlightBudget) break;
    highlighted.delete(oldKey);
    highlightedSize -= oldKey.length + oldHtml.length;
  }
}

// Runs `work` once the page has painted and is idle (soon, at the latest); returns a cancel.
function whenIdle(work: () => void): () => void {
  const idle = (globalThis as { requestIdleCallback?: (f: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
  const cancelIdle = (globalThis as { cancelIdleCallback?: (h: number) => void }).cancelIdleCallback;
  if (idle && cancelIdle) {
    const handle = idle(work, { timeout: 200 });
    return () => cancelIdle(handle);
  }
  const handle = setTimeout(work, 16);
  return () => clearTimeout(handle);
}

function colourCode(h: Highlighter, language: string, code: string): string | null {
  if (!h.hljs.getLanguage(language)) return null;
  return h.purify.sanitize(h.hljs.highlight(code, { language, ignoreIllegals: true }).value);
}

function CodeBlock({ language, code }: { language: string; code: string }) {
  const { t } = useTexts();
  const [copied, setCopied] = useState(false);
  const key = `${language}\u0000${code}`;
  // A block first shows its code plain and is coloured once the page is idle: a chat that
  // opens draws its first screen without waiting for the highlighter. highlight.js escapes
  // the code it wraps; DOMPurify still checks what reaches the page.
  const [shown, setShown] = useState<{ key: string; html: string } | null>(() => {
    const html = highlighted.get(key);
    return html === undefined ? null : { key, html };
  });
  // A block already coloured whose text changes (a reply streaming into it) is coloured again
  // as it renders, rather than going plain until the next idle moment.
  const grown = shown !== null && shown.key !== key && highlighter !== null && language !== '';
  const now = useMemo(() => (grown && highlighter ? colourCode(highlighter, language, code) : null), [grown, language, code]);
  const html = shown?.key === key ? shown.html : (highlighted.get(key) ?? now);
  useEffect(() => {
    if (!language || html !== null) return;
    let live = true;
    let cancel = () => {};
    const colour = (h: Highlighter) => {
      if (!live) return;
      cancel = whenIdle(() => {
        if (!live) return;
        const out = colourCode(h, language, code);
        if (out === null) return;
        rememberHighlight(key, out);
        setShown({ key, html: out });
      });
    };
    if (highlighter) colour(highlighter);
    else
      loadHighlighter().then(colour, (error: unknown) => console.warn('code highlighter failed to load', error));
    return () => {
      live = false;
      cancel();
    };
  }, [key, language, code, html]);
  return (
    <div className="code-block">
      <div className="code-block__bar">
        <span className="code-block__lang">{language || 'text'}</span>
        <button
          type="button"
          className="code-block__copy"
          onClick={() => {
            void navigator.clipboard?.writeText(maskSecrets(code)).then(() => setCopied(true), () => {});
            setTimeout(() => setCopied(false), 1500);
          }}
        >
          {copied ? t('chat.action.copied') : t('chat.action.copyCode')}
        </button>
      </div>
      <pre className="code-block__pre" tabIndex={0}>
        {/* Line numbers: drawn only when the appearance preference asks for them. */}
        <span className="code-block__lines" aria-hidden="true">
          {lineNumbers(code)}
        </span>
        {html !== null ? <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} /> : <code>{code}</code>}
      </pre>
    </div>
  );
}

function lineNumbers(code: string): string {
  const n = code.replace(/\n$/, '').split('\n').length;
  return Array.from({ length: n }, (_, i) => String(i + 1)).join('\n');
}

const components: Components = {
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const text = textOf(children);
    const lang = /language-([\w+#.-]+)/.exec(className ?? '')?.[1] ?? '';
    if (!lang && !text.includes('\n')) return <code className="inline-code">{maskSecrets(text)}</code>;
    return <CodeBlock language={lang.toLowerCase()} code={maskSecrets(text.replace(/\n$/, ''))} />;
  },
  a: ({ href, children }) => (
    <a
      href={href || undefined}
      rel="noopener noreferrer nofollow"
      target="_blank"
      onClick={(e) => {
        e.preventDefault();
        void openLink(href);
      }}
    >
      {children}
    </a>
  ),
  // Remote images are never fetched on their own: the reader clicks to open them.
  img: ({ src, alt }) => {
    const url = typeof src === 'string' ? src : '';
    return (
      <a
        className="md-image-link"
        href={url || undefined}
        rel="noopener noreferrer nofollow"
        target="_blank"
        onClick={(e) => {
          e.preventDefault();
          void openLink(url);
        }}
      >
        🖼 {alt || url}
      </a>
    );
  },
};

// Parsed pieces by their text. The renderer is a pure function of the text, so a piece that
// scrolls out and back in (or a reply opened again) is not parsed a second time.
const parsed = new Map<string, ReactElement>();
const parsedLimit = 600;

// Renders one piece. `onTree`, when given, receives the Markdown tree of that render with
// whether the rendered text kept the piece's lines, and `onBlocks` the source lines of the
// rendered top-level elements, in order.
function renderPiece(
  r: Renderer,
  text: string,
  keep: boolean,
  onTree?: (tree: MarkdownTree, sameLines: boolean) => void,
  onBlocks?: (lines: (number | null)[]) => void,
): ReactElement {
  const hit = parsed.get(text);
  if (hit) {
    parsed.delete(text);
    parsed.set(text, hit);
    return hit;
  }
  const masked = maskSecrets(text);
  const element = r.Markdown({
    remarkPlugins: onTree ? [...r.remarkPlugins, treeTap((tree) => onTree(tree, linesKept(text, masked)))] : r.remarkPlugins,
    rehypePlugins: onBlocks ? [blockTap(onBlocks)] : undefined,
    skipHtml: true,
    urlTransform: safeUrl,
    components,
    children: masked,
  });
  if (keep) remember(text, element);
  return element;
}

function remember(text: string, element: ReactElement): void {
  parsed.set(text, element);
  if (parsed.size > parsedLimit) parsed.delete(parsed.keys().next().value as string);
}

// A short document with the constructs replies use. Parsing it once, while a chat's stored
// messages are on their way, compiles the parser's code paths in the script engine, so the
// first rows of the chat do not pay for that; the code highlighter is fetched at the same time.
const warmUpText = [
  '## Heading',
  '',
  'Some **strong**, *emphasis*, ~~struck~~ and `inline code`, a [link](https://example.com) and https://example.com/x.',
  '',
  '- item one',
  '- [x] item two',
  '  1. nested',
  '',
  '> quoted',
  '',
  '| a | b |',
  '|---|---|',
  '| 1 | 2 |',
  '',
  '```ts',
  'const value = compute(1);',
  '```',
  '',
].join('\n');
// Prose for the warm-up's later passes: the text scanners (autolinks, emphasis) run over
// every character of a reply, so they are what must be compiled best.
const warmUpProse = Array.from({ length: 24 }, (_, i) => `word${i} agent **session** stream, \`code\` and render${i % 3 ? '.' : ' https://example.com/p'}`).join(' ');
let warmed = false;

// Parses the warm-up text several times while the page is idle, a few milliseconds at a time:
// one pass leaves the parser's code interpreted, and the first rows of a chat would still pay
// for its compilation. The passes end after a fixed count.
export function warmMarkdown(): void {
  if (warmed) return;
  warmed = true;
  const idle = (globalThis as { requestIdleCallback?: (fn: (deadline?: { timeRemaining(): number }) => void, options?: { timeout: number }) => number }).requestIdleCallback;
  const later = (fn: () => void) => (idle ? idle(fn, { timeout: 1000 }) : setTimeout(fn, 0));
  let passes = 0;
  const pass = (r: Renderer) => {
    const began = performance.now();
    while (passes < warmUpPasses && performance.now() - began < 6) {
      void renderPiece(r, passes === 0 ? warmUpText : `${warmUpText}\n${warmUpProse} ${passes}`, false);
      passes++;
    }
    if (passes < warmUpPasses) later(() => pass(r));
  };
  later(() => {
    loadMarkdownRenderer().then(
      (r) => pass(r),
      () => {},
    );
    loadHighlighter().catch(() => {});
  });
}
const warmUpPasses = 40;

const MarkdownBlock = memo(function MarkdownBlock({ text, keep, r }: { text: string; keep: boolean; r: Renderer | null }) {
  if (!r) return <p className="markdown__plain">{maskSecrets(text)}</p>;
  return renderPiece(r, text, keep);
});

// The growing end of a reply: rendered on every update and not kept (each of its versions is
// seen once while the reply streams), its tree handed to the piece cutter. The part that the
// cutter settles is kept under its own text, so it becomes a settled piece without being parsed
// a second time.
const TailBlock = memo(function TailBlock({ text, shown, keep, pieces, r }: { text: string; shown: string; keep: boolean; pieces: MarkdownPieces; r: Renderer | null }) {
  if (!r) return <p className="markdown__plain">{maskSecrets(shown)}</p>;
  let blocks: (number | null)[] | null = null;
  const element = renderPiece(
    r,
    shown,
    keep,
    (tree, sameLines) => pieces.note(text, tree, sameLines),
    (lines) => (blocks = lines),
  );
  const settles = pieces.noted();
  if (settles > 0 && blocks) {
    const settled = text.slice(0, settles);
    const before = elementsBefore(element, blocks, settled.split('\n').length);
    if (before && !parsed.has(settled)) remember(settled, before);
  }
  return element;
});

// Settled pieces in runs: a render while the reply grows looks at one element per run, and a
// run whose pieces are all settled is not rendered again.
const runLength = 32;

const PieceRun = memo(
  function PieceRun({ pieces, from, to, r }: { pieces: readonly string[]; from: number; to: number; r: Renderer | null }) {
    const out: ReactElement[] = [];
    for (let i = from; i < to; i++)
      out.push(
        <div key={i} className="markdown__piece">
          <MarkdownBlock text={pieces[i]} keep r={r} />
        </div>,
      );
    return <>{out}</>;
  },
  // The settled array only grows while it is the same array, so the same bounds mean the same pieces.
  (a, b) => a.pieces === b.pieces && a.from === b.from && a.to === b.to && a.r === b.r,
);

// How much new text one render may take on: a reply that grew by more (a burst, or a long reply
// shown for the first time) is caught up in steps, each a short task.
const step = 3_072;

// The next text to show on the way from `prev` to `now`: all of it when close, else one step,
// ended at a line break when there is one in the step.
function nextShown(prev: string, now: string): string {
  const from = continues(now, prev) ? prev.length : 0;
  if (now.length - from <= step) return now;
  const nl = now.lastIndexOf('\n', from + step - 1);
  return now.slice(0, nl > from ? nl + 1 : from + step);
}

// The text a reply shows: a streaming reply follows its stored text at most once per delay
// that grows with its length; a finished reply shows at once, unless it is far ahead of what
// is shown.
function useRenderedText(text: string, streaming: boolean): string {
  // A streaming reply that comes into view draws its row first and its text once that frame is
  // painted: the row is added by a render of the whole timeline, which is long enough on its own,
  // and the timeline that follows the end has taken in the row by then.
  const [shown, setShown] = useState(() => (streaming ? '' : nextShown('', text)));
  const latest = useRef(text);
  // Cancels the next step while one is scheduled.
  const pending = useRef<(() => void) | null>(null);
  const shownAt = useRef(0);
  latest.current = text;
  useEffect(() => {
    shownAt.current = performance.now();
  }, [shown]);
  useEffect(() => {
    if (shown === text || pending.current) return;
    const grows = continues(text, shown);
    const gap = grows ? text.length - shown.length : text.length;
    if (!streaming && gap <= step) {
      setShown(text);
      return;
    }
    const next = () => {
      pending.current = null;
      setShown((prev) => nextShown(prev, latest.current));
    };
    if (shown === '' && streaming) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const frame = requestAnimationFrame(() => (timer = setTimeout(next)));
      pending.current = () => {
        cancelAnimationFrame(frame);
        clearTimeout(timer);
      };
      return;
    }
    // A catch-up step follows the last at once, in a task of its own. Otherwise the delay counts
    // from the last render, so text that waited in the buffers already is not held back a full
    // delay again.
    const wait = gap > step ? 0 : Math.max(0, shownAt.current + markdownDelay(text.length, true) - performance.now());
    const timer = setTimeout(next, wait);
    pending.current = () => clearTimeout(timer);
  }, [text, streaming, shown]);
  useEffect(() => () => pending.current?.(), []);
  return shown;
}

export const MarkdownText = memo(function MarkdownText({ text, streaming }: { text: string; streaming: boolean }) {
  const shown = useRenderedText(text, streaming);
  const r = useMarkdownRenderer();
  const cutter = useRef<MarkdownPieces | null>(null);
  const pieces = (cutter.current ??= new MarkdownPieces()).update(shown);
  const whole = !streaming && pieces.definitions;
  // The render that found the first definitions, in its last piece, is followed by one more.
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!streaming && !whole && cutter.current?.hasDefinitions()) rerender();
  });
  // A finished text with reference definitions or footnotes renders whole: they reach across pieces.
  if (whole)
    return (
      <div className="markdown" data-rendered-length={text.length}>
        <div className="markdown__piece">
          <MarkdownBlock text={text} keep r={r} />
        </div>
      </div>
    );
  const runs: ReactElement[] = [];
  for (let i = 0; i < pieces.count; i += runLength)
    runs.push(<PieceRun key={i} pieces={pieces.settled} from={i} to={Math.min(pieces.count, i + runLength)} r={r} />);
  return (
    <div className="markdown" data-rendered-length={shown.length}>
      {runs}
      {pieces.tail ? (
        <div key="tail" className="markdown__piece">
          <TailBlock text={pieces.tail} shown={streaming ? closeOpenMarkers(pieces.tail) : pieces.tail} keep={!streaming} pieces={cutter.current} r={r} />
        </div>
      ) : null}
    </div>
  );
});
