// The sidebar's own state (which projects are collapsed, whether "Other" is open, kept in
// the settings) and its view of the workspace's stored lists: the projects and chats
// normalised once per change, reloaded 150 ms after the last "sessions://changed".
import { useMemo } from 'react';
import { hasHost } from '../../client/host';
import { settingsGet, settingsSet, trayRefresh } from '../../generated/commands';
import { listenEvent } from '../../ipc';
import { getWorkspace, markUnread, reloadProjects as reloadWorkspaceProjects, reloadSessions, setMuted as setMutedOne, updateWorkspace, useWorkspace, type ProjectLite, type SessionMetaLite } from '../live';
import { createStore, useStore } from '../seam/store';
import { normalizeChats, normalizeProjects, type SidebarChat, type SidebarProject } from './model';

export interface Expansion {
  collapsed: string[];
  otherOpen: boolean;
}

export const expansion = createStore<Expansion>({ collapsed: [], otherOpen: true });

export interface SidebarLists {
  projects: SidebarProject[];
  chats: SidebarChat[];
  unread: readonly string[];
  muted: readonly string[];
  collapsed: string[];
  otherOpen: boolean;
}

export function useSidebarLists(): SidebarLists {
  const rawProjects = useWorkspace((s) => s.projects);
  const rawChats = useWorkspace((s) => s.sessions);
  const unread = useWorkspace((s) => s.unread);
  const muted = useWorkspace((s) => s.muted);
  const ex = useStore(expansion);
  const projects = useMemo(() => normalizeProjects(rawProjects), [rawProjects]);
  const chats = useMemo(() => normalizeChats(rawChats), [rawChats]);
  return { projects, chats, unread, muted, collapsed: ex.collapsed, otherOpen: ex.otherOpen };
}

export const currentProjects = () => normalizeProjects(getWorkspace().projects);
export const currentChats = () => normalizeChats(getWorkspace().sessions);

export async function reloadChats(): Promise<void> {
  if (hasHost()) await reloadSessions();
}

export async function reloadProjects(): Promise<void> {
  if (hasHost()) await reloadWorkspaceProjects();
}

export async function reloadAll(): Promise<void> {
  if (!hasHost()) return;
  await Promise.all([reloadProjects(), reloadChats()]);
  try {
    const s = (await settingsGet()) as Record<string, unknown>;
    const collapsed = Array.isArray(s?.sidebarCollapsedProjectIds) ? (s.sidebarCollapsedProjectIds as unknown[]).filter((x): x is string => typeof x === 'string') : [];
    expansion.set({ collapsed, otherOpen: s?.sidebarOtherSessionsOpen !== false });
  } catch {
    // Expansion stays at its defaults.
  }
}

// Expansion is a setting of the application: read the whole record, change two keys, write.
async function saveExpansion(): Promise<void> {
  if (!hasHost()) return;
  const { collapsed, otherOpen } = expansion.get();
  try {
    const s = ((await settingsGet()) ?? {}) as Record<string, unknown>;
    await settingsSet({ settings: { ...s, sidebarCollapsedProjectIds: collapsed, sidebarOtherSessionsOpen: otherOpen } });
  } catch {
    // Kept for this run only.
  }
}

export function setCollapsed(id: string, collapsed: boolean): void {
  const d = expansion.get();
  if (d.collapsed.includes(id) === collapsed) return;
  expansion.set({ ...d, collapsed: collapsed ? [...d.collapsed, id] : d.collapsed.filter((x) => x !== id) });
  void saveExpansion();
}

export function collapseAll(): void {
  expansion.set((d) => ({ ...d, collapsed: currentProjects().map((p) => p.id) }));
  void saveExpansion();
}

export function setOtherOpen(open: boolean): void {
  expansion.set((d) => ({ ...d, otherOpen: open }));
  void saveExpansion();
}

export function setUnread(ids: readonly string[]): void {
  const now = getWorkspace().unread;
  now.filter((id) => !ids.includes(id)).forEach((id) => markUnread(id, false));
  ids.filter((id) => !now.includes(id)).forEach((id) => markUnread(id, true));
}

export function setMuted(ids: readonly string[]): void {
  const now = getWorkspace().muted;
  now.filter((id) => !ids.includes(id)).forEach((id) => setMutedOne(id, false));
  ids.filter((id) => !now.includes(id)).forEach((id) => setMutedOne(id, true));
}

export function renameLocally(id: string, title: string): void {
  updateWorkspace((s) => ({ sessions: s.sessions.map((m) => (m.id === id ? { ...m, title } : m)) }));
}

// The lists the start-up check already loaded, so the first paint needs no second trip.
export function seedSidebar(projects: unknown, chats: unknown): void {
  updateWorkspace({
    projects: (Array.isArray(projects) ? projects : []) as ProjectLite[],
    sessions: (Array.isArray(chats) ? chats : []).filter((c) => c && typeof (c as { id?: unknown }).id === 'string') as SessionMetaLite[],
  });
}

let started = false;
export function startSidebarListeners(): () => void {
  if (started) return () => {};
  started = true;
  let disposed = false;
  let off: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  listenEvent('sessions://changed', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (disposed) return;
      void reloadChats().finally(() => void trayRefresh().catch(() => {}));
    }, 150);
  })
    .then((o) => (disposed ? o() : (off = o)))
    .catch(() => {});
  return () => {
    disposed = true;
    started = false;
    clearTimeout(timer);
    off?.();
  };
}
