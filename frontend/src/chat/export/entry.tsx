// The way into exporting a chat: the submenu's actions and the two dialogs load with their first
// use, so the page's first script does not carry the formats and the share-card renderer.
import { Suspense, lazy } from 'react';
import { getWorkspace } from '../seam/live';
import { createStore, useStore } from '../seam/store';
import type { ExportChat } from './actions';
import type { StreamFormat, TextFormat } from './formats';

type Toast = (text: string, ms?: number) => void;

export type ExportDialogRequest = { kind: 'markdown' | 'image'; chat: ExportChat };
export const exportDialog = createStore<ExportDialogRequest | null>(null);

export type ExportAction = 'copy-md' | 'markdown' | 'image' | 'bundle' | 'trace' | 'trace-upload' | TextFormat | StreamFormat;

const load = () => import('./ExportDialogs');

// One entry of the export submenu.
export function runExport(action: ExportAction, chat: ExportChat | null, t: (k: string, v?: Record<string, string | number>) => string, toast: Toast): void {
  void load().then(
    (m) => m.runExport(action, chat, t, toast),
    (e: unknown) => toast(e instanceof Error ? e.message : String(e), 4500),
  );
}

// The viewed chat as an export target, or null when no chat is open.
export function viewedExportChat(): ExportChat | null {
  const s = getWorkspace();
  const id = s.viewedSessionId;
  if (!id) return null;
  const meta = s.sessions.find((m) => m.id === id);
  const project = s.projects.find((p) => p.id === meta?.projectId);
  return { id, title: meta?.title ?? s.view.title ?? '', projectName: project?.name ?? null, projectPath: project?.path ?? null };
}

const Dialogs = lazy(() => load().then((m) => ({ default: m.ExportDialogs })));

// The open export dialog, loaded when one is asked for.
export function ExportDialogs({ toast }: { toast: Toast }) {
  const open = useStore(exportDialog);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <Dialogs toast={toast} />
    </Suspense>
  );
}
