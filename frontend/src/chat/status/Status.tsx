// How the viewed chat is doing: the connection label, the context ring with its menu,
// the compaction dialog, the session status window and the stall banner.
import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTexts } from '../../app/context';
import { Modal } from '../../app/ui';
import { sessionSend, settingsGet, settingsSet } from '../../generated/commands';
import { onStoredMessagesConverted, updateWorkspace, useTranscriptSummary } from '../live';
import { chat, draftKey, isBusy, transcripts, useWorkspace } from '../seam/live';
import { useStore } from '../seam/store';
import { cacheHitRate, connectionLabel, contextFigure, figureLabel, prepareEstimates, roleBreakdown, shortNumber, stallPhase } from './model';
import { contextOf, status } from './store';
import './status.css';

// One term and its value in a list of context facts.
export function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

// The viewed chat's title for the title bar; a new chat keeps the page's own heading.
export function ChatTitle({ fallback }: { fallback: string }) {
  const { t } = useTexts();
  const title = useWorkspace((s) => (s.viewedSessionId ? String(s.sessions.find((m) => m.id === s.viewedSessionId)?.title || s.view.title || '') : ''));
  const viewed = useWorkspace((s) => s.viewedSessionId);
  return <>{viewed ? title || t('chat.sidebar.untitled') : fallback}</>;
}

export function ConnectionLabel() {
  const { t } = useTexts();
  const state = useWorkspace((s) => s.view.state);
  const connecting = useWorkspace((s) => s.connecting);
  const c = connectionLabel(state, connecting);
  return (
    <span className={`status-pill status-pill--${c.tone === 'muted' ? 'neutral' : c.tone}`} role="status" data-testid="connection-label">
      <span className="status-pill__dot" aria-hidden="true" />
      {t(c.key)}
    </span>
  );
}

onStoredMessagesConverted(prepareEstimates);

// The viewed chat's context figure, with the record and messages it was worked out from.
export function useFigure() {
  const id = useWorkspace((s) => s.viewedSessionId);
  const s = useStore(status);
  // The estimate follows the transcript's outline (a new message, a finished turn), not
  // every streamed piece of text.
  const outline = useTranscriptSummary();
  const rec = id ? (s.contexts[id] ?? contextOf(null)) : contextOf(null);
  const messages = useMemo(
    () => transcripts.get(id ?? draftKey),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [outline, id],
  );
  const figure = useMemo(() => contextFigure(rec, messages, null), [rec, messages]);
  return { rec, messages, figure };
}

// Memoised: it sits in the composer's bar, and a keystroke there must not redo its figures.
export const ContextRing = memo(function ContextRing({ onCompact }: { onCompact: () => void }) {
  const { t, language } = useTexts();
  const { rec, messages, figure } = useFigure();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  const shown = figure.tokens !== null || rec.lastCompact !== null || rec.knownUsage !== null;
  if (!shown) return null;
  const label = figureLabel(figure, language);
  const pct = figure.percent ?? 0;
  const tip =
    figure.source === 'reported' ? t('chat.context.tipReported') : figure.source === 'estimated' ? t('chat.context.tipEstimated') : t('chat.context.tipUnknown');
  // The split by role is only shown in the open menu.
  const breakdown = open ? roleBreakdown(messages, rec.knownUsage) : null;
  const hit = cacheHitRate(rec.knownUsage);
  const r = 7;
  const circ = 2 * Math.PI * r;
  return (
    <div className="context-ring" ref={ref}>
      <button
        type="button"
        className="context-ring__button"
        aria-label={`${t('chat.context.title')}: ${label}${figure.percent !== null ? ` (${figure.percent}%)` : ''}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        title={tip}
        onClick={() => setOpen((o) => !o)}
      >
        <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
          <circle cx="9" cy="9" r={r} fill="none" stroke="var(--border)" strokeWidth="2.2" />
          <circle
            cx="9"
            cy="9"
            r={r}
            fill="none"
            stroke={pct >= 85 ? 'var(--danger)' : pct >= 60 ? 'var(--warn)' : 'var(--accent)'}
            strokeWidth="2.2"
            strokeDasharray={`${(circ * Math.min(100, pct)) / 100} ${circ}`}
            transform="rotate(-90 9 9)"
            strokeLinecap="round"
          />
        </svg>
        {figure.tokens !== null ? <span className="context-ring__label">{label}</span> : null}
      </button>
      {breakdown ? (
        <div className="context-menu" role="dialog" aria-label={t('chat.context.title')}>
          <h3>{t('chat.context.title')}</h3>
          <dl>
            <Fact label={t('chat.context.current')}>{label}</Fact>
            <Fact label={t('chat.context.window')}>{figure.window ? shortNumber(figure.window, language) : '—'}</Fact>
            <Fact label={t('chat.context.percent')}>{figure.percent !== null ? `${figure.percent}%` : '—'}</Fact>
            <Fact label={t('chat.context.source')}>{t(`chat.context.source.${figure.source}`)}</Fact>
            {hit !== null ? <Fact label={t('chat.context.cacheHit')}>{hit}%</Fact> : null}
            <Fact label={t('chat.context.user')}>~{shortNumber(breakdown.user, language)}</Fact>
            <Fact label={t('chat.context.assistant')}>~{shortNumber(breakdown.assistant, language)}</Fact>
            <Fact label={t('chat.context.thinking')}>~{shortNumber(breakdown.thinking, language)}</Fact>
            <Fact label={t('chat.context.lastCompact')}>
              {rec.lastCompact
                ? t('chat.context.beforeAfter', { before: rec.lastCompact.tokensBefore ?? '—', after: rec.lastCompact.tokensAfter ?? '—' })
                : t('chat.context.noneYet')}
            </Fact>
          </dl>
          {breakdown.estimated ? <p className="context-menu__note">{t('chat.context.splitEstimated')}</p> : null}
          <p className="context-menu__note">{t('chat.context.footnote')}</p>
          <button
            type="button"
            className="button"
            onClick={() => {
              setOpen(false);
              onCompact();
            }}
          >
            {t('chat.context.compact')}
          </button>
        </div>
      ) : null}
    </div>
  );
});

const presets = {
  light: { factor: 0.55, note: 'Light compact: keep detailed decisions, open files, recent errors, and open TODOs; only compress verbose tool dumps and repeated exploration.' },
  standard: { factor: 0.35, note: 'Standard compact: keep key decisions, the current task, open files/paths, and open TODOs.' },
  aggressive: { factor: 0.15, note: 'Aggressive compact: keep only the current goal and essential decisions/paths; drop intermediate exploration and tool noise.' },
} as const;

export function CompactDialog({ onClose }: { onClose: () => void }) {
  const { t, language } = useTexts();
  const viewed = useWorkspace((s) => s.viewedSessionId);
  const state = useWorkspace((s) => s.view.state);
  const { figure } = useFigure();
  const [preset, setPreset] = useState<keyof typeof presets>('standard');
  const [keep, setKeep] = useState('');
  const [mode, setMode] = useState('summary');
  const [detail, setDetail] = useState('verbose');
  const busy = isBusy(state);
  const after = figure.tokens !== null ? Math.max(1, Math.round(figure.tokens * presets[preset].factor)) : null;
  const chips = ['keyDecisions', 'recentErrors', 'openFiles', 'openTodos'] as const;

  const saveSetting = (patch: Record<string, unknown>) =>
    void settingsGet()
      .then((s) => settingsSet({ settings: { ...(s as object), ...patch } }))
      .catch(() => {});

  const submit = async () => {
    if (busy || !viewed) return;
    onClose();
    try {
      const id = await chat.ensureConnected();
      if (!id) return;
      await sessionSend({ text: `/compact ${keep.trim() || presets[preset].note}`, displayText: null, sessionId: id, attachments: null });
    } catch (e) {
      chat.setErrorLine(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <Modal title={t('chat.compact.title')} onClose={onClose} testId="compact-dialog">
      <p className="compact__explain">{t('chat.compact.explain')}</p>
      <div role="radiogroup" aria-label={t('chat.compact.intensity')} className="compact__presets">
        {(Object.keys(presets) as (keyof typeof presets)[]).map((p) => (
          <button key={p} type="button" role="radio" aria-checked={preset === p} className="compact__preset" onClick={() => setPreset(p)}>
            <strong>{t(`chat.compact.${p}`)}</strong>
            <span>{t(`chat.compact.${p}.hint`)}</span>
          </button>
        ))}
      </div>
      <div className="compact__selects">
        <label>
          {t('chat.compact.mode')}
          <select
            value={mode}
            onChange={(e) => {
              setMode(e.target.value);
              saveSetting({ compactionMode: e.target.value });
            }}
          >
            {['summary', 'transcript', 'segments'].map((m) => (
              <option key={m} value={m}>
                {t(`settings.compaction.${m}`)}
              </option>
            ))}
          </select>
        </label>
        {mode === 'segments' ? (
          <label>
            {t('chat.compact.detail')}
            <select
              value={detail}
              onChange={(e) => {
                setDetail(e.target.value);
                saveSetting({ compactionDetail: e.target.value });
              }}
            >
              {['none', 'minimal', 'balanced', 'verbose'].map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        ) : null}
      </div>
      <dl className="compact__rows">
        <Fact label={t('chat.compact.before')}>{figure.tokens !== null ? `${figureLabel(figure, language)} · ${t(`chat.context.source.${figure.source}`)}` : t('chat.compact.beforeUnknown')}</Fact>
        <Fact label={t('chat.compact.after')}>{after !== null ? `~${shortNumber(after, language)}` : t('chat.compact.afterUnknown')}</Fact>
      </dl>
      <label className="compact__keep">
        {t('chat.compact.keep')}
        <textarea className="text-field text-field--area" rows={3} placeholder={t('chat.compact.keepPlaceholder')} value={keep} onChange={(e) => setKeep(e.target.value)} />
      </label>
      <div className="compact__chips">
        {chips.map((c) => {
          const v = t(`chat.compact.chip.${c}`);
          return (
            <button key={c} type="button" className="chip-button" aria-pressed={keep === v} onClick={() => setKeep((k) => (k === v ? '' : v))}>
              {v}
            </button>
          );
        })}
      </div>
      {busy ? <p className="compact__wait">{t('chat.compact.wait')}</p> : null}
      <div className="modal__actions">
        <button type="button" className="button" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button button--primary" disabled={busy || !viewed} onClick={() => void submit()}>
          {t('chat.compact.submit')}
        </button>
      </div>
    </Modal>
  );
}

export function SessionStatusWindow({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  const viewed = useWorkspace((s) => s.viewedSessionId);
  const view = useWorkspace((s) => s.view);
  const meta = useWorkspace((s) => s.sessions.find((c) => c.id === s.viewedSessionId));
  const project = useWorkspace((s) => s.projects.find((p) => p.id === (meta?.projectId || s.currentProjectId)));
  const text = (v: unknown) => (typeof v === 'string' && v ? v : null);
  const rows: [string, string | null | undefined][] = [
    ['chat.sessionStatus.id', viewed],
    ['chat.sessionStatus.agent', view.agentSessionId ?? text(meta?.agentSessionId)],
    ['chat.sessionStatus.model', view.modelId ?? text(meta?.modelId)],
    ['chat.sessionStatus.effort', text(meta?.effort)],
    ['chat.sessionStatus.permission', text(project?.permissionPolicy)],
    ['chat.sessionStatus.project', text(project?.path) ?? view.projectPath],
    ['chat.sessionStatus.messages', String(transcripts.get(viewed ?? draftKey).length)],
  ];
  return (
    <Modal title={t('chat.sessionStatus.title')} onClose={onClose} testId="session-status">
      <dl className="status-rows">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{t(k)}</dt>
            <dd title={v || '—'}>{v || '—'}</dd>
          </div>
        ))}
      </dl>
      <div className="modal__actions">
        <button type="button" className="button" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}

export function StallBanner() {
  const { t } = useTexts();
  const stall = useWorkspace((s) => s.stall);
  const viewed = useWorkspace((s) => s.viewedSessionId);
  if (!stall || (stall.sessionId && stall.sessionId !== viewed)) return null;
  const phase = stallPhase(stall);
  const soft = phase === 'maybe_done' || phase === 'post_output';
  return (
    <div className={`stall-banner ${soft ? 'stall-banner--soft' : ''}`} role="alert" data-code="STREAM_STALL">
      <div>
        <strong>{t(`chat.stall.${phase.replace(/_(\w)/g, (_, c: string) => c.toUpperCase())}`)}</strong>
        <p>{t('chat.stall.cause', { seconds: stall.stallSeconds })}</p>
      </div>
      <button type="button" className="button" onClick={() => updateWorkspace({ stall: null })}>
        {t('chat.stall.keepWaiting')}
      </button>
      <button
        type="button"
        className="button button--danger"
        onClick={() => {
          updateWorkspace({ stall: null });
          void chat.stop();
        }}
      >
        {t('chat.stall.endTurn')}
      </button>
    </div>
  );
}
