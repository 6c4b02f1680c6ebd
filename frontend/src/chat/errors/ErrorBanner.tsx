// The error banner above the timeline: the deck of the viewed session's error with its two
// actions, hidden while the transcript already shows an error reply.
import { useEffect } from 'react';
import { maskSecrets } from '../../app/logic';
import { useTexts } from '../../app/context';
import { getWorkspace, updateWorkspace, useTranscriptSummary, useWorkspace } from '../live';
import { actionLabel, bannerOf } from './banner';
import type { ErrorAction } from './classify';

export function ErrorBanner({ onAction }: { onAction: (action: ErrorAction) => void }) {
  const { t } = useTexts();
  const lastError = useWorkspace((s) => s.view.lastError);
  const localError = useWorkspace((s) => s.localError);
  const state = useWorkspace((s) => s.view.state);
  const connecting = useWorkspace((s) => s.connecting);
  const summary = useTranscriptSummary();
  const banner = summary.hasError ? null : bannerOf(lastError, localError, t);
  useEffect(() => {
    if (!banner) return;
    const entry = { at: Date.now(), code: banner.code, text: banner.problem };
    const list = getWorkspace().operatorErrors;
    if (list[0]?.code === entry.code && list[0]?.text === entry.text) return;
    updateWorkspace({ operatorErrors: [entry, ...list].slice(0, 50) });
  }, [banner?.code, banner?.problem]);
  if (!banner) return null;
  const helpsToReconnect = state === 'disconnected' || banner.kind === 'AGENT_CRASHED' || banner.kind === 'CONNECT_FAILED';
  const offersReconnect = !banner.actions.includes('reconnect') && banner.actions.length < 2 && helpsToReconnect;
  return (
    <section className="error-banner" role="alert" aria-label={t('turnError.label')}>
      <div className="error-banner__text">
        {banner.code ? <span className="error-banner__code">{banner.code}</span> : null}
        <strong className="error-banner__problem">{maskSecrets(banner.problem)}</strong>
        {banner.cause ? <span className="error-banner__cause">{maskSecrets(banner.cause)}</span> : null}
      </div>
      <div className="error-banner__actions">
        {banner.actions.map((a, i) => (
          <button
            key={a}
            type="button"
            className={`button ${i === 0 && a !== 'dismiss' ? 'button--primary' : ''}`}
            disabled={a === 'reconnect' && (connecting || state === 'connecting')}
            onClick={() => onAction(a)}
          >
            {actionLabel(t, banner.kind, a)}
          </button>
        ))}
        {offersReconnect ? (
          <button type="button" className="button" disabled={connecting} onClick={() => onAction('reconnect')}>
            {t('turnError.action.reconnectAgent')}
          </button>
        ) : null}
      </div>
    </section>
  );
}
