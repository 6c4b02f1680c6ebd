// The find bar above the timeline: the search box, the counter, previous and next, close.
// The marks themselves are painted by the transcript through the CSS highlight registry, so
// the rendered messages are not touched.
import { useEffect, useRef } from 'react';
import { useTexts } from '../../app/context';
import { useStore } from '../seam/store';
import { closeFind, findStore, setFindQuery, stepFind } from './find';

export function FindBar({ total }: { total: number }) {
  const { t } = useTexts();
  const state = useStore(findStore);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!state.open) return;
    input.current?.focus();
    input.current?.select();
  }, [state.open, state.focusTick]);
  if (!state.open) return null;
  const blank = !state.query.trim();
  const current = total ? Math.min(state.active, total - 1) + 1 : 0;
  return (
    <div className="find-bar" role="search" aria-label={t('chat.find.label')}>
      <input
        ref={input}
        type="search"
        className="find-bar__input"
        aria-label={t('chat.find.placeholder')}
        placeholder={t('chat.find.placeholder')}
        value={state.query}
        onChange={(e) => setFindQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === 'Enter') {
            e.preventDefault();
            stepFind(e.shiftKey ? -1 : 1, total);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            closeFind();
          }
        }}
      />
      <span className="find-bar__count" role="status" aria-live="polite">
        {blank ? '' : total ? t('chat.find.count', { current, total }) : t('chat.find.none')}
      </span>
      <button type="button" className="icon-button" aria-label={t('chat.find.previous')} disabled={!total} onClick={() => stepFind(-1, total)}>
        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
          <path d="M3 9l4-4 4 4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
        </svg>
      </button>
      <button type="button" className="icon-button" aria-label={t('chat.find.next')} disabled={!total} onClick={() => stepFind(1, total)}>
        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
          <path d="M3 5l4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
        </svg>
      </button>
      <button type="button" className="icon-button" aria-label={t('chat.find.close')} onClick={closeFind}>
        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
          <path d="M3 3l8 8M11 3l-8 8" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
        </svg>
      </button>
    </div>
  );
}
