// Above the timeline: the notices about the chat's project and an empty chat, and the
// message navigator, a list of the chat's prompts and replies that jumps to the one chosen.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { pickDirectory, projectRelocate, projectTrust } from '../../generated/commands';
import { useTranscriptSummary, useViewedTranscript } from '../live';
import { chat, useWorkspace } from '../seam/live';
import { Icon, icons } from '../seam/ui';
import { useSidebarLists, reloadProjects } from '../sidebar/data';
import { locateMessage } from './locate';
import { chatNotices, hasNodes, messageNodes } from './navigator';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ChatNotices() {
  const { t } = useTexts();
  const { projects, chats } = useSidebarLists();
  const sessionId = useWorkspace((s) => s.viewedSessionId);
  const currentProjectId = useWorkspace((s) => s.currentProjectId);
  const connecting = useWorkspace((s) => s.connecting);
  const opening = useWorkspace((s) => s.opening);
  const state = useWorkspace((s) => s.view.state);
  const summary = useTranscriptSummary();
  // A request of the agent waiting for an answer means the chat is at work.
  const asking = useWorkspace((s) => !!(s.viewedSessionId && s.pendingPermissions[s.viewedSessionId]));
  const [busy, setBusy] = useState(false);
  const projectId = (sessionId ? chats.find((c) => c.id === sessionId)?.projectId : null) || currentProjectId;
  const project = projects.find((p) => p.id === projectId) ?? null;
  const notices = chatNotices({
    project,
    sessionId,
    messageCount: summary.count,
    streaming: state === 'streaming' || state === 'awaiting_permission' || asking || summary.streaming,
    connecting: connecting || state === 'connecting',
    opening,
  });
  if (!notices.length) return null;

  const run = async (job: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await job();
      await reloadProjects();
      chat.setErrorLine(null);
    } catch (e) {
      chat.setErrorLine(errText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="chat-notices">
      {notices.map((n) =>
        n.kind === 'folderMissing' ? (
          <p key="missing" className="chat-notice chat-notice--warn" role="status">
            <span>{t('chat.notice.folderMissing')}</span>
            <button
              type="button"
              className="link-button"
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  const path = await pickDirectory();
                  if (typeof path === 'string' && path) await projectRelocate({ id: n.project.id, path });
                })
              }
            >
              {t('chat.notice.relocate')}
            </button>
          </p>
        ) : n.kind === 'untrusted' ? (
          <p key="untrusted" className="chat-notice chat-notice--warn" role="status">
            <button type="button" className="button button--primary" disabled={busy} onClick={() => void run(() => projectTrust({ id: n.project.id }))}>
              {t('chat.sidebar.trustConfirm', { name: n.project.name })}
            </button>
          </p>
        ) : (
          <p key="empty" className="chat-notice" role="status">
            {t('chat.notice.empty')}
          </p>
        ),
      )}
    </div>
  );
}

// The navigator: a button over the timeline opens the list of the chat's messages; choosing
// one brings it to the top of the view. Arrow keys move through the list, Escape closes it.
export function MessageNavigator() {
  const { t } = useTexts();
  const list = useViewedTranscript();
  const [open, setOpen] = useState(false);
  // The outline of the whole chat is only worked out while the list is open.
  const shown = useMemo(() => hasNodes(list, 2), [list]);
  const nodes = useMemo(() => (open ? messageNodes(list) : []), [list, open]);
  const panel = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const sessionId = useWorkspace((s) => s.viewedSessionId);
  useEffect(() => setOpen(false), [sessionId]);
  useEffect(() => {
    if (!open) return;
    // The newest message is where a person most often starts.
    const buttons = panel.current?.querySelectorAll<HTMLButtonElement>('button');
    buttons?.[buttons.length - 1]?.focus();
    const away = (e: MouseEvent) => {
      if (!panel.current?.contains(e.target as Node) && !toggle.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  if (!shown) return null;

  const onKey = (e: React.KeyboardEvent) => {
    const buttons = [...(panel.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const to = e.key === 'ArrowDown' ? at + 1 : e.key === 'ArrowUp' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? buttons.length - 1 : null;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      toggle.current?.focus();
      return;
    }
    if (to === null) return;
    e.preventDefault();
    buttons[Math.max(0, Math.min(buttons.length - 1, to))]?.focus();
  };

  return (
    <div className="msg-nav">
      <button
        ref={toggle}
        type="button"
        className="mini-button msg-nav__toggle"
        aria-label={t('chat.nav.open')}
        title={t('chat.nav.open')}
        aria-expanded={open}
        aria-controls="msg-nav-list"
        onClick={() => setOpen((o) => !o)}
      >
        <Icon d={icons.queue} size={14} />
      </button>
      {open ? (
        <div ref={panel} className="msg-nav__panel" id="msg-nav-list" role="navigation" aria-label={t('chat.nav.open')} onKeyDown={onKey}>
          <ol>
            {nodes.map((n) => {
              const who = n.role === 'user' ? t('chat.nav.you') : t('chat.nav.assistant');
              const state = n.status === 'error' ? t('chat.nav.error') : n.status === 'pending' ? t('chat.nav.pending') : '';
              return (
                <li key={n.id}>
                  <button
                    type="button"
                    className={`msg-nav__item msg-nav__item--${n.role} msg-nav__item--${n.status}`}
                    aria-label={`${who}: ${n.preview}${state ? ` (${state})` : ''}`}
                    onClick={() => {
                      setOpen(false);
                      locateMessage(n.id);
                    }}
                  >
                    <span className="msg-nav__who">{who}</span>
                    <span className="msg-nav__text">{n.preview}</span>
                    {state ? <span className="msg-nav__state">{state}</span> : null}
                  </button>
                </li>
              );
            })}
          </ol>
        </div>
      ) : null}
    </div>
  );
}
