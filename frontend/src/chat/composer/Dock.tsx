// Everything under the chat view for the viewed chat, top to bottom: the stall banner,
// the local error line, the plan bar, the permission bar and the composer; the question,
// compaction and session-status dialogs open from here.
import { useEffect, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { PlanBar, ViewedRequests } from '../requests/Requests';
import { PlanHistoryDialog } from '../requests/PlanHistory';
import { configureRequests, restorePlanFor, startRequestListeners } from '../requests/store';
import { getWorkspace, useWorkspace } from '../seam/live';
import { useStore } from '../seam/store';
import { startSidebarListeners } from '../sidebar/data';
import { GoalChipView } from '../status/GoalChip';
import { CompactDialog, SessionStatusWindow, StallBanner } from '../status/Status';
import { applySnapshot, startStatusListeners } from '../status/store';
import { startProposalWatch } from '../view/proposalWatch';
import { Composer } from './Composer';
import { fileDrag, startFileDropListener } from './drop';
import { composerModes } from './send';

// Starts the listeners of the workspace's shared stores once, for the page's lifetime.
export function useChatAround(toast: (text: string, ms?: number) => void): void {
  const { t } = useTexts();
  useEffect(() => {
    configureRequests({
      viewedId: () => getWorkspace().viewedSessionId,
      planTitle: t('chat.plan.review'),
      sessionTitle: (id) => String(getWorkspace().sessions.find((c) => c.id === id)?.title ?? ''),
    });
  }, [t]);
  const texts = useRef(t);
  texts.current = t;
  useEffect(() => {
    const offs = [startSidebarListeners(), startRequestListeners(), startStatusListeners(), startFileDropListener(() => texts.current), startProposalWatch()];
    return () => offs.forEach((o) => o());
  }, []);
  // The workspace's own short messages go to the page's toast line.
  const note = useWorkspace((s) => s.toast);
  useEffect(() => {
    if (note) toast(note.text, note.ms);
  }, [note, toast]);
  // Opening a chat brings back its plan and its last usage figure.
  const viewed = useWorkspace((s) => s.viewedSessionId);
  useEffect(() => {
    if (!viewed) return;
    void restorePlanFor(viewed);
    applySnapshot(viewed);
  }, [viewed]);
}

export function ChatDock({ toast, onCommand }: { toast: (text: string, ms?: number) => void; onCommand: (id: string) => void }) {
  const errorLine = useWorkspace((s) => s.localError);
  const modes = useStore(composerModes);
  const [dialog, setDialog] = useState<'compact' | 'status' | null>(null);
  const command = (id: string) => {
    if (id === 'compact') setDialog('compact');
    else if (id === 'status') setDialog('status');
    else onCommand(id);
  };
  return (
    <div className="chat-dock" data-testid="chat-dock">
      <StallBanner />
      {errorLine ? (
        <p className="chat-dock__error" role="alert">
          {errorLine}
        </p>
      ) : null}
      <GoalChipView goalMode={modes.goalMode} />
      <PlanBar planMode={modes.planMode} goalMode={modes.goalMode} onClearGoal={modes.clearGoal} toast={toast} />
      <ViewedRequests toast={toast} />
      <Composer toast={toast} onCommand={command} />
      <DropOverlay />
      <PlanHistoryDialog toast={toast} />
      {dialog === 'compact' ? <CompactDialog onClose={() => setDialog(null)} /> : null}
      {dialog === 'status' ? <SessionStatusWindow onClose={() => setDialog(null)} /> : null}
    </div>
  );
}

// While files are dragged over the window: the main area says where they go, the sidebar
// is outlined (folders dropped there become projects).
function DropOverlay() {
  const { t } = useTexts();
  const { target } = useStore(fileDrag);
  useEffect(() => {
    const root = document.documentElement;
    if (target) root.dataset.fileDrop = target;
    else delete root.dataset.fileDrop;
  }, [target]);
  if (target !== 'main') return null;
  const main = document.querySelector('.main')?.getBoundingClientRect();
  const place = main && main.width > 0 ? { left: main.left, top: main.top, width: main.width, height: main.height } : undefined;
  return (
    <div className="drop-overlay" style={place} role="status" data-testid="drop-overlay">
      <strong className="drop-overlay__title">{t('chat.composer.dropTitle')}</strong>
      <span className="drop-overlay__hint">{t('chat.composer.dropHint')}</span>
    </div>
  );
}
