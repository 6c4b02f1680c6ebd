// The scrolling timeline of the viewed session. Long transcripts are virtualised: only the
// rows near the viewport (and the few that must stay, like the active reply) are in the DOM.
// The view sticks to the bottom while the reader is near it and lets go when they scroll up.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useTexts } from '../../app/context';
import { isDesktopHost } from '../../client/host';
import { readPref } from '../../prefs/table';
import { getWorkspace, isBusy, onStoredMessagesConverted, showChatToast, useViewedTranscript, useWorkspace } from '../live';
import { createNormalizer, displayedRows, isPrompt, parseTranscriptFilter, type TranscriptFilter, type TranscriptMessage } from '../transcript';
import { estimateRowHeight, rowKind } from './logic';
import { AssistantRow, CompactRow, EndRow, ErrorRow, ToolGroupRow, UserRow, type PromptPlace } from './Rows';
import { regenerableReplyId } from './turns';
import { FindBar } from './FindBar';
import { activeMatch, closeFind, findMatches, findStore, occurrences, type FindMatch } from './find';
import { useStore } from '../seam/store';
import { locateMessage, locateStore } from './locate';
import { isMenuKey, PopupMenu } from '../seam/ui';
import { addToInput } from '../composer/send';
import { maskSecrets } from '../../app/logic';

interface Row {
  key: string;
  messages: TranscriptMessage[];
}

// Counts renders of the transcript for the benchmark: typing elsewhere must not add any.
const stats = { transcriptRenders: 0 };
(globalThis as Record<string, unknown>).__PELMOR_CHAT_STATS__ = stats;

function useTranscriptFilter(): TranscriptFilter {
  const [filter, setFilter] = useState<TranscriptFilter>(() => parseTranscriptFilter(readPref('pelmor.transcriptFilter')));
  useEffect(() => {
    const changed = () => setFilter(parseTranscriptFilter(readPref('pelmor.transcriptFilter')));
    window.addEventListener('dovu-transcript-filter-change', changed);
    return () => window.removeEventListener('dovu-transcript-filter-change', changed);
  }, []);
  return filter;
}

onStoredMessagesConverted((messages) => {
  for (const m of messages) estimateRowHeight(m);
});

function groupRows(list: readonly TranscriptMessage[]): Row[] {
  const rows: Row[] = [];
  for (const m of list) {
    const kind = rowKind(m);
    if (kind === 'hidden') continue;
    const last = rows[rows.length - 1];
    if (kind === 'tool' && last && rowKind(last.messages[0]) === 'tool') last.messages = [...last.messages, m];
    else rows.push({ key: m.id, messages: [m] });
  }
  return rows;
}

// Where the turn actions stand: which prompt is the last, each prompt's position, and the
// reply that "Regenerate" replaces (with the prompt it would resend).
interface TurnPlaces {
  promptIndex: Map<string, number>;
  prompts: number;
  lastPromptId: string | null;
  regenerableId: string | null;
  regenerateFrom: TranscriptMessage | null;
  idle: boolean;
  canChange: boolean;
}

function turnPlaces(list: readonly TranscriptMessage[], idle: boolean): TurnPlaces {
  const promptIndex = new Map<string, number>();
  let last: TranscriptMessage | null = null;
  for (const m of list)
    if (isPrompt(m)) {
      promptIndex.set(m.id, promptIndex.size);
      last = m;
    }
  const regenerableId = regenerableReplyId(list);
  const canChange = isDesktopHost();
  return { promptIndex, prompts: promptIndex.size, lastPromptId: last?.id ?? null, regenerableId, regenerateFrom: canChange && regenerableId ? last : null, idle, canChange };
}

function placeOf(m: TranscriptMessage, turns: TurnPlaces): PromptPlace {
  const index = turns.promptIndex.get(m.id) ?? null;
  return { canChange: turns.canChange, isLast: m.id === turns.lastPromptId, promptIndex: index, hasLaterTurn: index !== null && index < turns.prompts - 1, idle: turns.idle };
}

const samePlace = (a: PromptPlace, b: PromptPlace) => a.canChange === b.canChange && a.isLast === b.isLast && a.promptIndex === b.promptIndex && a.hasLaterTurn === b.hasLaterTurn && a.idle === b.idle;

const RowView = memo(
  function RowView({ row, sessionId, place, regenerateFrom }: { row: Row; sessionId: string | null; place: PromptPlace; regenerateFrom: TranscriptMessage | null }) {
    const m = row.messages[0];
    switch (rowKind(m)) {
      case 'end':
        return <EndRow m={m} />;
      case 'compact':
        return <CompactRow m={m} />;
      case 'tool':
        return <ToolGroupRow rows={row.messages} />;
      case 'user':
        return <UserRow m={m} sessionId={sessionId} place={place} />;
      case 'error':
        return <ErrorRow m={m} regenerateFrom={regenerateFrom} />;
      case 'assistant':
        return <AssistantRow m={m} sessionId={sessionId} regenerateFrom={regenerateFrom} />;
      default:
        return null;
    }
  },
  (a, b) =>
    a.sessionId === b.sessionId &&
    a.regenerateFrom === b.regenerateFrom &&
    samePlace(a.place, b.place) &&
    a.row.messages.length === b.row.messages.length &&
    a.row.messages.every((m, i) => m === b.row.messages[i]),
);

// Paints the find marks through the CSS highlight registry (no change to the rendered DOM):
// every occurrence in the shown text of the rendered messages, and the active one apart.
// Answers the active mark's range, or null.
function paintFind(root: HTMLElement, query: string, current: FindMatch | null): Range | null {
  const registry = (globalThis.CSS as unknown as { highlights?: Map<string, unknown> } | undefined)?.highlights;
  const HighlightCtor = (globalThis as unknown as { Highlight?: new (...ranges: Range[]) => unknown }).Highlight;
  const needle = query.trim().toLowerCase();
  const all: Range[] = [];
  let active: Range | null = null;
  if (needle)
    for (const row of root.querySelectorAll<HTMLElement>('[data-message-id]')) {
      const id = row.dataset.messageId;
      let n = 0;
      for (const host of row.querySelectorAll('.bubble, .markdown')) {
        const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
          for (const at of occurrences(node.data, needle)) {
            const range = document.createRange();
            range.setStart(node, at);
            range.setEnd(node, at + needle.length);
            all.push(range);
            if (current && id === current.messageId && n === current.occurrence) active = range;
            n++;
          }
        }
      }
    }
  if (registry && HighlightCtor) {
    registry.set('find-hit', new HighlightCtor(...all));
    registry.set('find-current', active ? new HighlightCtor(active) : new HighlightCtor());
  }
  return active;
}

function clearFindMarks(): void {
  const registry = (globalThis.CSS as unknown as { highlights?: Map<string, unknown> } | undefined)?.highlights;
  registry?.delete('find-hit');
  registry?.delete('find-current');
}

const virtualFrom = 16;
const bottomSlack = 100;

// The height the timeline last had, so a chat that opens can lay out its last screenful
// before the timeline has been measured.
let lastViewHeight = 0;
const viewHeightGuess = () => lastViewHeight || (typeof window === 'undefined' ? 800 : window.innerHeight);

// Memoised (it takes no props): what the chat view around it re-renders for (the opening
// flag, the screen-reader line, a dialog) is nothing the timeline shows.
export const Transcript = memo(function Transcript() {
  stats.transcriptRenders++;
  const { t } = useTexts();
  const list = useViewedTranscript();
  const sessionId = useWorkspace((s) => s.viewedSessionId);
  const busy = useWorkspace((s) => s.view.state === 'streaming' || s.view.state === 'awaiting_permission');
  const filter = useTranscriptFilter();
  const normalize = useMemo(() => createNormalizer(), [sessionId]);
  const normalized = useMemo(() => normalize(list), [list, normalize]);
  const rows = useMemo(() => groupRows(displayedRows(normalized, filter)), [normalized, filter]);
  const idle = useWorkspace((s) => !s.sendInFlight && !isBusy(s.view.state));
  const turns = useMemo(() => turnPlaces(normalized, idle), [normalized, idle]);

  // Find in chat: matches follow the transcript at most once per frame while the bar is open.
  const find = useStore(findStore);
  const [findList, setFindList] = useState<readonly TranscriptMessage[]>(normalized);
  useEffect(() => {
    if (!find.open) return;
    const frame = requestAnimationFrame(() => setFindList(normalized));
    return () => cancelAnimationFrame(frame);
  }, [normalized, find.open]);
  const matches = useMemo(() => (find.open ? findMatches(findList, find.query) : []), [findList, find.open, find.query]);
  const current = find.open ? activeMatch(matches, find.active) : null;
  const currentRow = current ? rows.findIndex((r) => r.key === current.messageId) : -1;
  const rowProps = (r: Row) => {
    const m = r.messages[0];
    return { place: placeOf(m, turns), regenerateFrom: m.id === turns.regenerableId ? turns.regenerateFrom : null };
  };
  const scrollRef = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const opensAtEnd = useRef(true);
  const [showLatest, setShowLatest] = useState(false);

  // Rows that stay rendered wherever the reader is: the active reply, the last prompt and the
  // last rows while busy; the last row, prompt and reply when idle.
  const keep = useMemo(() => {
    const out = new Set<number>();
    const n = rows.length;
    if (!n) return out;
    out.add(n - 1);
    if (busy && n > 1) out.add(n - 2);
    for (let i = n - 1; i >= 0; i--) if (isPrompt(rows[i].messages[0])) {
      out.add(i);
      break;
    }
    for (let i = n - 1; i >= 0; i--) if (rows[i].messages[0].role === 'assistant') {
      out.add(i);
      break;
    }
    if (currentRow >= 0) out.add(currentRow);
    return out;
  }, [rows, busy, currentRow]);

  const virtual = rows.length >= virtualFrom;
  // A long chat's first frame: its rows are put in the page without reading the layout, and the
  // virtualiser is joined to the timeline, measures them and is taken to the end in the frame
  // that paints them. The render that adds the rows and the layout that places them are then two
  // tasks, not one; nothing is drawn in between.
  const firstFrame = useRef<Set<HTMLElement> | null>(virtual ? new Set() : null);
  const [, settleFirstFrame] = useReducer((n: number) => n + 1, 0);
  // A long chat opens with only the rows it shows: the rows kept ready around them follow one
  // at a time after the first paint, so the first screen does not wait for the Markdown of
  // rows no one sees yet.
  const overscan = busy ? 3 : 5;
  const rampKey = virtual ? sessionId : null;
  const [ramp, setRamp] = useState<{ key: string | null; rows: number }>({ key: null, rows: 1 });
  const overscanNow = ramp.key === rampKey ? Math.min(ramp.rows, overscan) : 1;
  useEffect(() => {
    if (!rampKey || overscanNow >= overscan) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setRamp((r) => ({ key: rampKey, rows: r.key === rampKey ? r.rows + 1 : 2 })));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [rampKey, overscanNow, overscan]);
  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => (firstFrame.current ? null : scrollRef.current),
    estimateSize: useCallback((i: number) => estimateRowHeight(rows[i].messages[0]), [rows]),
    getItemKey: useCallback((i: number) => rows[i].key, [rows]),
    // Older history put in front keeps the rows on screen where they are (the view does not
    // render the rows that now stand at the old offset), and a row that changes height while
    // the view is at the end keeps it at the end. Not while a reply streams: re-anchoring on
    // every growth of the reply costs long tasks, and the pinned view follows the end itself.
    anchorTo: busy ? 'start' : 'end',
    overscan: overscanNow,
    rangeExtractor: useCallback(
      (range: { startIndex: number; endIndex: number; overscan: number; count: number }) => {
        // A chat opens at its end: until the view has been taken there, the rows laid out
        // are the last screenful (by their estimated heights), not the first ones that the
        // view would at once scroll away from.
        if (opensAtEnd.current && range.count > 0) {
          const out: number[] = [];
          let height = 0;
          for (let i = range.count - 1; i >= 0 && (height < viewHeightGuess() || out.length < range.overscan); i--) {
            out.unshift(i);
            if (height < viewHeightGuess()) height += estimateRowHeight(rows[i].messages[0]);
          }
          return out;
        }
        const start = Math.max(0, range.startIndex - range.overscan);
        const end = Math.min(range.count - 1, range.endIndex + range.overscan);
        const out = new Set<number>();
        for (let i = start; i <= end; i++) out.add(i);
        for (const k of keep) if (k < range.count && (pinned.current || Math.abs(k - start) <= 12 || Math.abs(k - end) <= 12)) out.add(k);
        return [...out].sort((a, b) => a - b);
      },
      [keep, rows],
    ),
  });

  // A row above the view that is measured (first rendered, or grown by a late highlight or
  // image) keeps the rows in the view where they are, whichever way the reader scrolls: the
  // scroll position takes its change of height. A row that spans the top edge counts too,
  // since its growth pushes down the rows under it. At the end, the end anchoring holds.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) =>
    !pinned.current && item.start < (instance.scrollOffset ?? 0) && !(busy && item.end > (instance.scrollOffset ?? 0));

  const measureRow = useCallback(
    (node: HTMLDivElement | null) => {
      if (node && firstFrame.current) firstFrame.current.add(node);
      else virtualizer.measureElement(node);
    },
    [virtualizer],
  );

  const atBottom = () => {
    const el = scrollRef.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= bottomSlack;
  };

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    if (el.clientHeight) lastViewHeight = el.clientHeight;
    pinned.current = atBottom();
    const always = readPref<boolean>('pelmor.backBottomAlways');
    setShowLatest(!pinned.current && (always || el.scrollHeight > el.clientHeight + 40));
  };

  const toBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    // Plain scrollTop rather than the virtualiser's scrollToIndex, whose settling loop would
    // run again on every streamed update.
    el.scrollTop = el.scrollHeight;
  }, []);

  // A newly opened chat starts at its end.
  useLayoutEffect(() => {
    pinned.current = true;
    setShowLatest(false);
  }, [sessionId]);

  // The first time, a long chat is taken to its end by the virtualiser itself: it follows
  // the end while the rows it lays out are measured, where one write of the scroll position
  // would be left short of the end by rows that turn out taller or shorter than estimated.
  useLayoutEffect(() => {
    if (!firstFrame.current) return;
    const frame = requestAnimationFrame(() => {
      const drawn = firstFrame.current ?? new Set<HTMLElement>();
      firstFrame.current = null;
      // Joined to the timeline (its size is read here, in the frame), then the rows drawn so
      // far are measured and the view taken to the end; each render is flushed before the paint.
      flushSync(settleFirstFrame);
      for (const node of drawn) if (node.isConnected) virtualizer.measureElement(node);
      opensAtEnd.current = false;
      flushSync(() => {
        if (pinned.current) virtualizer.scrollToEnd();
        settleFirstFrame();
      });
    });
    return () => cancelAnimationFrame(frame);
    // Once, for the frame that first paints the rows.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useLayoutEffect(() => {
    if (firstFrame.current || !pinned.current) return;
    opensAtEnd.current = false;
    toBottom();
    const frame = requestAnimationFrame(() => pinned.current && toBottom());
    return () => cancelAnimationFrame(frame);
    // Only a new list moves the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, toBottom]);

  // Another chat, or leaving the chat view, closes the find bar.
  useEffect(() => closeFind, [sessionId]);

  // Escape closes the bar from anywhere, unless a composition, the permission bar or a dialog
  // has it.
  useEffect(() => {
    if (!find.open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.isComposing) return;
      if (document.querySelector('dialog[open], [data-testid=permission-bar]')) return;
      closeFind();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [find.open]);

  // The marks are painted again whenever rows come and go (virtualised scrolling) or the
  // matches change; the active one is brought to the middle of the view.
  const query = find.open ? find.query : '';
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || !query.trim()) {
      clearFindMarks();
      return;
    }
    let frame = 0;
    const repaint = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => paintFind(el, query, current));
    };
    repaint();
    const observer = new MutationObserver(repaint);
    observer.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [query, current?.messageId, current?.occurrence, matches.length]);
  useEffect(() => clearFindMarks, []);
  // The active match is brought to the middle of the view: the virtual list is first taken to
  // its row (which may not be rendered at all), then, once the row is in the page, the mark
  // itself is centred (a long bubble's match may stand far from the row's middle). Rows
  // measured on the way move the content, so the mark is centred again until it stays.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || !current) return;
    pinned.current = false;
    setShowLatest(true);
    const index = rows.findIndex((r) => r.messages.some((m) => m.id === current.messageId));
    if (virtual && index >= 0) {
      const offset = virtualizer.getOffsetForIndex(index, 'center');
      if (offset) el.scrollTop = offset[0];
    }
    let tries = 0;
    let settled = 0;
    let frame = requestAnimationFrame(function seek() {
      const mark = paintFind(el, query, current);
      if (mark) {
        const r = mark.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        const off = r.top + r.height / 2 - (box.top + box.height / 2);
        if (Math.abs(off) > 2) {
          el.scrollTop += off;
          settled = 0;
        } else settled++;
      } else if (virtual && index >= 0 && tries % 4 === 3) {
        const offset = virtualizer.getOffsetForIndex(index, 'center');
        if (offset) el.scrollTop = offset[0];
      }
      if (settled < 3 && ++tries < 60) frame = requestAnimationFrame(seek);
    });
    return () => cancelAnimationFrame(frame);
    // Only a change of the active match moves the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current?.messageId, current?.occurrence, query]);

  // A deep link's message is brought to the top edge of the view once the chat has loaded;
  // the row may need a few frames to be rendered and measured.
  const locate = useStore(locateStore);
  const opening = useWorkspace((s) => s.opening);
  useEffect(() => {
    const el = scrollRef.current;
    if (!locate.messageId || opening || !el) return;
    const index = rows.findIndex((r) => r.messages.some((m) => m.id === locate.messageId));
    if (index < 0) {
      showChatToast(t('chat.link.notFound'), 3200);
      locateMessage(null);
      return;
    }
    pinned.current = false;
    setShowLatest(true);
    if (virtual) virtualizer.scrollToIndex(index, { align: 'start' });
    let tries = 0;
    let frame = requestAnimationFrame(function go() {
      const row = el.querySelector(`[data-message-id="${CSS.escape(rows[index].key)}"]`);
      if (row) {
        const margin = Math.min(48, el.clientHeight / 10);
        el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - margin;
        locateStore.set((s) => ({ ...s, messageId: null }));
      } else if (++tries < 8) frame = requestAnimationFrame(go);
    });
    return () => cancelAnimationFrame(frame);
    // A new request, the end of loading or new rows try again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [locate.tick, opening, rows.length]);

  // The selection menu: copying selected text, or adding it to the composer.
  const [selection, setSelection] = useState<{ at: { x: number; y: number }; text: string } | null>(null);
  // Opened at the pointer, or from the keyboard (the menu key, Shift+F10) under the selection.
  const openSelectionMenu = (e: { clientX: number; clientY: number } | null): boolean => {
    const sel = window.getSelection();
    const text = sel?.toString() ?? '';
    if (!text.trim() || !sel?.anchorNode || !scrollRef.current?.contains(sel.anchorNode)) return false;
    const r = sel.getRangeAt(0).getBoundingClientRect();
    setSelection({ at: e && (e.clientX || e.clientY) ? { x: e.clientX, y: e.clientY } : { x: r.left, y: r.bottom + 4 }, text: maskSecrets(text) });
    return true;
  };
  const onContextMenu = (e: React.MouseEvent) => {
    if (openSelectionMenu(e)) e.preventDefault();
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (isMenuKey(e) && openSelectionMenu(null)) e.preventDefault();
  };

  const items = virtual ? virtualizer.getVirtualItems() : [];
  return (
    <div className="transcript-wrap">
    <FindBar total={matches.length} />
    <div className="transcript" ref={scrollRef} onScroll={onScroll} onContextMenu={onContextMenu} onKeyDown={onKeyDown} tabIndex={0} role="log" aria-label={t('chat.transcript')} aria-live="off">
      {virtual ? (
        <div className="transcript__space" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((v) => (
            <div key={v.key} className="transcript__row" data-index={v.index} data-message-id={rows[v.index].key} ref={measureRow} style={{ transform: `translateY(${v.start}px)` }}>
              <RowView row={rows[v.index]} sessionId={sessionId} {...rowProps(rows[v.index])} />
            </div>
          ))}
        </div>
      ) : (
        <div className="transcript__plain">
          {rows.map((r) => (
            <div key={r.key} className="transcript__row transcript__row--plain" data-message-id={r.key}>
              <RowView row={r} sessionId={sessionId} {...rowProps(r)} />
            </div>
          ))}
        </div>
      )}
      {busy && !list.some((m) => m.streaming && m.role === 'assistant') ? (
        <p className="thinking thinking--tail" role="status">
          <span className="spinner" aria-hidden="true" /> {t('chat.thinking')}
        </p>
      ) : null}
    </div>
      {showLatest ? (
        <button
          type="button"
          className="scroll-latest"
          onClick={() => {
            pinned.current = true;
            setShowLatest(false);
            toBottom();
          }}
        >
          {t('chat.scrollLatest')}
        </button>
      ) : null}
      {selection ? (
        <PopupMenu
          label={t('chat.selection.menu')}
          at={selection.at}
          onClose={() => setSelection(null)}
          items={[
            { label: t('chat.action.copy'), onSelect: () => void navigator.clipboard?.writeText(selection.text).catch(() => {}) },
            { label: t('chat.selection.addToInput'), onSelect: () => addToInput(selection.text) },
          ]}
        />
      ) : null}
    </div>
  );
});

// For the shell: whether the viewed chat has anything to show yet.
export function viewedIsEmpty(): boolean {
  return getWorkspace().viewedSessionId === null;
}
