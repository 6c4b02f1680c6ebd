// The title bar's split button for the selected project's folder: the main half opens it with
// the last chosen app, the caret offers the file manager, the system default, the installed
// editors, terminals and git clients, and copying the path.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isDesktopHost } from '../client/host';
import { editorsList, gitStatus, openInEditor, pathOpen, pathReveal, settingsGet, settingsSet } from '../generated/commands';
import { listenEvent } from '../ipc';
import { readPref, writePref } from '../prefs/table';
import type { Platform } from '../prefs/shortcuts';
import { PopupMenu, type MenuItem } from '../chat/seam/ui';
import { useTexts } from './context';
import { currentTarget, fileManagerLabelKey, fileManagerTarget, openCommand, readEditorList, repoProbePath, shownEditors, type EditorList } from './openLocation';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const missing = (error: unknown) => /^Command \S+ not found/.test(errorText(error));

type Editors = { kind: 'loading' } | { kind: 'ok'; list: EditorList } | { kind: 'missing' };

function Caret() {
  return (
    <svg width="12" height="12" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d="M4 6l4 4 4-4" />
    </svg>
  );
}

function FolderIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d="M2 4.5h4l1.5 1.5H14v6.5H2z" />
    </svg>
  );
}

export function OpenLocation({ path, platform, onError }: { path: string; platform: Platform; onError: (text: string) => void }) {
  const { t } = useTexts();
  const desktop = isDesktopHost();
  const [editors, setEditors] = useState<Editors>({ kind: 'loading' });
  const [isRepo, setIsRepo] = useState(false);
  const [stored, setStored] = useState<string>(() => readPref<string>('pelmor-gui.openTarget'));
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const caret = useRef<HTMLButtonElement>(null);

  const loadEditors = useCallback(() => {
    if (!desktop) {
      setEditors({ kind: 'missing' });
      return;
    }
    editorsList().then(
      (value) => setEditors({ kind: 'ok', list: readEditorList(value) }),
      (error) => setEditors(missing(error) ? { kind: 'missing' } : { kind: 'ok', list: readEditorList(null) }),
    );
  }, [desktop]);

  useEffect(() => loadEditors(), [loadEditors]);
  useEffect(() => {
    if (!desktop) return;
    let off: (() => void) | null = null;
    let live = true;
    void listenEvent('editors://updated', (payload) => setEditors({ kind: 'ok', list: readEditorList(payload) })).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, [desktop]);
  useEffect(() => {
    let live = true;
    setIsRepo(false);
    if (!desktop) return;
    gitStatus({ projectPath: repoProbePath(path) }).then(
      (value) => live && setIsRepo(!!(value && typeof value === 'object' && (value as { available?: unknown }).available)),
      () => live && setIsRepo(false),
    );
    return () => {
      live = false;
    };
  }, [desktop, path]);

  const list = editors.kind === 'ok' ? shownEditors(editors.list.editors, isRepo) : [];
  const target = currentTarget(stored, list, isRepo, platform);

  const open = (with_: string) => {
    const c = openCommand(with_, path);
    const run = c.command === 'path_reveal' ? pathReveal(c.args) : c.command === 'path_open' ? pathOpen(c.args) : openInEditor(c.args);
    run.catch((error: unknown) => onError(errorText(error)));
  };
  const choose = (with_: string) => {
    writePref('pelmor-gui.openTarget', with_);
    setStored(with_);
    open(with_);
    if (!desktop) return;
    // The host keeps the choice too; its record is read whole and written back whole.
    void settingsGet()
      .then((record) => settingsSet({ settings: { ...((record && typeof record === 'object' ? record : {}) as object), defaultOpenTarget: with_ } }))
      .catch((error: unknown) => onError(errorText(error)));
  };
  const label = (id: string) => list.find((e) => e.id.toLowerCase() === id)?.label ?? list.find((e) => e.id.toLowerCase() === id)?.name ?? id;
  const targetName =
    target === 'finder' || target === 'explorer' ? t(fileManagerLabelKey(platform)) : target === 'system' || target === 'default' ? t('main.openSystemDefault') : label(target);

  const items: MenuItem[] = [
    { label: t(fileManagerLabelKey(platform)), onSelect: () => choose(fileManagerTarget(platform)) },
    { label: t('main.openSystemDefault'), onSelect: () => choose('system') },
    { label: '', separator: true },
    ...(editors.kind === 'missing'
      ? [{ label: t('main.openEditorsMissing'), disabled: true, hint: t('settings.missingHost') }]
      : list.map((e) => ({ label: e.label ?? e.name ?? e.id, onSelect: () => choose(e.id) }))),
    ...(editors.kind === 'missing' || list.length ? [{ label: '', separator: true }] : []),
    {
      label: t('attach.copyPath'),
      onSelect: () => {
        const copy = navigator.clipboard?.writeText(path);
        if (!copy) onError(t('main.copyPathFailed'));
        else copy.catch((error: unknown) => onError(errorText(error)));
      },
    },
  ];

  return (
    <div className="split-button" role="group" aria-label={t('main.openLocation')} data-testid="open-location" data-target={target}>
      <button type="button" className="split-button__main icon-button" aria-label={`${t('main.openLocation')} · ${targetName}`} title={t('main.openLocationHint')} onClick={() => open(target)}>
        <FolderIcon />
      </button>
      <button
        ref={caret}
        type="button"
        className="split-button__caret icon-button"
        aria-label={t('main.openLocationMenu')}
        title={t('main.openLocationMenu')}
        aria-haspopup="menu"
        aria-expanded={menuAt !== null}
        onClick={() => {
          if (menuAt) {
            setMenuAt(null);
            return;
          }
          loadEditors();
          const r = caret.current?.getBoundingClientRect();
          setMenuAt({ x: r ? r.right - 220 : 0, y: r ? r.bottom + 4 : 0 });
        }}
      >
        <Caret />
      </button>
      {menuAt ? <PopupMenu label={t('main.openLocationMenu')} items={items} at={menuAt} onClose={() => setMenuAt(null)} /> : null}
    </div>
  );
}
