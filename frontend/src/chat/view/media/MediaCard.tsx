// Cards for the pictures, videos and sounds attached to a prompt or named in a reply. A picture
// shows a thumbnail made by the program and opens a viewer over the message's pictures; video
// and audio play in place with the native controls. Every card says what went wrong when its
// file is missing, refused or the media server does not answer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { mediaImageThumb, pathOpen } from '../../../generated/commands';
import { isDesktopHost } from '../../../client/host';
import { useTexts } from '../../../app/context';
import { useAttachmentMenu } from './cardMenu';
import type { Attachment } from '../../transcript';
import { diagnose, isWebAddress, localMediaUrl, mediaEndpoint, mediaKind, type CardProblem, type MediaKind } from './url';
import './media.css';

type Phase = { state: 'loading' } | { state: 'ready'; url: string } | { state: 'problem'; problem: CardProblem };

const problemKey: Record<CardProblem, string> = {
  missing: 'chat.media.missing',
  refused: 'chat.media.refused',
  unavailable: 'chat.media.unavailable',
  failed: 'chat.media.failed',
  host_only: 'chat.media.hostOnly',
};

export function isMediaAttachment(a: Attachment): boolean {
  return !a.isDir && mediaKind(a.path) !== null;
}

// The URL of the file itself, once the endpoint question is settled.
function useSource(path: string, kind: MediaKind): Phase {
  const [phase, setPhase] = useState<Phase>({ state: 'loading' });
  useEffect(() => {
    let live = true;
    setPhase({ state: 'loading' });
    const desktop = isDesktopHost();
    if (isWebAddress(path) || !desktop) {
      const url = localMediaUrl(path, kind, null, desktop);
      setPhase(url ? { state: 'ready', url } : { state: 'problem', problem: 'host_only' });
      return;
    }
    void mediaEndpoint().then((endpoint) => {
      if (!live) return;
      const url = localMediaUrl(path, kind, endpoint, true);
      setPhase(url ? { state: 'ready', url } : { state: 'problem', problem: 'unavailable' });
    });
    return () => {
      live = false;
    };
  }, [path, kind]);
  return phase;
}

function thumbPathOf(value: unknown): string | null {
  if (!value || typeof value !== 'object') return null;
  const p = (value as Record<string, unknown>).thumbPath;
  return typeof p === 'string' && p !== '' ? p : null;
}

// A picture's thumbnail: the program's scaled copy for a local file, the file itself when no
// thumbnail can be made (an animated picture, a vector drawing) and the original loads.
function useThumbnail(path: string, source: Phase): Phase {
  const [phase, setPhase] = useState<Phase>({ state: 'loading' });
  useEffect(() => {
    let live = true;
    if (source.state !== 'ready') {
      setPhase(source);
      return;
    }
    if (isWebAddress(path)) {
      setPhase(source);
      return;
    }
    setPhase({ state: 'loading' });
    void (async () => {
      let url = source.url;
      try {
        const thumb = thumbPathOf(await mediaImageThumb({ pathOrUrl: path }));
        const endpoint = await mediaEndpoint();
        const made = thumb ? localMediaUrl(thumb, 'image', endpoint, true) : null;
        if (made) url = made;
      } catch {
        // The original is tried; its own failure says what is wrong with it.
      }
      if (live) setPhase({ state: 'ready', url });
    })();
    return () => {
      live = false;
    };
  }, [path, source]);
  return phase;
}

// A file that exists but does not play here may still play in the system's own player.
function ProblemLine({ problem, path, player }: { problem: CardProblem; path: string; player: boolean }) {
  const { t } = useTexts();
  return (
    <p className="media-card__problem" role="alert">
      {t(problemKey[problem])}
      {player && (problem === 'failed' || problem === 'unavailable') && !isWebAddress(path) && isDesktopHost() ? (
        <button type="button" className="media-card__external" onClick={() => void pathOpen({ path }).catch(() => {})}>
          {t('chat.media.openExternal')}
        </button>
      ) : null}
    </p>
  );
}

// What became of the file at one URL: kept together with the URL, so that a card moved to
// another URL starts over by itself. Resetting it in an effect instead would race the
// element's own events: a picture already in the web view's cache loads at once, and its load
// event can come before the effect that would then wipe it.
type Seen = { url: string; loaded: boolean; problem: CardProblem | null };

function useSeen(url: string | null) {
  const [seen, setSeen] = useState<Seen | null>(null);
  const now = url !== null && seen?.url === url ? seen : null;
  const settle = useCallback((at: string | null, loaded: boolean, problem: CardProblem | null) => {
    if (at === null) return;
    setSeen((prev) => (prev && prev.url === at && prev.loaded === loaded && prev.problem === problem ? prev : { url: at, loaded, problem }));
  }, []);
  return { loaded: now?.loaded ?? false, problem: now?.problem ?? null, settle };
}

export function ImageCard({ a, onView }: { a: Attachment; onView: () => void }) {
  const { t } = useTexts();
  const source = useSource(a.path, 'image');
  const thumb = useThumbnail(a.path, source);
  const { loaded, problem, settle } = useSeen(thumb.state === 'ready' ? thumb.url : null);
  const { menu, open, onKeyDown } = useAttachmentMenu(a, 'image', onView);
  // A picture that is complete when it enters the page (decoded from the cache) counts as
  // loaded at once, whatever the order of its load event and the card's own updates.
  const picture = useCallback(
    (img: HTMLImageElement | null) => {
      if (img?.complete && img.naturalWidth > 0) settle(img.getAttribute('src'), true, null);
    },
    [settle],
  );
  const failed = problem ?? (thumb.state === 'problem' ? thumb.problem : null);
  const tooltip = failed ? t(problemKey[failed]) : !loaded ? t('chat.media.loading') : a.path;
  return (
    <li className={`media-card media-card--image ${failed ? 'media-card--problem' : ''}`} title={tooltip} onContextMenu={open} onKeyDown={onKeyDown} data-media-state={failed ? failed : loaded ? 'ready' : 'loading'}>
      <button type="button" className="media-card__picture" onClick={onView} disabled={!!failed} aria-label={t('chat.media.viewNamed', { name: a.name })}>
        {thumb.state === 'ready' && !problem ? (
          <img
            ref={picture}
            src={thumb.url}
            alt={a.name}
            onLoad={(e) => settle(e.currentTarget.getAttribute('src'), true, null)}
            onError={(e) => {
              const at = e.currentTarget.getAttribute('src');
              // Ask the server about the file itself: the element's error says nothing of why.
              void (async () => {
                const endpoint = await mediaEndpoint();
                const url = localMediaUrl(a.path, 'image', endpoint, isDesktopHost()) ?? at ?? thumb.url;
                settle(at, false, await diagnose(url));
              })();
            }}
          />
        ) : null}
        {!failed && !loaded ? <span className="media-card__loading">{t('chat.media.loading')}</span> : null}
      </button>
      {failed ? <ProblemLine problem={failed} path={a.path} player={false} /> : null}
      <span className="media-card__name">{a.name}</span>
      {menu}
    </li>
  );
}

export function PlayerCard({ a, kind }: { a: Attachment; kind: 'video' | 'audio' }) {
  const { t } = useTexts();
  const source = useSource(a.path, kind);
  const { problem, settle } = useSeen(source.state === 'ready' ? source.url : null);
  const { menu, open, onKeyDown } = useAttachmentMenu(a, kind, () => {});
  const failed = problem ?? (source.state === 'problem' ? source.problem : null);
  const label = t(kind === 'video' ? 'chat.media.videoNamed' : 'chat.media.audioNamed', { name: a.name });
  const onError = () => {
    if (source.state === 'ready') void diagnose(source.url).then((p) => settle(source.url, false, p));
  };
  return (
    <li className={`media-card media-card--${kind} ${failed ? 'media-card--problem' : ''}`} title={a.path} onContextMenu={open} onKeyDown={onKeyDown} data-media-state={failed ?? source.state}>
      {source.state === 'ready' && !problem ? (
        kind === 'video' ? (
          <video src={source.url} controls playsInline preload="metadata" aria-label={label} onError={onError} />
        ) : (
          <audio src={source.url} controls preload="metadata" aria-label={label} onError={onError} />
        )
      ) : null}
      {source.state === 'loading' ? <span className="media-card__loading">{t('chat.media.loading')}</span> : null}
      {failed ? <ProblemLine problem={failed} path={a.path} player /> : null}
      <span className="media-card__name">{a.name}</span>
      {menu}
    </li>
  );
}

// The message's pictures one at a time, over the page: arrows move, Escape closes, focus goes
// back to the card that opened it.
export function ImageViewer({ list, start, onClose }: { list: readonly Attachment[]; start: number; onClose: () => void }) {
  const { t } = useTexts();
  const [index, setIndex] = useState(start);
  const [url, setUrl] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const a = list[Math.min(index, list.length - 1)];
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.focus();
    return () => before?.focus?.();
  }, []);
  useEffect(() => {
    let live = true;
    setUrl(null);
    void mediaEndpoint().then((endpoint) => {
      if (live) setUrl(localMediaUrl(a.path, 'image', endpoint, isDesktopHost()));
    });
    return () => {
      live = false;
    };
  }, [a.path]);
  const step = (d: number) => setIndex((i) => (i + d + list.length) % list.length);
  return (
    <div
      className="media-viewer"
      role="dialog"
      aria-modal="true"
      aria-label={t('chat.media.viewer')}
      tabIndex={-1}
      ref={ref}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
        else if (e.key === 'ArrowLeft') step(-1);
        else if (e.key === 'ArrowRight') step(1);
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <figure className="media-viewer__figure">
        {url ? <img src={url} alt={a.name} /> : <p className="media-card__problem">{t('chat.media.hostOnly')}</p>}
        <figcaption>
          {a.name}
          {list.length > 1 ? <span className="media-viewer__count">{t('chat.media.counter', { i: index + 1, n: list.length })}</span> : null}
        </figcaption>
      </figure>
      <div className="media-viewer__bar">
        {list.length > 1 ? (
          <>
            <button type="button" onClick={() => step(-1)} aria-label={t('chat.media.previous')}>
              ‹
            </button>
            <button type="button" onClick={() => step(1)} aria-label={t('chat.media.next')}>
              ›
            </button>
          </>
        ) : null}
        <button type="button" onClick={onClose} aria-label={t('chat.media.close')}>
          ✕
        </button>
      </div>
    </div>
  );
}

// The media cards of one attachment list, with the viewer over its pictures.
export function MediaCard({ a, images }: { a: Attachment; images: readonly Attachment[] }) {
  const [viewing, setViewing] = useState<number | null>(null);
  const kind = mediaKind(a.path);
  if (kind === 'image') {
    return (
      <>
        <ImageCard a={a} onView={() => setViewing(Math.max(0, images.findIndex((x) => x.path === a.path)))} />
        {viewing !== null ? createPortal(<ImageViewer list={images} start={viewing} onClose={() => setViewing(null)} />, document.body) : null}
      </>
    );
  }
  if (kind === 'video' || kind === 'audio') return <PlayerCard a={a} kind={kind} />;
  return null;
}
