// Agent Markdown, inert: no raw HTML, links that open only on a click and only for web
// addresses, images shown as links instead of being fetched, highlighted code. A long reply is
// split into blocks rendered one by one, so while it streams only its last block is parsed
// again, and a streaming text is rendered at most a few times a second.
import hljs from 'highlight.js/lib/common';
import DOMPurify from 'dompurify';
import { memo, useEffect, useRef, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { maskSecrets } from '../../app/logic';
import { useTexts } from '../../app/context';
import { markdownDelay } from '../live';
import { openLink } from './links';
import { closeOpenMarkers, isWebLink, splitMarkdownBlocks } from './logic';

const remarkPlugins = [remarkGfm];

function safeUrl(url: string): string {
  return isWebLink(url) || url.startsWith('#') ? url : '';
}

function textOf(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(textOf).join('');
  return '';
}

function CodeBlock({ language, code }: { language: string; code: string }) {
  const { t } = useTexts();
  const [copied, setCopied] = useState(false);
  const known = language && hljs.getLanguage(language);
  // highlight.js escapes the code it wraps; DOMPurify still checks what reaches the page.
  const html = known ? DOMPurify.sanitize(hljs.highlight(code, { language, ignoreIllegals: true }).value) : null;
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

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} skipHtml urlTransform={safeUrl} components={components}>
      {maskSecrets(text)}
    </ReactMarkdown>
  );
});

// The text a streaming reply shows: it follows the stored text after a delay that grows
// with its length; a finished reply shows at once.
function useRenderedText(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  latest.current = text;
  useEffect(() => {
    if (!streaming) {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setShown(text);
      return;
    }
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      setShown(latest.current);
    }, markdownDelay(text.length, true));
  }, [text, streaming]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return streaming ? shown : text;
}

export const Markdown = memo(function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  const shown = useRenderedText(text, streaming);
  const blocks = splitMarkdownBlocks(shown);
  if (streaming && blocks.length) blocks[blocks.length - 1] = closeOpenMarkers(blocks[blocks.length - 1]);
  return (
    <div className="markdown" data-rendered-length={shown.length}>
      {blocks.map((b, i) => (
        <MarkdownBlock key={i} text={b} />
      ))}
    </div>
  );
});
