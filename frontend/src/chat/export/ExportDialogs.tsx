// The export submenu's actions and its two dialogs: Markdown (with its options and size) and
// the share card (skins, smart or full, preview, copy and save).
import { maskSecrets } from '../../app/logic';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { Modal } from '../../app/ui';
import { exportSessionBundle, sessionCliExport, sessionTraceExport } from '../../generated/commands';
import { addTrace } from '../settings/logic';
import { readPref, writePref } from '../../prefs/table';
import { useStore } from '../seam/store';
import { getWorkspace } from '../seam/live';
import { exportDialog, type ExportAction } from './entry';
import { buildText, copyMarkdown, exportStream, exportText, inputOf, loadChatMessages, saveExport, type ExportChat } from './actions';
import { byteLabel, exportFailureText, isEmptyForExport, shareCardFileName, sizeClass, utf8Length, type ExportMessage } from './formats';
import { cardFailureText, pngSizeLabel, skinIds, skinOf, type CardMessage } from './sharecard/cards';
import { copyShareCard, exportShareCard, saveBytes, type ShareCardResult } from './sharecard/render';
import '../settings/settings.css';

type Toast = (text: string, ms?: number) => void;


// One entry of the export submenu.
export function runExport(action: ExportAction, chat: ExportChat | null, t: (k: string, v?: Record<string, string | number>) => string, toast: Toast): void {
  if (!chat) return toast(t(action === 'image' ? 'session.exportImageNoTarget' : 'session.exportNoTarget'), 3200);
  const fail = (e: unknown) => {
    const text = exportFailureText(e, t);
    if (text) toast(text, 4500);
  };
  switch (action) {
    case 'markdown':
    case 'image':
      exportDialog.set({ kind: action, chat });
      return;
    case 'bundle':
      if (!chat.id) return toast(t('session.exportNoTarget'), 3200);
      toast(t('session.exportBundle'), 2500);
      void exportSessionBundle({ sessionId: chat.id }).then(
        (r) => {
          const p = (r as { path?: unknown } | null)?.path;
          toast(typeof p === 'string' && p ? t('session.exportBundleDone', { path: p }) : t('session.exportBundleFail'), typeof p === 'string' && p ? 4000 : 5000);
        },
        (e) => toast(`${t('session.exportBundleFail')}: ${errorText(e)}`, 5000),
      );
      return;
    case 'trace':
    case 'trace-upload':
      if (!chat.id) return toast(t('session.exportNoTarget'), 3200);
      void exportTrace(chat, action === 'trace-upload', t, toast);
      return;
    case 'copy-md':
      void copyMarkdown(chat).then(
        () => toast(t('session.copyMdDone'), 2000),
        (e) => (e?.code === 'empty' ? toast(t('session.copyMdEmpty'), 3200) : fail(e)),
      );
      return;
    case 'streaming-json':
    case 'streaming-messages-json':
      void exportStream(action, chat, t('session.exportSaveTitle')).then(
        (saved) => saved && toast(t('session.exportDone'), 2500),
        (e) => (e?.code === 'no_messages' ? toast(t('session.exportStreamEmpty'), 3200) : fail(e)),
      );
      return;
    default: {
      const options = action === 'json' ? { includeThoughts: false, includeToolSummary: false } : { includeThoughts: true, includeToolSummary: true };
      void exportText(action, chat, t('session.exportSaveTitle'), options).then((saved) => saved && toast(t('session.exportDone'), 2500), fail);
    }
  }
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error:\s*/i, '');

// The agent tool's trace archive; a written one joins the recent-traces list.
async function exportTrace(chat: ExportChat, upload: boolean, t: (k: string, v?: Record<string, string | number>) => string, toast: Toast): Promise<void> {
  try {
    const r = (await sessionTraceExport({ sessionId: chat.id, localOnly: !upload })) as { path?: unknown; uploaded?: unknown; sizeBytes?: unknown } | null;
    if (typeof r?.path !== 'string' || !r.path) throw new Error('no path');
    addTrace({ sessionId: chat.id!, path: r.path, exportedAt: new Date().toISOString(), title: chat.title.slice(0, 200), ...(typeof r.sizeBytes === 'number' ? { sizeBytes: r.sizeBytes } : {}), ...(r.uploaded === true ? { uploaded: true as const } : {}) });
    if (upload && r.uploaded !== true) toast(t('session.exportTraceDoneLocalFallback'), 5000);
    else toast(t('session.exportTraceDone', { path: r.path }), 4000);
  } catch (e) {
    const text = errorText(e);
    const low = text.toLowerCase();
    if (/no agent session|agent session/.test(low)) toast(t('session.exportTraceNoAgent'), 5000);
    else if (low.includes('cli not found')) toast(`${t('session.exportTraceFail')}: ${t('session.exportTraceNoCli')}`, 5500);
    else if (low.includes('timed out')) toast(t('session.exportTraceTimeout'), 5500);
    else if (upload && /upload|network|telemetry|401|403|forbidden/.test(low)) toast(`${t('session.exportTraceUploadFail')}: ${text}`, 6000);
    else toast(`${t('session.exportTraceFail')}: ${text}`, 5500);
  }
}

function MarkdownDialog({ chat, close, toast }: { chat: ExportChat; close: () => void; toast: Toast }) {
  const { t } = useTexts();
  const [messages, setMessages] = useState<ExportMessage[] | null>(null);
  const [thoughts, setThoughts] = useState(true);
  const [tools, setTools] = useState(true);
  const [working, setWorking] = useState(false);
  const isOpen = chat.id === null || chat.id === getWorkspace().viewedSessionId;
  useEffect(() => {
    void loadChatMessages(chat).then(
      (r) => setMessages(r.messages),
      () => setMessages([]),
    );
  }, [chat]);
  const options = { includeThoughts: thoughts, includeToolSummary: tools };
  const empty = messages !== null && isEmptyForExport(messages, 'markdown', options);
  const bytes = useMemo(() => (messages && !empty ? utf8Length(buildText('markdown', inputOf(chat, messages, options))) : 0), [messages, empty, thoughts, tools]);
  const disabled = working || messages === null || (isOpen && empty);
  const run = async (what: 'copy' | 'download') => {
    if (!messages) return;
    setWorking(true);
    try {
      if (what === 'copy') {
        await navigator.clipboard.writeText(buildText('markdown', inputOf(chat, messages, options))).catch((e) => {
          throw Object.assign(new Error(String(e)), { code: 'clipboard' });
        });
        toast(t('session.copyMdDone'), 2000);
        close();
        return;
      }
      let text: string | null = null;
      if (thoughts && tools && chat.id) {
        // The agent tool's own export, when it has one; the page's Markdown otherwise.
        const r = (await sessionCliExport({ sessionId: chat.id }).catch(() => null)) as { ok?: boolean; markdown?: string } | null;
        if (r?.ok && typeof r.markdown === 'string' && r.markdown.trim()) text = maskSecrets(r.markdown);
      }
      if (await saveExport('markdown', chat, text ?? buildText('markdown', inputOf(chat, messages, options)), t('session.exportSaveTitle'))) {
        toast(t('session.exportDone'), 2500);
        close();
      }
    } catch (e) {
      const text = exportFailureText(e, t);
      if (text) toast(text, 4500);
    } finally {
      setWorking(false);
    }
  };
  return (
    <Modal title={t('session.exportMdTitle')} onClose={() => !working && close()} className="modal--small" testId="export-md-dialog">
      <p className="chat-settings__hint">{t('session.exportMdHint')}</p>
      <div className="export-dialog__chips">
        <span className="badge">Markdown</span>
        {isOpen && messages && !empty ? <span className="badge">{t('session.exportSizeHint', { size: t(`session.exportSize.${sizeClass(bytes)}`), bytes: byteLabel(bytes) })}</span> : null}
      </div>
      {empty ? <p className="chat-settings__status chat-settings__status--warn">{t('session.exportEmpty')}</p> : null}
      <label className="export-dialog__check">
        <input type="checkbox" checked={thoughts} onChange={(e) => setThoughts(e.target.checked)} />
        {t('session.exportMdIncludeThoughts')}
      </label>
      <label className="export-dialog__check">
        <input type="checkbox" checked={tools} onChange={(e) => setTools(e.target.checked)} />
        {t('session.exportMdIncludeTools')}
      </label>
      <div className="modal__actions">
        <button type="button" className="button" disabled={working} onClick={close}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button" disabled={disabled} onClick={() => void run('copy')}>
          {working ? t('session.exportMdWorking') : t('session.exportMdCopy')}
        </button>
        <button type="button" className="button button--primary" disabled={disabled} onClick={() => void run('download')}>
          {working ? t('session.exportMdWorking') : t('session.exportMdDownload')}
        </button>
      </div>
    </Modal>
  );
}

interface Kept {
  result: ShareCardResult;
  url: string;
  stamp: { sessionId: string | null; skinId: string; smart: boolean };
}

function ShareCardDialog({ chat, close, toast }: { chat: ExportChat; close: () => void; toast: Toast }) {
  const { t, language } = useTexts();
  const [skin, setSkin] = useState(() => skinOf(readPref<string | null>('pelmor-gui.exportImage.skin')).id);
  const [smart, setSmart] = useState(true);
  const [messages, setMessages] = useState<CardMessage[] | null>(null);
  const [kept, setKept] = useState<Kept | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rendering, setRendering] = useState(false);
  const [busy, setBusy] = useState(false);
  const run = useRef(0);
  const open = useRef(true);

  useEffect(() => {
    void loadChatMessages(chat).then(
      (r) => {
        const src: CardMessage[] = r.view
          ? r.view.map((m) => ({ role: m.role, content: m.rawContent ?? m.content, thought: m.thought, createdAt: m.createdAt, marker: m.marker, attachments: m.attachments }))
          : r.messages.map((m) => ({ role: m.role, content: m.content, thought: m.thought, createdAt: m.createdAt, marker: m.marker }));
        setMessages(src);
      },
      (e) => setError(cardFailureText(e, t)),
    );
    return () => {
      open.current = false;
    };
  }, [chat]);

  useEffect(() => {
    if (!messages) return;
    const n = ++run.current;
    const stamp = { sessionId: chat.id, skinId: skin, smart };
    setRendering(true);
    setError(null);
    const list = smart ? messages : messages.filter((m) => m.role !== 'tool' && m.marker !== 'tool_step');
    void exportShareCard({ title: chat.title, projectName: chat.projectName, projectPath: chat.projectPath, sessionId: chat.id, messages: list, smart, skinId: skin, pixelRatio: 2, locale: language, logoDataUrl: readPref<string | null>('pelmor.exportLogoDataUrl') })
      .then((result) => {
        if (!open.current || n !== run.current) return;
        setKept((old) => {
          if (old) URL.revokeObjectURL(old.url);
          return { result, url: URL.createObjectURL(result.blob), stamp };
        });
      })
      .catch((e) => {
        if (!open.current || n !== run.current) return;
        setError(cardFailureText(e, t));
      })
      .finally(() => {
        if (open.current && n === run.current) setRendering(false);
      });
  }, [messages, skin, smart, chat.title, chat.projectName]);

  useEffect(() => () => setKept((old) => (old && URL.revokeObjectURL(old.url), null)), []);

  const matches = kept && kept.stamp.sessionId === chat.id && kept.stamp.skinId === skin && kept.stamp.smart === smart && kept.result.byteLength >= 256;
  const phase = matches ? 'ready' : error ? 'error' : rendering ? 'rendering' : 'idle';
  const usable = !!matches && !rendering && !busy;
  const act = async (what: 'copy' | 'save') => {
    if (!kept) return;
    setBusy(true);
    try {
      if (what === 'copy') {
        await copyShareCard(kept.result.blob);
        toast(t('session.exportImageCopied'), 2200);
        close();
      } else {
        const r = await saveBytes(kept.result.blob, shareCardFileName(chat.title, chat.id), { title: t('session.exportImageSaveTitle'), filterName: 'PNG', extensions: ['png'] });
        if (!r.cancelled) {
          toast(t('session.exportImageDone'), 2500);
          close();
        }
      }
    } catch (e) {
      const text = cardFailureText(e, t);
      if (text) toast(text, 4500);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t('session.exportImageTitle')} onClose={() => !rendering && close()} className="modal--medium" testId="share-card-dialog">
      <p className="chat-settings__hint">{t('session.exportImageHint')}</p>
      <fieldset className="share-dialog__skins" disabled={rendering}>
        <legend className="sr-only">{t('session.exportImageSkin')}</legend>
        {skinIds.map((id) => (
          <label key={id}>
            <input
              type="radio"
              name="share-skin"
              value={id}
              checked={skin === id}
              onChange={() => {
                setSkin(id);
                writePref('pelmor-gui.exportImage.skin', id);
              }}
            />
            {t(`session.exportImageSkin.${id}`)}
          </label>
        ))}
      </fieldset>
      <label className="share-dialog__switch">
        <input type="checkbox" role="switch" checked={smart} disabled={rendering} onChange={(e) => setSmart(e.target.checked)} />
        <span>
          {t('session.exportImageSmart')}
          <small>{t('session.exportImageSmartDesc')}</small>
        </span>
      </label>
      <div className="export-dialog__chips">
        <span className="badge">{t(`session.exportImageMode.${smart ? 'smart' : 'full'}`)}</span>
        <span className="badge">{t(`session.exportImageSkin.${skin}`)}</span>
        {matches && kept.result.layout ? <span className="badge">{t(`session.exportImageLayout.${kept.result.layout}`)}</span> : null}
        {matches ? <span className="badge">{`${t('session.exportImageSize')} ${pngSizeLabel(kept.result.byteLength)}`}</span> : null}
      </div>
      <div className="share-dialog__preview" data-phase={phase} aria-busy={rendering || undefined}>
        {phase === 'ready' ? (
          <img src={kept!.url} alt={t('session.exportImagePreviewAlt')} />
        ) : phase === 'error' ? (
          <p className="share-dialog__state share-dialog__state--err" role="alert">
            {error}
          </p>
        ) : (
          <p className="share-dialog__state" role="status">
            {rendering ? t('session.exportImageWorking') : t('session.exportImagePreview')}
          </p>
        )}
      </div>
      <div className="modal__actions">
        <button type="button" className="button" disabled={rendering} onClick={close}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button" disabled={!usable} onClick={() => void act('copy')}>
          {busy ? t('session.exportImageWorking') : t('session.exportImageCopy')}
        </button>
        <button type="button" className="button button--primary" disabled={!usable} onClick={() => void act('save')}>
          {busy ? t('session.exportImageWorking') : t('session.exportImageDownload')}
        </button>
      </div>
    </Modal>
  );
}

export function ExportDialogs({ toast }: { toast: Toast }) {
  const open = useStore(exportDialog);
  if (!open) return null;
  const close = () => exportDialog.set(null);
  return open.kind === 'markdown' ? <MarkdownDialog chat={open.chat} close={close} toast={toast} /> : <ShareCardDialog chat={open.chat} close={close} toast={toast} />;
}
