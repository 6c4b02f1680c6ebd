// The plan history dialog: the plans of every chat that were approved, abandoned or finished,
// kept on this device as previews. It reads the list whenever it is shown and whenever the
// list changes (in this window or another).
import { useEffect, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { readPref, writePref } from '../../prefs/table';
import { chat, getWorkspace } from '../seam/live';
import { createStore, useStore } from '../seam/store';
import { reloadChats } from '../sidebar/data';
import { MarkdownText } from '../view/Markdown';
import { filterHistory, historyLine, historyTime, historyTitle, readHistory, type HistoryFilter } from './history';
import type { PlanHistoryEntry } from './model';

export const planHistoryDialog = createStore<{ open: boolean }>({ open: false });
export const openPlanHistory = () => planHistoryDialog.set({ open: true });

const filters: HistoryFilter[] = ['all', 'approved', 'abandoned', 'completed'];

function useHistory(): PlanHistoryEntry[] {
  const [list, setList] = useState(() => readHistory(readPref('pelmor.planHistory')));
  useEffect(() => {
    const again = () => setList(readHistory(readPref('pelmor.planHistory')));
    const storage = (e: StorageEvent) => e.key === 'pelmor.planHistory' && again();
    window.addEventListener('dovu-plan-history-change', again);
    window.addEventListener('storage', storage);
    return () => {
      window.removeEventListener('dovu-plan-history-change', again);
      window.removeEventListener('storage', storage);
    };
  }, []);
  return list;
}

export function PlanHistoryDialog({ toast }: { toast: (text: string, ms?: number) => void }) {
  const { open } = useStore(planHistoryDialog);
  return open ? <PlanHistoryBody toast={toast} onClose={() => planHistoryDialog.set({ open: false })} /> : null;
}

function PlanHistoryBody({ toast, onClose }: { toast: (text: string, ms?: number) => void; onClose: () => void }) {
  const { t, language } = useTexts();
  const list = useHistory();
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<HistoryFilter>('all');
  const [preview, setPreview] = useState<PlanHistoryEntry | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const shown = filterHistory(list, query, filter);
  const exists = (id: string) => getWorkspace().sessions.some((s) => s.id === id);
  const decision = (d: PlanHistoryEntry['decision']) => t(`chat.planHistory.${d}`);

  const openChat = async (id: string) => {
    if (!exists(id)) await reloadChats().catch(() => {});
    if (!exists(id)) return toast(t('chat.planHistory.chatGone'), 2800);
    setPreview(null);
    onClose();
    chat.open(id);
  };

  const onTabKey = (e: React.KeyboardEvent) => {
    const at = filters.indexOf(filter);
    const to = e.key === 'ArrowRight' ? at + 1 : e.key === 'ArrowLeft' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? filters.length - 1 : null;
    if (to === null) return;
    e.preventDefault();
    const next = filters[(to + filters.length) % filters.length];
    setFilter(next);
    (e.currentTarget.querySelector(`[data-filter="${next}"]`) as HTMLElement | null)?.focus();
  };

  return (
    <Modal title={t('chat.planHistory.title')} onClose={onClose} testId="plan-history" className="plan-history">
      <p className="plan-history__about">{t('chat.planHistory.about')}</p>
      {list.length === 0 ? (
        <p className="plan-history__empty">{t('chat.planHistory.empty')}</p>
      ) : (
        <>
          <div className="plan-history__tools">
            <input
              type="search"
              className="text-field"
              aria-label={t('chat.planHistory.search')}
              placeholder={t('chat.planHistory.search')}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            <button
              type="button"
              className="button"
              onClick={() =>
                setConfirm({
                  title: t('chat.planHistory.clearTitle'),
                  message: t('chat.planHistory.clearMessage'),
                  confirmLabel: t('chat.planHistory.clearConfirm'),
                  danger: true,
                  onConfirm: () => {
                    writePref('pelmor.planHistory', []);
                    setPreview(null);
                  },
                })
              }
            >
              {t('chat.planHistory.clearAll')}
            </button>
          </div>
          <div className="plan-history__tabs" role="tablist" aria-label={t('chat.planHistory.filter')} onKeyDown={onTabKey}>
            {filters.map((f) => (
              <button key={f} type="button" role="tab" data-filter={f} aria-selected={filter === f} tabIndex={filter === f ? 0 : -1} className="plan-history__tab" onClick={() => setFilter(f)}>
                {t(`chat.planHistory.tab.${f}`)}
              </button>
            ))}
          </div>
          {shown.length === 0 ? (
            <p className="plan-history__empty">{t('chat.planHistory.noMatch')}</p>
          ) : (
            <ul className="plan-history__list">
              {shown.map((e, i) => (
                <li key={`${e.sessionId}-${e.at}-${i}`} className="plan-history__row">
                  <button type="button" className="plan-history__open" aria-label={`${t('chat.planHistory.openPreview')}: ${historyTitle(e)}`} onClick={() => setPreview(e)}>
                    <span className="plan-history__head">
                      <strong>{historyTitle(e)}</strong>
                      <span className={`plan-history__decision plan-history__decision--${e.decision}`}>{decision(e.decision)}</span>
                      <time dateTime={e.at}>{historyTime(e.at, language)}</time>
                    </span>
                    <span className="plan-history__line">{historyLine(e.bodyPreview)}</span>
                  </button>
                  {exists(e.sessionId) ? (
                    <button type="button" className="link-button" onClick={() => void openChat(e.sessionId)}>
                      {t('chat.planHistory.openChat')}
                    </button>
                  ) : null}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <div className="modal__actions">
        <button type="button" className="button" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
      {preview ? (
        <Modal title={t('chat.planHistory.preview')} onClose={() => setPreview(null)} testId="plan-preview" className="plan-history__preview">
          <p className="plan-history__head">
            <span className={`plan-history__decision plan-history__decision--${preview.decision}`}>{decision(preview.decision)}</span>
            <strong>{historyTitle(preview)}</strong>
            <time dateTime={preview.at}>{historyTime(preview.at, language)}</time>
          </p>
          {preview.bodyPreview.trim() ? <MarkdownText text={preview.bodyPreview} streaming={false} /> : <p className="plan-history__empty">{t('chat.planHistory.noBody')}</p>}
          <div className="modal__actions">
            {exists(preview.sessionId) ? (
              <button type="button" className="button button--primary" onClick={() => void openChat(preview.sessionId)}>
                {t('chat.planHistory.openChat')}
              </button>
            ) : null}
            <button type="button" className="button" onClick={() => setPreview(null)}>
              {t('common.close')}
            </button>
          </div>
        </Modal>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </Modal>
  );
}
