// The dialogs a chat's menu opens: its private note, session rules, system prompt override,
// turn limit and the recent-traces list. One host renders whichever is open; the menu opens
// them through `openChatDialog`.
import { useEffect, useMemo, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { isDesktopHost } from '../../client/host';
import { pathReveal, pickAttachFolder, sessionSetExtraRules, sessionSetMaxAgentTurns, sessionSetPluginDirs, sessionSetSystemPromptOverride, settingsGet } from '../../generated/commands';
import { updateWorkspace } from '../live';
import { chat as chatActions, getWorkspace } from '../seam/live';
import { createStore, useStore } from '../seam/store';
import { reloadChats } from '../sidebar/data';
import {
  addPluginDir,
  cleanDraft,
  clearTraces,
  draftStatus,
  fileNameOf,
  maxTurnsLimit,
  normalizeTurns,
  noteLimit,
  promptFailureText,
  promptLimit,
  readNotes,
  readTraces,
  removeTraces,
  traceRowTitle,
  traceSize,
  typed,
  typedTurns,
  writeNote,
  type TraceRecord,
} from './logic';
import './settings.css';

export interface ChatRef {
  id: string;
  title: string;
}

export type ChatDialogRequest = { kind: 'note' | 'rules' | 'prompt' | 'turns'; chat: ChatRef } | { kind: 'traces' };

export const chatDialog = createStore<ChatDialogRequest | null>(null);
export const openChatDialog = (r: ChatDialogRequest) => chatDialog.set(r);

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The stored per-chat values, read from the chat list entry.
export function chatMeta(id: string): { extraRules: string | null; systemPromptOverride: string | null; maxAgentTurns: number | null; pluginDirs: string[]; jsonSchema: string | null } {
  const m = (getWorkspace().sessions.find((s) => s.id === id) ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);
  return {
    extraRules: text(m.extraRules),
    systemPromptOverride: text(m.systemPromptOverride),
    maxAgentTurns: normalizeTurns(m.maxAgentTurns),
    pluginDirs: Array.isArray(m.pluginDirs) ? m.pluginDirs.filter((p): p is string => typeof p === 'string') : [],
    jsonSchema: text(m.jsonSchema),
  };
}

export function patchChat(id: string, patch: Record<string, unknown>): void {
  updateWorkspace((s) => ({ sessions: s.sessions.map((m) => (m.id === id ? { ...m, ...patch } : m)) }));
}

// Plugin folders act at once from the menu; their failures go to the page's error line.
export async function addPluginFolder(id: string, t: (k: string) => string): Promise<void> {
  if (!isDesktopHost()) return chatActions.setErrorLine(t('chat.settings.desktopOnly'));
  try {
    const picked = await pickAttachFolder();
    const path = typeof picked === 'string' ? picked : Array.isArray(picked) && typeof picked[0] === 'string' ? picked[0] : null;
    if (!path) return;
    await sessionSetPluginDirs({ id, pluginDirs: addPluginDir(chatMeta(id).pluginDirs, path) });
    await reloadChats();
  } catch (e) {
    chatActions.setErrorLine(errText(e));
  }
}

export async function clearPluginFolders(id: string, t: (k: string) => string): Promise<void> {
  if (!isDesktopHost()) return chatActions.setErrorLine(t('chat.settings.desktopOnly'));
  try {
    await sessionSetPluginDirs({ id, pluginDirs: [] });
    await reloadChats();
  } catch (e) {
    chatActions.setErrorLine(errText(e));
  }
}

function Counter({ value, limit, warn }: { value: string; limit: number; warn: boolean }) {
  return <span className={`chat-settings__counter ${warn ? 'chat-settings__counter--warn' : ''}`}>{`${value.length}/${limit}`}</span>;
}

function NoteDialog({ chat, close }: { chat: ChatRef; close: () => void }) {
  const { t } = useTexts();
  const stored = useMemo(() => readNotes()[chat.id] ?? '', [chat.id]);
  const [draft, setDraft] = useState(stored);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const status = draftStatus(draft, noteLimit, 'note', stored.trim() !== '');
  const dirty = draft !== stored;
  const leave = () =>
    dirty
      ? setConfirm({ title: t('chat.settings.discardTitle'), message: t('chat.settings.discardNote'), confirmLabel: t('chat.settings.discard'), danger: true, onConfirm: close })
      : close();
  return (
    <Modal title={t('chat.settings.noteTitle')} onClose={leave} className="modal--medium" testId="chat-note-dialog">
      <p className="chat-settings__hint">{t('chat.settings.noteHint', { n: noteLimit })}</p>
      <p className="chat-settings__chat">{chat.title || t('chat.sidebar.untitled')}</p>
      {status ? <p className={`chat-settings__status chat-settings__status--${status.tone}`} role="status">{t(status.key)}</p> : null}
      <textarea
        className={`text-field text-field--area chat-settings__box ${status?.tone === 'warn' ? 'text-field--warn' : ''}`}
        aria-label={t('chat.settings.notePlaceholder')}
        placeholder={t('chat.settings.notePlaceholder')}
        spellCheck
        rows={8}
        maxLength={noteLimit}
        value={draft}
        autoFocus
        onChange={(e) => setDraft(typed(e.target.value, noteLimit))}
      />
      <Counter value={draft} limit={noteLimit} warn={status?.tone === 'warn'} />
      <div className="modal__actions">
        {stored.trim() || draft.trim() ? (
          <button
            type="button"
            className="button button--danger chat-settings__left"
            onClick={() =>
              setConfirm({
                title: t('chat.settings.clearNoteTitle'),
                message: t('chat.settings.clearNoteMessage'),
                confirmLabel: t('chat.settings.clearNote'),
                danger: true,
                onConfirm: () => {
                  writeNote(chat.id, null);
                  close();
                },
              })
            }
          >
            {t('chat.settings.clear')}
          </button>
        ) : null}
        <button type="button" className="button" onClick={leave}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          className="button button--primary"
          onClick={() => {
            writeNote(chat.id, cleanDraft(draft, noteLimit, false));
            close();
          }}
        >
          {t('common.save')}
        </button>
      </div>
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </Modal>
  );
}

function PromptDialog({ kind, chat, close }: { kind: 'rules' | 'prompt'; chat: ChatRef; close: () => void }) {
  const { t } = useTexts();
  const field = kind === 'rules' ? 'extraRules' : 'systemPromptOverride';
  const stored = chatMeta(chat.id)[field] ?? '';
  const [draft, setDraft] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const status = draftStatus(draft, promptLimit, 'prompt', stored.trim() !== '');
  const dirty = draft !== stored;
  const send = async (value: string | null) => {
    if (!isDesktopHost()) return setError(t('chat.settings.fail.desktop'));
    setSaving(true);
    try {
      const meta = (kind === 'rules' ? await sessionSetExtraRules({ id: chat.id, extraRules: value }) : await sessionSetSystemPromptOverride({ id: chat.id, systemPromptOverride: value })) as unknown as Record<string, unknown> | null;
      const back = meta?.[field];
      patchChat(chat.id, { [field]: typeof back === 'string' && back.trim() ? back : value });
      close();
    } catch (e) {
      setError(promptFailureText(errText(e), t));
    } finally {
      setSaving(false);
    }
  };
  const leave = () => {
    if (saving) return;
    if (dirty) setConfirm({ title: t('chat.settings.discardTitle'), message: t('chat.settings.discardPrompt'), confirmLabel: t('chat.settings.discard'), danger: true, onConfirm: close });
    else close();
  };
  const title = kind === 'rules' ? t('chat.settings.rulesTitle') : t('chat.settings.promptTitle');
  return (
    <Modal title={title} onClose={leave} className={`modal--medium ${saving ? 'modal--busy' : ''}`} testId={`chat-${kind}-dialog`}>
      <p className="chat-settings__hint">{t(kind === 'rules' ? 'chat.settings.rulesHint' : 'chat.settings.promptHint', { n: promptLimit })}</p>
      <p className="chat-settings__chat">{chat.title || t('chat.sidebar.untitled')}</p>
      {status ? <p className={`chat-settings__status chat-settings__status--${status.tone}`} role="status">{t(status.key)}</p> : null}
      {error ? <p className="chat-settings__error" role="alert">{error}</p> : null}
      <textarea
        className={`text-field text-field--area chat-settings__box ${status?.tone === 'warn' ? 'text-field--warn' : ''}`}
        aria-label={title}
        placeholder={t(kind === 'rules' ? 'chat.settings.rulesPlaceholder' : 'chat.settings.promptPlaceholder')}
        spellCheck={false}
        rows={10}
        maxLength={promptLimit}
        value={draft}
        disabled={saving}
        autoFocus
        onChange={(e) => setDraft(typed(e.target.value, promptLimit))}
      />
      <Counter value={draft} limit={promptLimit} warn={status?.tone === 'warn'} />
      <div className="modal__actions">
        {stored.trim() || draft.trim() ? (
          <button type="button" className="button chat-settings__left" disabled={saving} onClick={() => void send(null)}>
            {t('chat.settings.clear')}
          </button>
        ) : null}
        <button type="button" className="button" disabled={saving} onClick={leave}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={saving}
          onClick={() => {
            const value = cleanDraft(draft, promptLimit, true);
            void send(value === '' ? null : value);
          }}
        >
          {saving ? t('chat.settings.saving') : t('common.save')}
        </button>
      </div>
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </Modal>
  );
}

function TurnsDialog({ chat, close }: { chat: ChatRef; close: () => void }) {
  const { t } = useTexts();
  const stored = chatMeta(chat.id).maxAgentTurns;
  const [box, setBox] = useState(stored === null ? '' : String(stored));
  const [global, setGlobal] = useState<string>(t('chat.settings.noLimit'));
  useEffect(() => {
    void settingsGet()
      .then((s) => {
        const n = Number((s as Record<string, unknown> | null)?.maxAgentTurns);
        if (Number.isFinite(n) && n > 0) setGlobal(String(n));
      })
      .catch(() => {});
  }, []);
  const send = async (value: number | null) => {
    if (!isDesktopHost()) return chatActions.setErrorLine(t('chat.settings.desktopOnly'));
    try {
      const meta = (await sessionSetMaxAgentTurns({ id: chat.id, maxAgentTurns: value })) as unknown as Record<string, unknown> | null;
      patchChat(chat.id, { maxAgentTurns: normalizeTurns(meta?.maxAgentTurns) ?? value });
      close();
    } catch (e) {
      chatActions.setErrorLine(errText(e));
    }
  };
  return (
    <Modal title={t('chat.settings.turnsTitle')} onClose={close} className="modal--small" testId="chat-turns-dialog">
      <p className="chat-settings__hint">{t('chat.settings.turnsHint', { max: maxTurnsLimit, global })}</p>
      <p className="chat-settings__chat">{chat.title || t('chat.sidebar.untitled')}</p>
      <input
        type="number"
        className="text-field"
        aria-label={t('chat.settings.turnsTitle')}
        min={0}
        max={maxTurnsLimit}
        step={1}
        placeholder={t('chat.settings.turnsPlaceholder')}
        value={box}
        autoFocus
        onChange={(e) => {
          const next = typedTurns(e.target.value);
          if (next !== null) setBox(next);
        }}
      />
      <div className="modal__actions">
        {box !== '' || stored !== null ? (
          <button
            type="button"
            className="button chat-settings__left"
            onClick={() => {
              setBox('');
              void send(null);
            }}
          >
            {t('chat.settings.useGlobal')}
          </button>
        ) : null}
        <button type="button" className="button" onClick={close}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button button--primary" onClick={() => void send(normalizeTurns(box))}>
          {t('common.save')}
        </button>
      </div>
    </Modal>
  );
}

function useTraces(): TraceRecord[] {
  const [list, setList] = useState(readTraces);
  useEffect(() => {
    const reread = () => setList(readTraces());
    const storage = (e: StorageEvent) => (e.key === null || e.key === 'pelmor.traceHistory') && reread();
    window.addEventListener('dovu-trace-history-change', reread);
    window.addEventListener('storage', storage);
    return () => {
      window.removeEventListener('dovu-trace-history-change', reread);
      window.removeEventListener('storage', storage);
    };
  }, []);
  return list;
}

function TracesDialog({ close, toast }: { close: () => void; toast: (text: string, ms?: number) => void }) {
  const { t, language } = useTexts();
  const list = useTraces();
  const [scope, setScope] = useState<'all' | 'local' | 'uploaded'>('all');
  const [query, setQuery] = useState('');
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const counts = { all: list.length, uploaded: list.filter((r) => r.uploaded).length, local: list.filter((r) => !r.uploaded).length };
  const q = query.trim().toLowerCase();
  const shown = list.filter(
    (r) =>
      (scope === 'all' || (scope === 'uploaded') === !!r.uploaded) &&
      (!q || [r.title ?? '', r.path, fileNameOf(r.path), r.sessionId].some((x) => x.toLowerCase().includes(q))),
  );
  const when = (iso: string) => {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : d.toLocaleString(language === 'en' ? 'en-US' : language, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  };
  return (
    <Modal title={t('chat.traces.title')} onClose={close} className="modal--medium" testId="traces-dialog">
      <p className="chat-settings__hint">{t('chat.traces.description')}</p>
      {list.length === 0 ? (
        <p className="chat-settings__empty">{t('chat.traces.empty')}</p>
      ) : (
        <>
          <div className="traces__bar">
            <div role="radiogroup" aria-label={t('chat.traces.scope')} className="traces__chips">
              {(['all', 'local', 'uploaded'] as const)
                .filter((k) => k === 'all' || counts[k] > 0 || scope === k)
                .map((k) => (
                  <button key={k} type="button" role="radio" aria-checked={scope === k} className={`chip ${scope === k ? 'chip--on' : ''}`} onClick={() => setScope(k)}>
                    {t(`chat.traces.scope.${k}`)} {counts[k]}
                  </button>
                ))}
            </div>
            <input className="text-field traces__search" type="search" aria-label={t('chat.traces.filter')} placeholder={t('chat.traces.filter')} value={query} onChange={(e) => setQuery(e.target.value)} />
            <button
              type="button"
              className="button"
              disabled={!list.length}
              onClick={() =>
                setConfirm({
                  title: t('chat.traces.clearTitle'),
                  message: t('chat.traces.clearMessage'),
                  confirmLabel: t('chat.traces.clearAll'),
                  danger: true,
                  onConfirm: () => {
                    clearTraces();
                    setQuery('');
                    setScope('all');
                  },
                })
              }
            >
              {t('chat.traces.clearAll')}
            </button>
          </div>
          {shown.length === 0 ? (
            <p className="chat-settings__empty">{t('chat.traces.noMatch')}</p>
          ) : (
            <ul className="traces__list" aria-label={t('chat.traces.title')}>
              {shown.map((r) => (
                <li key={r.path} className="traces__row">
                  <div className="traces__main">
                    <strong>{traceRowTitle(r)}</strong>
                    <span className="traces__file" title={r.path}>
                      {fileNameOf(r.path)}
                    </span>
                    {r.sizeBytes !== undefined ? <span>{traceSize(r.sizeBytes)}</span> : null}
                    {r.uploaded ? <span className="badge">{t('chat.traces.uploaded')}</span> : null}
                    <span className="traces__time">{when(r.exportedAt)}</span>
                  </div>
                  <div className="traces__actions">
                    {isDesktopHost() ? (
                      <button type="button" className="link-button" onClick={() => void pathReveal({ path: r.path }).catch((e) => toast(errText(e), 4000))}>
                        {t('chat.traces.reveal')}
                      </button>
                    ) : null}
                    <button type="button" className="link-button" onClick={() => void navigator.clipboard.writeText(r.path).catch((e) => toast(errText(e), 4000))}>
                      {t('chat.traces.copyPath')}
                    </button>
                    <button type="button" className="link-button" onClick={() => removeTraces({ path: r.path })}>
                      {t('chat.traces.remove')}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <div className="modal__actions">
        <button type="button" className="button" onClick={close}>
          {t('common.close')}
        </button>
      </div>
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </Modal>
  );
}

export function ChatDialogs({ toast }: { toast: (text: string, ms?: number) => void }) {
  const open = useStore(chatDialog);
  if (!open) return null;
  const close = () => chatDialog.set(null);
  if (open.kind === 'traces') return <TracesDialog close={close} toast={toast} />;
  if (open.kind === 'note') return <NoteDialog key={open.chat.id} chat={open.chat} close={close} />;
  if (open.kind === 'turns') return <TurnsDialog key={open.chat.id} chat={open.chat} close={close} />;
  return <PromptDialog key={`${open.kind}-${open.chat.id}`} kind={open.kind} chat={open.chat} close={close} />;
}
