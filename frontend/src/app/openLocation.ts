// The title bar's "open location" choices: which apps are offered for a project folder, which
// one the main half of the button uses, and which host command opens the folder with it.
import type { Platform } from '../prefs/shortcuts';

export interface EditorEntry {
  id: string;
  label?: string;
  name?: string;
  available?: boolean;
  icon?: string | null;
}

export interface EditorList {
  editors: EditorEntry[];
  finderIcon: string | null;
  systemIcon: string | null;
}

// Git clients are offered only for folders under git.
export const gitClients: readonly string[] = ['fork', 'sourcetree', 'github-desktop'];

export const fileManagerTarget = (platform: Platform) => (platform === 'win' ? 'explorer' : 'finder');

export function fileManagerLabelKey(platform: Platform): string {
  if (platform === 'win') return 'main.openInExplorer';
  if (platform === 'mac') return 'main.openInFinder';
  return 'main.openInFileManager';
}

// The list as `editors_list` or `editors://updated` gives it; anything unreadable is none.
export function readEditorList(value: unknown): EditorList {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const raw = Array.isArray(value) ? value : Array.isArray(v.editors) ? v.editors : [];
  const editors = raw.filter((e): e is EditorEntry => !!e && typeof e === 'object' && typeof (e as EditorEntry).id === 'string' && (e as EditorEntry).id !== '');
  const icon = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
  return { editors, finderIcon: icon(v.finderIcon), systemIcon: icon(v.systemIcon) };
}

// The editors, terminals and git clients the menu shows: only available ones, git clients
// only inside a repository.
export function shownEditors(list: readonly EditorEntry[], isRepo: boolean): EditorEntry[] {
  return list.filter((e) => e.available !== false && (isRepo || !gitClients.includes(e.id.toLowerCase())));
}

// The target the main half opens with: the stored choice when it still makes sense, else the
// platform's file manager.
export function currentTarget(stored: unknown, shown: readonly EditorEntry[], isRepo: boolean, platform: Platform): string {
  const fallback = fileManagerTarget(platform);
  const target = (typeof stored === 'string' && stored.trim() !== '' ? stored.trim() : 'finder').toLowerCase();
  if (gitClients.includes(target) && !isRepo) return fallback;
  if (['finder', 'explorer', 'system', 'default'].includes(target)) return target;
  if (shown.some((e) => e.id.toLowerCase() === target)) return target;
  return fallback;
}

export type OpenCommand = { command: 'path_reveal' | 'path_open'; args: { path: string } } | { command: 'open_in_editor'; args: { path: string; editor: string } };

export function openCommand(target: string, path: string): OpenCommand {
  if (target === 'finder' || target === 'explorer') return { command: 'path_reveal', args: { path } };
  if (target === 'system' || target === 'default') return { command: 'path_open', args: { path } };
  return { command: 'open_in_editor', args: { path, editor: target } };
}

// The folder whose git state decides about the git clients: a path that names a file (its
// last segment has a dot not at its start) is asked about through its parent.
export function repoProbePath(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  const last = trimmed.slice(cut + 1);
  if (cut > 0 && last.indexOf('.') > 0) return trimmed.slice(0, cut);
  if (cut === 0 && last.indexOf('.') > 0) return trimmed.slice(0, 1);
  return path;
}
