// The scrolling timeline of the viewed session. Long transcripts are virtualised: only the
// rows near the viewport (and the few that must stay, like the active reply) are in the DOM.
// The view sticks to the bottom while the reader is near it and lets go when they scroll up.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { isDesktopHost } from '../../client/host';
import { readPref } from '../../prefs/table';
import { getWorkspace, isBusy, useViewedTranscript, useWorkspace } from '../live';
import { createNormalizer, displayedRows, isPrompt, parseTranscriptFilter, type TranscriptFilter, type TranscriptMessage } from '../transcript';
import { estimateRowHeight, rowKind } from './logic';
import { AssistantRow, CompactRow, EndRow, ErrorRow, ToolGroupRow, UserRow, type PromptPlace } from './Rows';
import { regenerableReplyId } from './turns';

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

const virtualFrom = 16;
const bottomSlack = 100;

export function Transcript() {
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
  const rowProps = (r: Row) => {
    const m = r.messages[0];
    return { place: placeOf(m, turns), regenerateFrom: m.id === turns.regenerableId ? turns.regenerateFrom : null };
  };
  const scrollRef = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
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
    return out;
  }, [rows, busy]);

  const virtual = rows.length >= virtualFrom;
  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => scrollRef.current,
    estimateSize: useCallback((i: number) => estimateRowHeight(rows[i].messages[0]), [rows]),
    getItemKey: useCallback((i: number) => rows[i].key, [rows]),
    overscan: busy ? 3 : 5,
    rangeExtractor: useCallback(
      (range: { startIndex: number; endIndex: number; overscan: number; count: number }) => {
        const start = Math.max(0, range.startIndex - range.overscan);
        const end = Math.min(range.count - 1, range.endIndex + range.overscan);
        const out = new Set<number>();
        for (let i = start; i <= end; i++) out.add(i);
        for (const k of keep) if (k < range.count && (pinned.current || Math.abs(k - start) <= 12 || Math.abs(k - end) <= 12)) out.add(k);
        return [...out].sort((a, b) => a - b);
      },
      [keep],
    ),
  });

  const atBottom = () => {
    const el = scrollRef.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= bottomSlack;
  };

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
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

  useLayoutEffect(() => {
    if (!pinned.current) return;
    toBottom();
    const frame = requestAnimationFrame(() => pinned.current && toBottom());
    return () => cancelAnimationFrame(frame);
  }, [list, toBottom]);

  const items = virtual ? virtualizer.getVirtualItems() : [];
  return (
    <div className="transcript-wrap">
    <div className="transcript" ref={scrollRef} onScroll={onScroll} tabIndex={0} role="log" aria-label={t('chat.transcript')} aria-live="off">
      {virtual ? (
        <div className="transcript__space" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((v) => (
            <div key={v.key} className="transcript__row" data-index={v.index} ref={virtualizer.measureElement} style={{ transform: `translateY(${v.start}px)` }}>
              <RowView row={rows[v.index]} sessionId={sessionId} {...rowProps(rows[v.index])} />
            </div>
          ))}
        </div>
      ) : (
        <div className="transcript__plain">
          {rows.map((r) => (
            <div key={r.key} className="transcript__row transcript__row--plain">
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
    </div>
  );
}

// For the shell: whether the viewed chat has anything to show yet.
export function viewedIsEmpty(): boolean {
  return getWorkspace().viewedSessionId === null;
}
