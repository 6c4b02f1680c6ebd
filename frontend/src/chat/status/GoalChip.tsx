// The goal chip above the chat: the phase the goal harness of the viewed chat is in, or that
// goal mode is armed and waits for its first report.
import { useEffect, useState } from 'react';
import { useTexts } from '../../app/context';
import { readPref } from '../../prefs/table';
import { useWorkspace } from '../seam/live';
import { goalChip, type GoalEventLike } from './model';

function usePanelPref(): boolean {
  const [on, setOn] = useState(() => readPref<boolean>('pelmor.goalOrchUiEnabled') !== false);
  useEffect(() => {
    const changed = () => setOn(readPref<boolean>('pelmor.goalOrchUiEnabled') !== false);
    window.addEventListener('dovu-goal-orch-ui-change', changed);
    return () => window.removeEventListener('dovu-goal-orch-ui-change', changed);
  }, []);
  return on;
}

export function GoalChipView({ goalMode }: { goalMode: boolean }) {
  const { t } = useTexts();
  const events = useWorkspace((s) => s.goalEvents) as readonly GoalEventLike[];
  const sessionId = useWorkspace((s) => s.viewedSessionId);
  const chip = goalChip(events, sessionId, goalMode, usePanelPref());
  if (!chip) return null;
  if (chip.kind === 'waiting')
    return (
      <p className="goal-chip goal-chip--waiting" role="status" aria-label={t('chat.goal.waitingLabel')} title={t('chat.goal.waitingHint')}>
        {t('chat.goal.waiting')}
      </p>
    );
  const phase = t(`chat.goal.phase.${chip.phase}`);
  return (
    <p className="goal-chip" role="status" aria-label={t('chat.goal.phaseLabel', { phase })}>
      <span>
        {t('chat.goal.chip', { phase })}
        {chip.detail ? ` · ${chip.detail}` : ''}
      </span>
      {chip.progress ? <span className="goal-chip__progress">{chip.progress}</span> : null}
    </p>
  );
}
