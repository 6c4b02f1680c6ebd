// Structured output in the chat: the active schema of the viewed chat, its dialog, the
// composer's chip, and the panel under each reply that reads the reply as JSON. The panel
// only shows, copies and downloads; nothing in a reply is ever acted upon.
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { Modal } from '../../app/ui';
import { isDesktopHost } from '../../client/host';
import { sessionSetJsonSchema } from '../../generated/commands';
import { onViewedSessionChange } from '../live';
import { getWorkspace } from '../seam/live';
import { createStore, useStore } from '../seam/store';
import { chatMeta, patchChat } from '../settings/ChatDialogs';
import { checkSchema, parseReply, phaseOf, pushPhase, usageDetail, type Phase, type PhaseEntry, type ReplyFrame } from './schema';
import './structured.css';

export const structured = createStore<{ schema: string | null; dialog: boolean }>({ schema: null, dialog: false });

let creating = false;
// The next change of the viewed chat is the first send creating it: the schema stays.
export function keepSchemaThroughCreation(): void {
  creating = structured.get().schema !== null;
}

let following = false;
export function followViewedChat(): void {
  if (following) return;
  following = true;
  onViewedSessionChange((from, to) => {
    if (creating && from === null && to !== null) {
      creating = false;
      return;
    }
    creating = false;
    structured.set({ schema: to ? chatMeta(to).jsonSchema : null, dialog: false });
  });
}

export const SchemaDialog = memo(function SchemaDialog({ toast }: { toast: (text: string, ms?: number) => void }) {
  const { t } = useTexts();
  const { schema, dialog } = useStore(structured);
  const [draft, setDraft] = useState(schema ?? '');
  useEffect(() => {
    if (dialog) setDraft(structured.get().schema ?? '');
  }, [dialog]);
  if (!dialog) return null;
  const close = () => structured.set((s) => ({ ...s, dialog: false }));
  const apply = async () => {
    const check = checkSchema(draft);
    if (!check.ok) return toast(t('chat.schema.invalid'), 4000);
    structured.set((s) => ({ ...s, schema: check.text }));
    const id = getWorkspace().viewedSessionId;
    if (!id) toast(t('chat.schema.firstSend'), 3200);
    else if (isDesktopHost()) {
      try {
        const meta = (await sessionSetJsonSchema({ id, jsonSchema: check.text })) as unknown as Record<string, unknown> | null;
        const back = typeof meta?.jsonSchema === 'string' && meta.jsonSchema.trim() ? meta.jsonSchema : check.text;
        structured.set((s) => ({ ...s, schema: back }));
        patchChat(id, { jsonSchema: back });
      } catch (e) {
        return toast(e instanceof Error ? e.message : String(e), 4000);
      }
    }
    close();
  };
  const clear = () => {
    setDraft('');
    structured.set({ schema: null, dialog: false });
    const id = getWorkspace().viewedSessionId;
    if (id && isDesktopHost()) {
      void sessionSetJsonSchema({ id, jsonSchema: null }).catch(() => {});
      patchChat(id, { jsonSchema: null });
    }
  };
  return (
    <Modal title={t('chat.schema.title')} onClose={close} className="modal--medium" testId="schema-dialog">
      <p className="chat-settings__hint">{t('chat.schema.hint')}</p>
      <p className="chat-settings__hint">{t('chat.schema.note')}</p>
      <textarea
        className="text-field text-field--area chat-settings__box structured__editor"
        aria-label={t('chat.schema.title')}
        placeholder={t('chat.schema.placeholder')}
        spellCheck={false}
        rows={10}
        value={draft}
        autoFocus
        onChange={(e) => setDraft(e.target.value)}
      />
      <div className="modal__actions">
        {schema ? (
          <button type="button" className="button chat-settings__left" onClick={clear}>
            {t('chat.schema.clear')}
          </button>
        ) : null}
        <button type="button" className="button" onClick={close}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button button--primary" onClick={() => void apply()}>
          {t('chat.schema.apply')}
        </button>
      </div>
    </Modal>
  );
});

// The composer's entry: an icon button while no schema is active, the "Schema on" chip when one is.
export const SchemaButton = memo(function SchemaButton() {
  const { t } = useTexts();
  const { schema } = useStore(structured);
  useEffect(() => followViewedChat(), []);
  const open = () => structured.set((s) => ({ ...s, dialog: true }));
  return (
    <button type="button" className={`mini-button structured__chip ${schema ? 'structured__chip--on' : ''}`} aria-label={schema ? t('chat.schema.on') : t('chat.schema.title')} title={schema ?? t('chat.schema.title')} onClick={open}>
      {'{ }'}
      {schema ? <span className="structured__chip-text">{t('chat.schema.on')}</span> : null}
    </button>
  );
});

const phaseKeys: Record<Phase, string> = {
  valid: 'chat.schema.phase.valid',
  empty: 'chat.schema.phase.empty',
  partial: 'chat.schema.phase.partial',
  schema_mismatch: 'chat.schema.phase.mismatch',
  invalid_json: 'chat.schema.phase.invalid',
};
const tones: Record<Phase, string> = { valid: 'ok', schema_mismatch: 'warn', partial: 'stream', empty: 'stream', invalid_json: 'err' };

export function StructuredPanel({ text, streaming, usage }: { text: string; streaming: boolean; usage?: { input?: number | null; output?: number | null; total?: number | null } | null }) {
  const { t } = useTexts();
  const { schema } = useStore(structured);
  // Without a schema nothing is shown, and a long reply is not read on every streamed piece.
  const frame = useMemo<ReplyFrame>(() => (schema ? parseReply(text, streaming) : { kind: 'empty', raw: null, depth: 0, keys: [], streaming }), [schema, text, streaming]);
  const { phase, missing } = phaseOf(frame, schema);
  const [history, setHistory] = useState<PhaseEntry[]>([]);
  const [copied, setCopied] = useState(false);
  const wasStreaming = useRef(streaming);
  useEffect(() => {
    if (streaming && !wasStreaming.current) setHistory([]);
    wasStreaming.current = streaming;
  }, [streaming]);
  useEffect(() => {
    if (!schema) return;
    setHistory((h) => pushPhase(streaming && !wasStreaming.current ? [] : h, { phase, length: text.length, ...(missing.length ? { missing } : {}), ...(frame.keys.length ? { keys: frame.keys } : {}), at: Date.now() }));
    // The history follows the phase, the missing fields and the reply's length.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [schema, phase, missing.join('\u0000'), text.length]);
  if (!schema || (!streaming && text.trim() === '')) return null;
  const pretty = phase === 'valid' || phase === 'schema_mismatch' ? frame.pretty ?? null : null;
  const status =
    phase === 'schema_mismatch' ? (missing.length ? t('chat.schema.missing', { fields: missing.join(', ') }) : t('chat.schema.phase.mismatch')) : t(phaseKeys[phase]);
  const u = usageDetail(usage);
  const timelineTitle = history
    .map((h) => t(phaseKeys[h.phase]))
    .filter((x, i, all) => i === 0 || all[i - 1] !== x)
    .join(' → ');
  return (
    <section className={`structured structured--${tones[phase]} ${streaming ? 'structured--live' : ''}`} aria-label={t('chat.schema.panel')}>
      <div className="structured__bar">
        <span className="badge">{t('chat.schema.badge')}</span>
        <strong>{t('chat.schema.panel')}</strong>
        <span className="structured__status" role="status">
          <span aria-hidden="true">{tones[phase] === 'ok' ? '✓' : tones[phase] === 'stream' ? '•' : '⚠'}</span> {status}
        </span>
        {phase === 'partial' && frame.keys.length ? <span className="structured__keys">{t('chat.schema.keysSeen', { keys: frame.keys.join(', ') })}</span> : null}
        {pretty ? (
          <span className="structured__actions">
            <button
              type="button"
              className="message-action"
              onClick={() =>
                void navigator.clipboard?.writeText(pretty).then(
                  () => {
                    setCopied(true);
                    setTimeout(() => setCopied(false), 1200);
                  },
                  () => {},
                )
              }
            >
              {copied ? t('chat.schema.copied') : t('chat.schema.copy')}
            </button>
            <button
              type="button"
              className="message-action"
              onClick={() => {
                const url = URL.createObjectURL(new Blob([pretty], { type: 'application/json;charset=utf-8' }));
                const a = document.createElement('a');
                a.href = url;
                a.download = 'structured-output.json';
                a.click();
                setTimeout(() => URL.revokeObjectURL(url), 1000);
              }}
            >
              {t('chat.schema.export')}
            </button>
          </span>
        ) : null}
      </div>
      {history.length > 1 ? (
        <ol className="structured__timeline" aria-label={t('chat.schema.validation')} title={timelineTitle}>
          {history.map((h, i) => (
            <li key={i} aria-current={i === history.length - 1 ? 'step' : undefined} className={`structured__step structured__step--${tones[h.phase]}`}>
              {t(phaseKeys[h.phase])}
            </li>
          ))}
        </ol>
      ) : null}
      {pretty ? (
        <pre className="structured__body">{pretty}</pre>
      ) : phase === 'partial' && frame.raw ? (
        <pre className="structured__body">{frame.raw}</pre>
      ) : (
        <p className="structured__line">{phase === 'empty' ? (streaming ? t('chat.schema.phase.empty') : t('chat.schema.emptyReply')) : phase === 'partial' ? t('chat.schema.phase.partial') : t('chat.schema.phase.invalid')}</p>
      )}
      {u ? <p className="structured__usage">{t('chat.schema.usage', { detail: u.kind === 'inout' ? t('chat.schema.usageInOut', { input: u.input, output: u.output }) : t('chat.schema.usageTotal', { total: u.total }) })}</p> : null}
    </section>
  );
}
