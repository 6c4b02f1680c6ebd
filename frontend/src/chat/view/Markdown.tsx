// Agent Markdown, inert: no raw HTML, links that open only on a click and only for web
// addresses, images shown as links instead of being fetched, highlighted code. A long reply is
// split into blocks rendered one by one, so while it streams only its last block is parsed
// again, and a streaming text is rendered at most a few times a second. The highlighter is a
// chunk of its own, loaded with the first code block; until then code shows plain. The
// Markdown parser is a chunk too, loaded as soon as the workbench is up (and by the first
// reply shown, at the latest); until it is there a reply shows as plain text.
import { memo, useEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import type { Components } from 'react-markdown';
import { maskSecrets } from '../../app/logic';
import { useTexts } from '../../app/context';
import { markdownDelay } from '../live';
import { openLink } from './links';
import { closeOpenMarkers, groupBlocks, isWebLink, splitMarkdownBlocks } from './logic';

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

function CodeBlock({ language, code }: { language: string; code: string }) {
  const { t } = useTexts();
  const [copied, setCopied] = useState(false);
  const [loaded, setLoaded] = useState<Highlighter | null>(highlighter);
  useEffect(() => {
    if (loaded || !language) return;
    let live = true;
    loadHighlighter().then(
      (h) => live && setLoaded(h),
      (error: unknown) => console.warn('code highlighter failed to load', error),
    );
    return () => {
      live = false;
    };
  }, [loaded, language]);
  const known = language && loaded?.hljs.getLanguage(language);
  // highlight.js escapes the code it wraps; DOMPurify still checks what reaches the page.
  const html = known && loaded ? loaded.purify.sanitize(loaded.hljs.highlight(code, { language, ignoreIllegals: true }).value) : null;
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
        {html !== null ? <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} /> : <code>{code}</code>}
      </pre>
    </div>
  );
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

function renderPiece(r: Renderer, text: string, keep: boolean): ReactElement {
  const hit = parsed.get(text);
  if (hit) {
    parsed.delete(text);
    parsed.set(text, hit);
    return hit;
  }
  const element = r.Markdown({ remarkPlugins: r.remarkPlugins, skipHtml: true, urlTransform: safeUrl, components, children: maskSecrets(text) });
  if (!keep) return element;
  parsed.set(text, element);
  if (parsed.size > parsedLimit) parsed.delete(parsed.keys().next().value as string);
  return element;
}

// A short document with the constructs replies use. Parsing it once, while a chat's stored
// messages are on their way, compiles the parser's code paths in the script engine, so the
// first rows of the chat do not pay for that; the code highlighter is fetched at the same time,
// so code blocks show highlighted in the first paint instead of plain first.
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
let warmed = false;

export function warmMarkdown(): void {
  if (warmed) return;
  warmed = true;
  const run = () => {
    loadMarkdownRenderer().then(
      (r) => void renderPiece(r, warmUpText, false),
      () => {},
    );
    loadHighlighter().catch(() => {});
  };
  const idle = (globalThis as { requestIdleCallback?: (fn: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(run, { timeout: 200 });
  else setTimeout(run, 0);
}

// The growing end of a streaming reply is not kept: each of its versions is seen once.
const MarkdownBlock = memo(function MarkdownBlock({ text, keep, r }: { text: string; keep: boolean; r: Renderer | null }) {
  if (!r) return <p className="markdown__plain">{maskSecrets(text)}</p>;
  return renderPiece(r, text, keep);
});

// How much new text one render may parse: a reply that grew by more (a burst, or a long
// reply shown for the first time) is caught up in steps, each a short task.
const step = 8_192;

// The text a reply shows: a streaming reply follows its stored text after a delay that grows
// with its length; a finished reply shows at once, unless it is far ahead of what is shown.
function useRenderedText(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(() => (text.length > step ? text.slice(0, step) : text));
  const latest = useRef(text);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  latest.current = text;
  useEffect(() => {
    if (shown === text || timer.current) return;
    const grows = text.startsWith(shown);
    const gap = grows ? text.length - shown.length : text.length;
    if (!streaming && gap <= step) {
      setShown(text);
      return;
    }
    timer.current = setTimeout(
      () => {
        timer.current = null;
        setShown((prev) => {
          const now = latest.current;
          if (!now.startsWith(prev)) return now.length > step ? now.slice(0, step) : now;
          return now.length - prev.length > step ? now.slice(0, prev.length + step) : now;
        });
      },
      gap > step ? 16 : markdownDelay(text.length, true),
    );
  }, [text, streaming, shown]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return shown;
}

export const MarkdownText = memo(function MarkdownText({ text, streaming }: { text: string; streaming: boolean }) {
  const shown = useRenderedText(text, streaming);
  const r = useMarkdownRenderer();
  const pieces = groupBlocks(splitMarkdownBlocks(shown));
  if (streaming && pieces.length) pieces[pieces.length - 1] = closeOpenMarkers(pieces[pieces.length - 1]);
  return (
    <div className="markdown" data-rendered-length={shown.length}>
      {pieces.map((b, i) => (
        <div key={i} className="markdown__piece">
          <MarkdownBlock text={b} keep={!streaming || i < pieces.length - 1} r={r} />
        </div>
      ))}
    </div>
  );
});
