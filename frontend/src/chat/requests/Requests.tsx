// The agent's requests on screen for the viewed chat: the permission bar above the
// composer, the question dialog and the plan status bar with its replies.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { readPref } from '../../prefs/table';
import { useWorkspace, viewedId } from '../seam/live';
import { useStore } from '../seam/store';
import { PromptDialog } from '../seam/ui';
import {
  answerMap,
  answersOnClick,
  canSubmit,
  permissionButtons,
  permissionSummary,
  planBarKind,
  readQuestions,
  planProgress,
  secondsLeft,
  toggleOption,
  typeAnswer,
  type PermissionRequest,
  type QuestionAnswer,
  type QuestionRequest,
} from './model';
import { openPlanHistory } from './PlanHistory';
import { answerPermission, answerQuestion, approvePlan, cancelQuestion, dismissPlan, planOf, requestPlanChanges, requests } from './store';
import './requests.css';

type Toast = (text: string, ms?: number) => void;

const errorOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

function useCountdown(limit: number, onZero: () => void): number | null {
  const [openedAt] = useState(() => Date.now());
  const [now, setNow] = useState(Date.now());
  const fired = useRef(false);
  useEffect(() => {
    fired.current = false;
    if (!limit) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [openedAt, limit]);
  const left = limit ? secondsLeft(openedAt, limit, now) : null;
  useEffect(() => {
    if (left === 0 && !fired.current) {
      fired.current = true;
      onZero();
    }
  });
  return left;
}

export function PermissionBar({ request, toast }: { request: PermissionRequest; toast: Toast }) {
  const { t } = useTexts();
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const buttons = permissionButtons(request.options, request.toolName);
  const labels = { allow_once: 'chat.permission.allowOnce', allow_session: 'chat.permission.allowSession', deny: 'chat.permission.deny' } as const;
  const answer = async (i: number) => {
    if (busy) return;
    setBusy(true);
    try {
      await answerPermission(request, buttons[i]);
    } catch (e) {
      const text = errorOf(e);
      toast(text.startsWith('UNSUPPORTED') ? t('chat.permission.needsDesktop') : text, 4000);
    } finally {
      setBusy(false);
    }
  };
  const left = useCountdown(readPref<number>('pelmor.permissionTimeoutSec'), () => void answer(2));
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button[data-decision="allow_once"]')?.focus();
  }, [request.rpcId]);
  const summary = permissionSummary(request, t('chat.permission.request'));
  return (
    <div
      ref={ref}
      className="permission-bar"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="permission-head"
      aria-describedby="permission-summary"
      data-testid="permission-bar"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          void answer(2);
        } else if (e.key === 'Tab') {
          const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
          const at = items.indexOf(document.activeElement as HTMLButtonElement);
          const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
          e.preventDefault();
          items[next]?.focus();
        }
      }}
    >
      <span className="visually-hidden" role="status">
        {t('chat.permission.announce')}
      </span>
      <div className="permission-bar__head" id="permission-head">
        <strong>{t('chat.permission.title')}</strong>
        <span>{request.title || request.toolName}</span>
        {left !== null ? <span className="permission-bar__timer">{t('chat.permission.autoDeny', { seconds: left })}</span> : null}
      </div>
      <p className="permission-bar__summary" id="permission-summary">
        {summary}
      </p>
      {request.preview ? <pre className="permission-bar__preview">{request.preview}</pre> : null}
      <div className="permission-bar__actions">
        {buttons.map((b, i) => (
          <button
            key={b.decision}
            type="button"
            data-decision={b.decision}
            className={`button ${b.decision === 'allow_once' ? 'button--primary' : b.decision === 'deny' ? 'button--quiet-danger' : ''}`}
            title={t(`${labels[b.decision]}.hint`)}
            disabled={busy}
            onClick={() => void answer(i)}
          >
            {t(labels[b.decision])}
          </button>
        ))}
      </div>
    </div>
  );
}

export function QuestionDialog({ request, toast }: { request: QuestionRequest; toast: Toast }) {
  const { t } = useTexts();
  const [answers, setAnswers] = useState<Record<number, QuestionAnswer>>({});
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    setAnswers({});
  }, [request.rpcId]);
  const submit = async (given = answers) => {
    if (busy) return;
    setBusy(true);
    try {
      await answerQuestion(request, answerMap(request.questions, given));
    } catch (e) {
      toast(errorOf(e), 4500);
    } finally {
      setBusy(false);
    }
  };
  const left = useCountdown(readPref<number>('pelmor.askUserTimeoutSec'), () => !busy && void cancelQuestion(request));
  const oneClick = answersOnClick(request.questions);
  return (
    <Modal title={t('chat.question.title')} onClose={() => void cancelQuestion(request)} testId="question-dialog" className="question-dialog">
      {left !== null ? <p className="question__timer">{t('chat.question.autoDismiss', { seconds: left })}</p> : null}
      {request.questions.map((q, i) => {
        const a = answers[i] ?? { selected: [], typed: '' };
        const set = (next: QuestionAnswer) => setAnswers((all) => ({ ...all, [i]: next }));
        const qid = `question-${request.rpcId}-${i}`;
        return (
          <fieldset key={qid} className="question" aria-labelledby={qid}>
            <legend id={qid} className="question__text">
              {q.question || q.label}
            </legend>
            {q.description ? <p className="question__desc">{q.description}</p> : null}
            {q.multiSelect ? <p className="question__hint">{t('chat.question.multi')}</p> : null}
            {q.options.length ? (
              <div className="question__options" role="group" aria-labelledby={qid}>
                {q.options.map((o) => (
                  <button
                    key={o.id}
                    type="button"
                    className="question__option"
                    aria-pressed={a.selected.includes(o.label)}
                    disabled={busy}
                    onClick={() => {
                      const next = toggleOption(q, a, o.label);
                      set(next);
                      if (oneClick && next.selected.length) void submit({ 0: next });
                    }}
                  >
                    <span>{o.label}</span>
                    {o.description ? <small>{o.description}</small> : null}
                  </button>
                ))}
              </div>
            ) : null}
            <input
              className="text-field"
              aria-label={q.options.length ? t('chat.question.custom') : t('chat.question.typeAnswer')}
              placeholder={t('chat.question.typeAnswer')}
              value={a.typed}
              onChange={(e) => set(typeAnswer(q, a, e.target.value))}
            />
          </fieldset>
        );
      })}
      <div className="modal__actions">
        <button type="button" className="button" onClick={() => void cancelQuestion(request)}>
          {t('common.dismiss')}
        </button>
        <button type="button" className="button button--primary" disabled={busy || !canSubmit(request.questions, answers)} onClick={() => void submit()}>
          {t('chat.question.submit')}
        </button>
      </div>
    </Modal>
  );
}

export function PlanBar({ planMode, goalMode, onClearGoal, toast }: { planMode: boolean; goalMode: boolean; onClearGoal?: () => void; toast: Toast }) {
  const { t } = useTexts();
  const id = useWorkspace((s) => s.viewedSessionId);
  useStore(requests);
  const plan = planOf(id);
  const kind = planBarKind(plan, planMode, goalMode);
  const [changes, setChanges] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [expanded, setExpanded] = useState(false);
  if (!kind) return null;
  const progress = planProgress(plan.entries);
  const headline = {
    review: t('chat.plan.review'),
    restored: t('chat.plan.restored'),
    complete: t('chat.plan.complete'),
    progress: t('chat.plan.inProgress'),
    planMode: t('chat.plan.planMode'),
    readyNoRequest: t('chat.plan.review'),
    goal: t('chat.plan.goalActive'),
  }[kind];
  const closable = plan.visible && (plan.body || plan.entries.length || plan.rpcId !== null);
  return (
    <section className={`plan-bar plan-bar--${kind}`} aria-label={t('chat.plan.label')} data-testid="plan-bar">
      <div className="plan-bar__row">
        <strong className="plan-bar__title">{headline}</strong>
        {progress.total ? (
          <>
            <span className="plan-bar__count">
              {progress.done}/{progress.total}
            </span>
            <span className="plan-bar__meter" role="progressbar" aria-label={t('chat.plan.progress')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress.percent}>
              <span style={{ width: `${progress.percent}%` }} />
            </span>
          </>
        ) : null}
        {progress.current ? (
          <span className="plan-bar__now">
            {t('chat.plan.now')} <span>{progress.current.content}</span>
          </span>
        ) : null}
        <span className="plan-bar__spacer" />
        {plan.body || plan.entries.length ? (
          <button type="button" className="link-button" aria-expanded={expanded} onClick={() => setExpanded((x) => !x)}>
            {expanded ? t('chat.plan.hide') : t('chat.plan.show')}
          </button>
        ) : null}
        <button type="button" className="link-button" onClick={openPlanHistory}>
          {t('chat.planHistory.title')}
        </button>
        {kind === 'review' && id ? (
          <>
            <button type="button" className="button button--primary" onClick={() => void approvePlan(id).catch((e) => toast(errorOf(e), 4500))}>
              {t('chat.plan.approve')}
            </button>
            <button type="button" className="button" onClick={() => setChanges(true)}>
              {t('chat.plan.requestChanges')}
            </button>
          </>
        ) : null}
        {kind === 'goal' && onClearGoal ? (
          <button type="button" className="button" onClick={onClearGoal}>
            {t('chat.composer.cmd.goalClear')}
          </button>
        ) : null}
        {closable && id ? (
          <button
            type="button"
            className="mini-button"
            aria-label={t('chat.plan.close')}
            onClick={() =>
              setConfirm({
                title: t('chat.plan.closeTitle'),
                message: t('chat.plan.closeMessage'),
                confirmLabel: t('common.dismiss'),
                onConfirm: () => dismissPlan(id),
              })
            }
          >
            ✕
          </button>
        ) : null}
      </div>
      {expanded ? (
        plan.entries.length ? (
          <ol className="plan-bar__entries">
            {plan.entries.map((e, i) => (
              <li key={i} className={`plan-entry plan-entry--${e.status}`}>
                <span className="plan-entry__status" aria-label={t(`chat.plan.status.${e.status === 'in_progress' ? 'inProgress' : e.status}`)}>
                  {e.status === 'completed' ? '✓' : e.status === 'in_progress' ? '▸' : e.status === 'cancelled' ? '–' : '○'}
                </span>
                {e.content}
              </li>
            ))}
          </ol>
        ) : (
          <pre className="plan-bar__body">{plan.body}</pre>
        )
      ) : null}
      {changes && id ? (
        <PromptDialog
          title={t('chat.plan.changesTitle')}
          placeholder={t('chat.plan.changesPlaceholder')}
          confirmLabel={t('chat.plan.changesSend')}
          multiline
          onClose={() => setChanges(false)}
          onSubmit={(note) => void requestPlanChanges(id, note, 'Please revise the plan based on user feedback.').catch((e) => toast(errorOf(e), 4500))}
        >
          <p>{t('chat.plan.changesHint')}</p>
        </PromptDialog>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </section>
  );
}

// The viewed chat's requests, for the dock above the composer.
export function ViewedRequests({ toast }: { toast: Toast }) {
  const permission = useWorkspace((s) => (s.viewedSessionId ? s.pendingPermissions[s.viewedSessionId] : undefined));
  const raw = useWorkspace((s) => (s.viewedSessionId ? s.pendingQuestions[s.viewedSessionId] : undefined));
  const question = useMemo(() => (raw ? { rpcId: raw.rpcId, sessionId: raw.sessionId, toolCallId: raw.toolCallId, questions: readQuestions(raw.questions) } : undefined), [raw]);
  return (
    <>
      {permission ? <PermissionBar key={permission.rpcId} request={permission} toast={toast} /> : null}
      {question && question.questions.length ? <QuestionDialog key={question.rpcId} request={question} toast={toast} /> : null}
    </>
  );
}

export const viewedIdNow = viewedId;
