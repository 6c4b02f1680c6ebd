// The left column of the workspace: new chat, the project tree with its chats, the
// "Other" group, selection with bulk archive and delete, and the chat and project menus.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, ProductMark, type ConfirmRequest } from '../../app/ui';
import { isDesktopHost, isMirrorClient } from '../../client/host';
import {
  openSessionWindow,
  pathReveal,
  pathsClassify,
  pickDirectory,
  projectAdd,
  projectArchiveSessions,
  projectRelocate,
  projectRemove,
  projectRename,
  projectReveal,
  projectSetColor,
  projectSetPinned,
  projectTrust,
  sessionDelete,
  sessionFork,
  sessionRename,
  sessionSetArchived,
  sessionSetPinned,
} from '../../generated/commands';
import { readPref, writePref } from '../../prefs/table';
import { collapseAllActivity } from '../view/Rows';
import { turnDialog } from '../view/TurnDialogs';
import { dropSession, requests } from '../requests/store';
import { entryBusy } from '../live';
import { busyIn, chat, getWorkspace, useWorkspace, viewedId } from '../seam/live';
import { useStore } from '../seam/store';
import { Icon, icons, PopupMenu, PromptDialog, type MenuItem } from '../seam/ui';
import { collapseAll, reloadAll, reloadChats, reloadProjects, setCollapsed, setMuted, setOtherOpen, setUnread, startSidebarListeners, useSidebarLists } from './data';
import { archiveOlder, displayOrder, duplicateTitle, groupChats, projectColors, rangeBetween, relativeTime, stepInOrder, type SidebarChat, type SidebarProject } from './model';
import { SearchPalette, type PaletteHandlers } from './Palette';
import { runExport, type ExportAction } from '../export/entry';
import { addPluginFolder, chatMeta, clearPluginFolders, openChatDialog } from '../settings/ChatDialogs';
import { openPlanHistory } from '../requests/PlanHistory';
import { ChatRows } from './VirtualChats';
import { requestWorktreeDialog, WorktreeRequestHost } from '../../git/entry';
import './sidebar.css';

const ProjectRulesDialog = lazy(() => import('../../rules/ProjectRulesDialog'));

export interface SidebarProps extends PaletteHandlers {
  onOpenPlugins: () => void;
  onOpenAutomations: () => void;
  onOpenRemote?: () => void;
  onOpenSettings: () => void;
  onChatShown: () => void;
  activeView: string | null;
  toast: (text: string, ms?: number) => void;
  // Shown last in the foot (the user menu).
  footer?: ReactNode;
}

type MenuState = { at: { x: number; y: number }; label: string; items: MenuItem[] } | null;

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ChatSidebar(props: SidebarProps) {
  const { t } = useTexts();
  const data = useSidebarLists();
  const viewed = useWorkspace((s) => s.viewedSessionId);
  const liveMap = useWorkspace((s) => s.liveMap);
  const req = useStore(requests);
  const mirror = isMirrorClient();
  const desktop = isDesktopHost();
  const [errorLine, setErrorLine] = useState<string | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const lastToggled = useRef<string | null>(null);
  const tree = useRef<HTMLElement>(null);
  const [menu, setMenu] = useState<MenuState>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [rulesFor, setRulesFor] = useState<SidebarProject | null>(null);
  const [prompt, setPrompt] = useState<{ title: string; placeholder?: string; initial: string; confirmLabel?: string; onSubmit: (v: string) => void } | null>(null);
  const [palette, setPalette] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const density = readPref<string>('pelmor.sidebarDensity');
  const showTime = readPref<boolean>('pelmor.sidebarShowRelativeTime');

  useEffect(() => startSidebarListeners(), []);
  useEffect(() => {
    void reloadAll();
  }, []);

  // Ctrl/Cmd+K opens the palette from anywhere on the page.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setPalette(true);
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  const groups = useMemo(() => groupChats(data.projects, data.chats), [data.projects, data.chats]);
  const collapsed = useMemo(() => new Set(data.collapsed), [data.collapsed]);
  const order = useMemo(() => displayOrder(groups, collapsed, data.otherOpen), [groups, collapsed, data.otherOpen]);
  const anyChat = data.chats.some((c) => !c.archived);
  const now = Date.now();

  const run = async (what: Promise<unknown>, after?: () => void) => {
    try {
      await what;
      setErrorLine(null);
      after?.();
    } catch (e) {
      setErrorLine(errText(e));
    }
  };

  const open = (c: SidebarChat) => {
    props.onChatShown();
    chat.open(c.id);
  };

  const newChatIn = (projectId: string | null) => {
    const p = projectId ? data.projects.find((x) => x.id === projectId) : undefined;
    if (p && !p.trusted) return setErrorLine(t('chat.sidebar.trustFirst', { name: p.name }));
    if (p && p.missing) return setErrorLine(t('chat.sidebar.folderMissing', { name: p.name }));
    props.onChatShown();
    if (projectId) setCollapsed(projectId, false);
    chat.newChat(projectId);
  };

  const toggleSelect = (id: string, range: boolean) => {
    const ids = range && lastToggled.current ? rangeBetween(order, lastToggled.current, id) : [id];
    setSelected((s) => {
      const next = new Set(s);
      const on = !s.has(id);
      ids.forEach((x) => (on ? next.add(x) : next.delete(x)));
      return next;
    });
    lastToggled.current = id;
  };

  const leaveSelection = () => {
    setSelecting(false);
    setSelected(new Set());
    lastToggled.current = null;
  };

  const afterRemoval = (ids: string[], projectOf: (id: string) => string | null) => {
    const now = viewedId();
    ids.forEach((id) => dropSession(id));
    if (now && ids.includes(now)) chat.newChat(projectOf(now));
  };

  const archive = (ids: string[], archived: boolean) => {
    const projectOf = (id: string) => data.chats.find((c) => c.id === id)?.projectId ?? null;
    void (async () => {
      const results = await Promise.allSettled(ids.map((id) => sessionSetArchived({ id, archived })));
      const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
      setErrorLine(failed ? errText(failed.reason) : null);
      if (archived) {
        const now = viewedId();
        if (now && ids.includes(now)) chat.newChat(projectOf(now));
      } else ids.forEach((id) => projectOf(id) && setCollapsed(projectOf(id)!, false));
      await reloadChats();
    })();
  };

  const askDelete = (ids: string[]) => {
    const one = ids.length === 1 ? data.chats.find((c) => c.id === ids[0]) : undefined;
    const projectOf = (id: string) => data.chats.find((c) => c.id === id)?.projectId ?? null;
    setConfirm({
      title: ids.length === 1 ? t('chat.sidebar.deleteTitle') : t('chat.sidebar.deleteManyTitle'),
      message: ids.length === 1 ? t('chat.sidebar.deleteMessage', { name: one?.title || t('chat.sidebar.untitled') }) : t('chat.sidebar.deleteManyMessage', { n: ids.length }),
      confirmLabel: t('chat.sidebar.deleteConfirm'),
      danger: true,
      onConfirm: () =>
        void (async () => {
          for (const id of ids) {
            try {
              await sessionDelete({ id });
            } catch (e) {
              setErrorLine(errText(e));
              break;
            }
          }
          afterRemoval(ids, projectOf);
          leaveSelection();
          await reloadChats();
        })(),
    });
  };

  const duplicate = (c: SidebarChat) => {
    if (busyIn(getWorkspace(), c.id)) return props.toast(t('chat.sidebar.duplicateBusy'), 3500);
    void (async () => {
      try {
        const meta = (await sessionFork({ sourceId: c.id, throughUserPromptIndex: null, title: duplicateTitle(c.title, (n) => t('chat.sidebar.copyOf', { name: n })), forkAgentSession: false })) as Record<string, unknown>;
        await reloadChats();
        if (typeof meta?.id === 'string') {
          props.onChatShown();
          chat.open(meta.id);
        }
      } catch (e) {
        props.toast(`${t('chat.sidebar.duplicateFailed')}: ${errText(e)}`, 4500);
      }
    })();
  };

  const fork = (c: SidebarChat) => {
    if (!desktop) return props.toast(t('chat.sidebar.desktopOnly'), 3200);
    setConfirm({
      title: t('chat.sidebar.forkTitle'),
      message: t('chat.sidebar.forkWhole'),
      confirmLabel: t('chat.sidebar.forkConfirm'),
      onConfirm: () =>
        void (async () => {
          const title = /^fork of/i.test(c.title) || /^分叉[：:]/.test(c.title) ? c.title : t('chat.sidebar.forkOf', { name: c.title || 'chat' });
          try {
            const meta = (await sessionFork({ sourceId: c.id, throughUserPromptIndex: null, title, forkAgentSession: c.agentSessionId !== null })) as Record<string, unknown>;
            await reloadChats();
            if (c.projectId) setCollapsed(c.projectId, false);
            if (typeof meta?.id === 'string') chat.open(meta.id);
            props.toast(c.agentSessionId ? t('chat.sidebar.forkedAgent') : t('chat.sidebar.forked'), 2800);
          } catch (e) {
            const text = errText(e).replace(/^Error:\s*/, '');
            if (/cancel|dismiss/i.test(text)) return;
            props.toast(text.length < 200 ? `${t('chat.sidebar.forkFailed')}: ${text}` : t('chat.sidebar.forkFailed'), 4500);
          }
        })(),
    });
  };

  const later = t('chat.sidebar.notInThisBuild');
  const chatMenu = (c: SidebarChat, at: { x: number; y: number }) => {
    const unread = data.unread.includes(c.id);
    const muted = data.muted.includes(c.id);
    const items: MenuItem[] = [
      { label: c.pinned ? t('chat.sidebar.unpinChat') : t('chat.sidebar.pinChat'), onSelect: () => void run(sessionSetPinned({ id: c.id, pinned: !c.pinned }), reloadChats) },
      ...(desktop && !window.location.hash.startsWith('#/session/')
        ? [
            {
              label: t('chat.sidebar.openInWindow'),
              onSelect: () => void openSessionWindow({ sessionId: c.id, title: c.title }).catch((e) => props.toast(`${t('chat.sidebar.openWindowFailed')}: ${errText(e)}`, 4500)),
            },
          ]
        : []),
      { label: muted ? t('chat.sidebar.unmute') : t('chat.sidebar.mute'), onSelect: () => setMuted(muted ? data.muted.filter((x) => x !== c.id) : [...data.muted, c.id]) },
      { label: unread ? t('chat.sidebar.markRead') : t('chat.sidebar.markUnread'), onSelect: () => setUnread(unread ? data.unread.filter((x) => x !== c.id) : [...data.unread, c.id]) },
      {
        label: t('chat.sidebar.rename'),
        onSelect: () =>
          setPrompt({
            title: t('chat.sidebar.renameTitle'),
            placeholder: t('chat.sidebar.renamePlaceholder'),
            initial: c.title,
            onSubmit: (v) => v.trim() && void run(sessionRename({ id: c.id, title: v.trim() }), reloadChats),
          }),
      },
      { label: t('chat.sidebar.fork'), onSelect: () => fork(c) },
      { label: t('chat.sidebar.duplicate'), onSelect: () => duplicate(c) },
      { label: t('chat.conversation.menu'), onSelect: () => conversationMenu(c, at) },
      { label: t('chat.sidebar.chatSettings'), onSelect: () => settingsMenu(c, at) },
      { label: t('chat.sidebar.export'), onSelect: () => exportMenu(c, at) },
      { label: t('chat.traces.menu'), onSelect: () => openChatDialog({ kind: 'traces' }) },
      ...(c.isWorktreeSession ? [{ label: t('chat.sidebar.worktree'), onSelect: () => worktreeMenu(c, at) }] : []),
      {
        label: t('chat.sidebar.copyId'),
        onSelect: () => void navigator.clipboard?.writeText(c.id).then(() => props.toast(t('chat.sidebar.copied'), 2000), (e) => props.toast(errText(e), 4000)),
      },
      { separator: true, label: '' },
      { label: c.archived ? t('chat.sidebar.unarchive') : t('chat.sidebar.archive'), onSelect: () => archive([c.id], !c.archived) },
      { label: t('chat.sidebar.delete'), danger: true, onSelect: () => askDelete([c.id]) },
    ];
    setMenu({ at, label: t('chat.sidebar.chatMenu', { name: c.title || t('chat.sidebar.untitled') }), items });
  };

  // The worktree submenu of a chat that runs in a linked worktree.
  const worktreeMenu = (c: SidebarChat, at: { x: number; y: number }) => {
    const path = c.worktreePath ?? '';
    const items: MenuItem[] = [
      { label: t('chat.sidebar.worktreeReveal'), disabled: !desktop, onSelect: () => void pathReveal({ path }).catch((e) => props.toast(errText(e), 4500)) },
      {
        label: t('chat.sidebar.worktreeCopyPath'),
        onSelect: () => void navigator.clipboard?.writeText(path).then(() => props.toast(t('chat.sidebar.copied'), 2000), (e) => props.toast(errText(e), 4000)),
      },
      { label: t('chat.sidebar.worktreeShip'), disabled: !desktop, onSelect: () => requestWorktreeDialog({ kind: 'ship', projectPath: path, branch: c.worktreeBranch }) },
      { label: t('chat.sidebar.worktreeRemove'), danger: true, disabled: !desktop, onSelect: () => requestWorktreeDialog({ kind: 'remove', worktreePath: path, branch: c.worktreeBranch }) },
    ];
    setMenu({ at, label: t('chat.sidebar.worktree'), items });
  };

  // The conversation submenu: rewind to a turn (the chat is shown first), fold every step,
  // the transcript filter, and the plan history.
  const conversationMenu = (c: SidebarChat, at: { x: number; y: number }) => {
    const all = readPref<string>('pelmor.transcriptFilter') === 'all';
    const showing = (then: () => void) => {
      if (viewed !== c.id) open(c);
      then();
    };
    const items: MenuItem[] = [
      {
        label: t('chat.rewind.menu'),
        onSelect: () => {
          if (busyIn(getWorkspace(), c.id)) return props.toast(t('chat.rewind.busy'), 3200);
          showing(() => turnDialog.set({ kind: 'rewind-list' }));
        },
      },
      { label: t('chat.conversation.collapseAll'), onSelect: () => showing(() => collapseAllActivity.set((n) => n + 1)) },
      { label: all ? t('chat.conversation.showConversation') : t('chat.conversation.showAll'), onSelect: () => writePref('pelmor.transcriptFilter', all ? 'conversation' : 'all') },
      { label: t('chat.planHistory.title'), onSelect: openPlanHistory },
    ];
    setMenu({ at, label: t('chat.conversation.menu'), items });
  };

  // The chat-settings submenu: each entry names what is stored for the chat.
  const settingsMenu = (c: SidebarChat, at: { x: number; y: number }) => {
    const ref = { id: c.id, title: c.title };
    const meta = chatMeta(c.id);
    const dirs = meta.pluginDirs.length;
    const items: MenuItem[] = [
      { label: t('chat.settings.menu.note'), onSelect: () => openChatDialog({ kind: 'note', chat: ref }) },
      { label: t('chat.settings.menu.rules'), onSelect: () => openChatDialog({ kind: 'rules', chat: ref }) },
      { label: meta.systemPromptOverride ? t('chat.settings.menu.promptSet') : t('chat.settings.menu.prompt'), onSelect: () => openChatDialog({ kind: 'prompt', chat: ref }) },
      { label: meta.maxAgentTurns !== null ? t('chat.settings.menu.turnsN', { n: meta.maxAgentTurns }) : t('chat.settings.menu.turns'), onSelect: () => openChatDialog({ kind: 'turns', chat: ref }) },
      { label: dirs ? t('chat.settings.menu.pluginsN', { n: dirs }) : t('chat.settings.menu.plugins'), onSelect: () => void addPluginFolder(c.id, t) },
      ...(dirs ? [{ label: t('chat.settings.menu.clearPlugins'), onSelect: () => void clearPluginFolders(c.id, t) }] : []),
    ];
    setMenu({ at, label: t('chat.settings.menu.label', { name: c.title || t('chat.sidebar.untitled') }), items });
  };

  const exportMenu = (c: SidebarChat, at: { x: number; y: number }) => {
    const p = c.projectId ? data.projects.find((x) => x.id === c.projectId) : undefined;
    const target = { id: c.id, title: c.title, projectName: p?.name ?? null, projectPath: p?.path ?? null };
    const entry = (action: ExportAction, key: string): MenuItem => ({ label: t(key), onSelect: () => runExport(action, target, t, props.toast) });
    const items: MenuItem[] = [
      entry('image', 'session.exportMenu.image'),
      entry('markdown', 'session.exportMenu.markdown'),
      entry('copy-md', 'session.exportMenu.copyMd'),
      entry('text', 'session.exportMenu.text'),
      entry('json', 'session.exportMenu.json'),
      entry('html', 'session.exportMenu.html'),
      entry('streaming-json', 'session.exportMenu.streamingJson'),
      entry('streaming-messages-json', 'session.exportMenu.streamingMessagesJson'),
      { separator: true, label: '' },
      entry('trace', 'session.exportMenu.trace'),
      {
        label: t('session.exportMenu.traceUpload'),
        onSelect: () =>
          setConfirm({
            title: t('session.exportTraceUploadTitle'),
            message: t('session.exportTraceUploadMessage'),
            confirmLabel: t('session.exportTraceUploadConfirm'),
            onConfirm: () => runExport('trace-upload', target, t, props.toast),
          }),
      },
      entry('bundle', 'session.exportMenu.bundle'),
    ];
    setMenu({ at, label: t('session.exportMenu.label', { name: c.title || t('chat.sidebar.untitled') }), items });
  };

  const addPath = async (path: string, trust: boolean) => {
    try {
      const p = (await projectAdd({ path, trust })) as Record<string, unknown>;
      await reloadProjects();
      if (typeof p?.id === 'string') {
        setCollapsed(p.id, false);
        chat.setProject(p.id as string);
      }
      setErrorLine(null);
    } catch (e) {
      setErrorLine(errText(e));
    }
  };

  const addProject = (trust: boolean) => {
    if (mirror) return props.toast(t('chat.sidebar.desktopOnly'), 3200);
    void (async () => {
      try {
        let path: unknown;
        try {
          path = await pickDirectory();
        } catch (e) {
          // Without a folder dialog in this build the folder is typed in instead.
          if (!/not found/i.test(errText(e))) throw e;
          setPrompt({ title: t('chat.sidebar.folderPath'), placeholder: '/home/me/project', initial: '', confirmLabel: t('chat.sidebar.addProject'), onSubmit: (v) => v.trim() && void addPath(v.trim(), trust) });
          return;
        }
        if (typeof path !== 'string' || path === '') return;
        await addPath(path, trust);
      } catch (e) {
        setErrorLine(errText(e));
      }
    })();
  };

  const trust = (p: SidebarProject) =>
    setConfirm({
      title: t('chat.sidebar.trustTitle'),
      message: `${t('chat.sidebar.trustQuestion', { name: p.name })}\n${p.path}\n${t('chat.sidebar.trustExplain')}`,
      confirmLabel: t('chat.sidebar.trustConfirm', { name: p.name }),
      onConfirm: () => void run(projectTrust({ id: p.id }), reloadProjects),
    });

  const relocate = (p: SidebarProject) =>
    void (async () => {
      try {
        const path = await pickDirectory();
        if (typeof path !== 'string' || path === '') return;
        await projectRelocate({ id: p.id, path });
        await reloadProjects();
        setErrorLine(null);
      } catch (e) {
        setErrorLine(errText(e));
      }
    })();

  const projectMenu = (p: SidebarProject, at: { x: number; y: number }) => {
    const items: MenuItem[] = [
      { label: p.pinned ? t('chat.sidebar.unpinProject') : t('chat.sidebar.pinProject'), onSelect: () => void run(projectSetPinned({ id: p.id, pinned: !p.pinned }), reloadProjects) },
      ...[null, ...projectColors].map((color) => ({
        label: `${t('chat.sidebar.color')}: ${t(`chat.sidebar.color.${color ?? 'none'}`)}${p.color === color ? ' ✓' : ''}`,
        onSelect: () => void run(projectSetColor({ id: p.id, color }), reloadProjects),
      })),
      { label: t('chat.sidebar.reveal'), disabled: !desktop, onSelect: () => void run(projectReveal({ id: p.id })) },
      { label: t('chat.sidebar.relocate'), onSelect: () => relocate(p) },
      {
        label: t('chat.sidebar.renameProject'),
        onSelect: () =>
          setPrompt({
            title: t('chat.sidebar.renameProject'),
            initial: p.name,
            onSubmit: (v) => v.trim() && v.trim() !== p.name && void run(projectRename({ id: p.id, name: v.trim() }), reloadProjects),
          }),
      },
      ...(p.trusted ? [] : [{ label: t('chat.sidebar.trustProject'), onSelect: () => trust(p) }]),
      { label: t('chat.sidebar.projectRules'), disabled: !desktop, onSelect: () => setRulesFor(p) },
      { label: t('chat.sidebar.permissionDefault'), disabled: true, hint: later },
      {
        label: t('chat.sidebar.archiveProjectChats'),
        onSelect: () =>
          void run(projectArchiveSessions({ id: p.id }), () => {
            const now = viewedId();
            if (now && data.chats.find((c) => c.id === now)?.projectId === p.id) chat.newChat(p.id);
            void reloadChats();
          }),
      },
      { separator: true, label: '' },
      {
        label: t('chat.sidebar.removeProject'),
        danger: true,
        onSelect: () =>
          setConfirm({
            title: t('chat.sidebar.removeProject'),
            message: t('chat.sidebar.removeMessage', { name: p.name }),
            confirmLabel: t('chat.sidebar.removeProject'),
            danger: true,
            onConfirm: () => void run(projectRemove({ id: p.id }), () => void reloadAll()),
          }),
      },
    ];
    setMenu({ at, label: t('chat.sidebar.projectMenu', { name: p.name }), items });
  };

  const archiveOlderMenu = (at: { x: number; y: number }) => {
    const items: MenuItem[] = [7, 30, 90].map((days) => {
      const v = archiveOlder(data.chats, days, Date.now());
      const n = v.kind === 'some' ? v.ids.length : 0;
      return {
        label: t('chat.sidebar.olderThan', { days, n }),
        onSelect: () => {
          if (v.kind !== 'some') return props.toast(t(`chat.sidebar.archiveOlder.${v.kind}`), 3200);
          const list = v.titles.slice(0, 8).map((x) => `• ${x || t('chat.sidebar.untitled')}`);
          if (v.titles.length > 8) list.push(t('chat.sidebar.andMore', { n: v.titles.length - 8 }));
          setConfirm({
            title: t('chat.sidebar.archiveOlderTitle'),
            message: `${t('chat.sidebar.archiveOlderMessage', { n, days })}\n\n${t('chat.sidebar.willArchive')}\n${list.join('\n')}`,
            confirmLabel: t('chat.sidebar.archiveN', { n }),
            onConfirm: () => archive(v.ids, true),
          });
        },
      };
    });
    setMenu({ at, label: t('chat.sidebar.archiveOlder'), items });
  };

  const clearUnread = () => {
    const n = data.unread.length;
    if (n <= 3) return setUnread([]);
    setConfirm({ title: t('chat.sidebar.clearUnreadTitle'), message: t('chat.sidebar.clearUnreadMessage', { n }), confirmLabel: t('chat.sidebar.clearUnread'), onConfirm: () => setUnread([]) });
  };

  const pointAt = (e: { currentTarget: Element; clientX?: number; clientY?: number }, fromButton: boolean) => {
    if (!fromButton && e.clientX !== undefined && e.clientY !== undefined && (e.clientX || e.clientY)) return { x: e.clientX, y: e.clientY };
    const r = e.currentTarget.getBoundingClientRect();
    return { x: r.left, y: r.bottom + 2 };
  };

  const row = (c: SidebarChat) => {
    const active = viewed === c.id;
    const busy = entryBusy(liveMap[c.id]);
    const unread = data.unread.includes(c.id);
    const plan = req.plans[c.id];
    const planPending = !!plan && (plan.rpcId !== null || plan.gateStale) && plan.visible;
    const title = c.title || t('chat.sidebar.untitled');
    return (
      <li
        key={c.id}
        data-chat-id={c.id}
        className={`chat-row ${active ? 'chat-row--active' : ''} ${selected.has(c.id) ? 'chat-row--selected' : ''}`}
        onContextMenu={(e) => {
          e.preventDefault();
          chatMenu(c, pointAt(e, false));
        }}
      >
        {selecting ? (
          <input
            type="checkbox"
            className="chat-row__check"
            aria-label={t('chat.sidebar.selectChat', { name: title })}
            checked={selected.has(c.id)}
            onChange={() => {}}
            onClick={(e) => toggleSelect(c.id, e.shiftKey)}
          />
        ) : null}
        <button
          type="button"
          className="chat-row__main"
          aria-current={active ? 'true' : undefined}
          onClick={(e) => (selecting ? toggleSelect(c.id, e.shiftKey) : open(c))}
        >
          {unread ? <span className="chat-row__dot" role="img" aria-label={t('chat.sidebar.unreadHint')} title={t('chat.sidebar.unreadHint')} /> : null}
          {planPending ? (
            <span className="chat-row__mark chat-row__mark--plan" role="img" aria-label={t('chat.sidebar.planHint')} title={t('chat.sidebar.planHint')}>
              ◆
            </span>
          ) : null}
          {c.pinned ? (
            <span className="chat-row__mark" role="img" aria-label={t('chat.sidebar.pinned')}>
              <Icon d={icons.pin} size={12} />
            </span>
          ) : null}
          {data.muted.includes(c.id) ? (
            <span className="chat-row__mark" role="img" aria-label={t('chat.sidebar.mutedHint')} title={t('chat.sidebar.mutedHint')}>
              <Icon d={icons.mute} size={12} />
            </span>
          ) : null}
          {c.scheduled ? (
            <span className="chat-row__mark" role="img" aria-label={t('chat.sidebar.scheduledMark')}>
              <Icon d={icons.clock} size={12} />
            </span>
          ) : null}
          {c.isWorktreeSession ? (
            <span className="chat-row__badge" title={c.worktreePath ?? ''}>
              <Icon d={icons.branch} size={11} />
              {c.worktreeBranch ?? ''}
            </span>
          ) : null}
          <span className="chat-row__title">{title}</span>
          {showTime && !busy ? <span className="chat-row__time">{relativeTime(c.updatedAt, now)}</span> : null}
        </button>
        {busy ? (
          <span className="chat-row__spinner" role="status" aria-label={t('chat.sidebar.working')} title={t('chat.sidebar.working')} />
        ) : selecting ? null : (
          <span className="chat-row__actions">
            <button type="button" className="mini-button" aria-label={c.pinned ? t('chat.sidebar.unpinChat') : t('chat.sidebar.pinChat')} onClick={() => void run(sessionSetPinned({ id: c.id, pinned: !c.pinned }), reloadChats)}>
              <Icon d={icons.pin} size={13} />
            </button>
            <button type="button" className="mini-button" aria-label={c.archived ? t('chat.sidebar.unarchive') : t('chat.sidebar.archive')} onClick={() => archive([c.id], !c.archived)}>
              <Icon d={icons.archive} size={13} />
            </button>
            <button type="button" className="mini-button" aria-label={t('chat.sidebar.chatMenu', { name: title })} aria-haspopup="menu" onClick={(e) => chatMenu(c, pointAt(e, true))}>
              <Icon d={icons.menu} size={13} />
            </button>
          </span>
        )}
      </li>
    );
  };

  const selectAll = (ids: string[]) => {
    const all = ids.every((id) => selected.has(id));
    return (
      <button
        type="button"
        className="link-button"
        onClick={() =>
          setSelected((s) => {
            const next = new Set(s);
            ids.forEach((id) => (all ? next.delete(id) : next.add(id)));
            return next;
          })
        }
      >
        {all ? t('chat.sidebar.deselectAll') : t('chat.sidebar.selectAll')}
      </button>
    );
  };

  const projectBlock = ({ project: p, chats }: { project: SidebarProject; chats: SidebarChat[] }) => {
    const open = !collapsed.has(p.id);
    const headId = `project-${p.id}`;
    return (
      <section key={p.id} className="project-block" aria-labelledby={headId}>
        <div
          className="project-head"
          onContextMenu={(e) => {
            e.preventDefault();
            projectMenu(p, pointAt(e, false));
          }}
        >
          <button type="button" id={headId} className="project-head__toggle" aria-expanded={open} onClick={() => setCollapsed(p.id, open)}>
            <span className={`project-head__chevron ${open ? 'project-head__chevron--open' : ''}`}>
              <Icon d={icons.chevronRight} size={12} />
            </span>
            <Icon d={icons.folder} size={14} />
            {p.color ? <span className={`color-dot color-dot--${p.color}`} aria-hidden="true" /> : null}
            <span className="project-head__name">{p.name}</span>
            {p.pinned ? (
              <span className="chat-row__mark" role="img" aria-label={t('chat.sidebar.pinned')}>
                <Icon d={icons.pin} size={11} />
              </span>
            ) : null}
            {p.missing ? <span className="badge badge--err">{t('chat.sidebar.missing')}</span> : !p.trusted ? <span className="badge badge--warn">{t('chat.sidebar.untrusted')}</span> : null}
          </button>
          {selecting ? selectAll(chats.map((c) => c.id)) : null}
          <button
            type="button"
            className="mini-button"
            aria-label={`${t('chat.sidebar.newConversation')} · ${p.name}`}
            title={t('chat.sidebar.newConversation')}
            disabled={!p.trusted || p.missing}
            onClick={() => newChatIn(p.id)}
          >
            <Icon d={icons.plus} size={13} />
          </button>
          <button type="button" className="mini-button" aria-label={t('chat.sidebar.projectMenu', { name: p.name })} aria-haspopup="menu" onClick={(e) => projectMenu(p, pointAt(e, true))}>
            <Icon d={icons.menu} size={13} />
          </button>
        </div>
        {open ? (
          <ul className="chat-list">
            {p.missing ? (
              <li className="hint-row">
                <button type="button" className="link-button" onClick={() => relocate(p)}>
                  {t('chat.sidebar.relocate')}
                </button>
              </li>
            ) : !p.trusted ? (
              <li className="hint-row">
                <button type="button" className="link-button" onClick={() => trust(p)}>
                  {t('chat.sidebar.trustProject')}
                </button>
              </li>
            ) : null}
            {chats.length === 0 && p.trusted && !p.missing ? <li className="hint-row hint-row--muted">{t('chat.sidebar.noChats')}</li> : null}
            <ChatRows chats={chats} row={row} pitch={density === 'compact' ? 24 : 32} viewed={viewed} scrollRoot={tree} />
          </ul>
        ) : null}
      </section>
    );
  };

  // Keys while the focus is in the sidebar: Escape leaves the selection mode (from the list
  // as from its bar), j/k and the arrow keys walk the chats in the sidebar's order and open
  // each. A field, a menu or a dialog keeps its keys.
  const onSidebarKey = (e: React.KeyboardEvent) => {
    if (e.defaultPrevented || e.nativeEvent.isComposing || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
    const target = e.target as HTMLElement;
    if (target.closest('[role=menu], dialog')) return;
    if (e.key === 'Escape' && selecting) {
      e.preventDefault();
      leaveSelection();
      return;
    }
    const field = target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT' || (target.tagName === 'INPUT' && (target as HTMLInputElement).type !== 'checkbox');
    const by = e.key === 'j' || e.key === 'ArrowDown' ? 1 : e.key === 'k' || e.key === 'ArrowUp' ? -1 : 0;
    if (field || !by || selecting) return;
    const next = stepInOrder(order, viewed, by);
    const c = next ? data.chats.find((x) => x.id === next) : null;
    if (!c) return;
    e.preventDefault();
    if (c.id !== viewed) open(c);
    requestAnimationFrame(() => tree.current?.querySelector<HTMLElement>(`[data-chat-id="${CSS.escape(c.id)}"] .chat-row__main`)?.focus());
  };

  const paletteHandlers: PaletteHandlers = {
    actions: props.actions,
    onAction: props.onAction,
  };

  return (
    <div
      className={`chat-sidebar chat-sidebar--${density} ${dragOver ? 'chat-sidebar--drop' : ''}`}
      onKeyDown={onSidebarKey}
      onDragOver={(e) => {
        if (!desktop || !e.dataTransfer.types.includes('Files')) return;
        e.preventDefault();
        setDragOver(true);
      }}
      onDragLeave={() => setDragOver(false)}
      onDrop={(e) => {
        setDragOver(false);
        if (!desktop) return;
        e.preventDefault();
        const paths = [...e.dataTransfer.files].map((f) => (f as File & { path?: string }).path).filter((p): p is string => !!p);
        if (!paths.length) return;
        void (async () => {
          const kinds = ((await pathsClassify({ paths }).catch(() => [])) ?? []) as { path: string; isDir: boolean; exists: boolean }[];
          const dirs = kinds.filter((k) => k.exists && k.isDir);
          if (!dirs.length) return props.toast(t('chat.sidebar.dropFoldersOnly'), 3200);
          for (const d of dirs) await projectAdd({ path: d.path, trust: false }).catch((err) => setErrorLine(errText(err)));
          await reloadProjects();
        })();
      }}
    >
      <div className="sidebar__brand drag-region">
        <span className="sidebar__mark">
          <ProductMark size={18} />
        </span>
        <span className="sidebar__name">Pelmor</span>
        <button type="button" className="mini-button chat-sidebar__search" aria-label={t('chat.palette.open')} title={t('chat.palette.open')} onClick={() => setPalette(true)}>
          <Icon d={icons.search} size={14} />
        </button>
      </div>
      <nav className="sidebar__nav" aria-label={t('sidebar.navigation')}>
        <button type="button" className={`nav-item ${props.activeView === 'chat' && viewed === null ? 'nav-item--on' : ''}`} onClick={() => newChatIn(null)}>
          <Icon d={icons.plus} />
          <span>{t('sidebar.newSession')}</span>
        </button>
        <button type="button" className={`nav-item ${props.activeView === 'plugins' ? 'nav-item--on' : ''}`} aria-current={props.activeView === 'plugins' ? 'page' : undefined} onClick={props.onOpenPlugins}>
          <Icon d="M6 2.5v3M10 2.5v3M4 5.5h8v3a4 4 0 0 1-8 0zM8 12.5v1.5" />
          <span>{t('sidebar.plugins')}</span>
        </button>
        <button type="button" className={`nav-item ${props.activeView === 'automations' ? 'nav-item--on' : ''}`} aria-current={props.activeView === 'automations' ? 'page' : undefined} onClick={props.onOpenAutomations}>
          <Icon d={icons.clock} />
          <span>{t('sidebar.scheduled')}</span>
        </button>
        {desktop && props.onOpenRemote ? (
          <button type="button" className="nav-item" onClick={props.onOpenRemote}>
            <Icon d="M5 2.5h6v11H5zM7.5 11.5h1" />
            <span>{t('mirror.connect')}</span>
          </button>
        ) : null}
      </nav>
      <section ref={tree} className="chat-sidebar__tree" aria-label={t('chat.sidebar.projects')}>
        <div className="tree-head">
          <h2 className="sidebar__heading">{t('chat.sidebar.projects')}</h2>
          <span className="tree-head__actions">
            {anyChat ? (
              <button type="button" className="mini-button" aria-label={t('chat.sidebar.select')} aria-pressed={selecting} title={t('chat.sidebar.select')} onClick={() => (selecting ? leaveSelection() : setSelecting(true))}>
                <Icon d={icons.select} size={13} />
              </button>
            ) : null}
            {data.unread.length ? (
              <button type="button" className="mini-button" aria-label={t('chat.sidebar.clearUnread')} title={t('chat.sidebar.clearUnread')} onClick={clearUnread}>
                <Icon d={icons.check} size={13} />
              </button>
            ) : null}
            <button type="button" className="mini-button" aria-label={t('chat.sidebar.archiveOlder')} title={t('chat.sidebar.archiveOlder')} aria-haspopup="menu" onClick={(e) => archiveOlderMenu(pointAt(e, true))}>
              <Icon d={icons.archive} size={13} />
            </button>
            <button type="button" className="mini-button" aria-label={t('chat.sidebar.collapseAll')} title={t('chat.sidebar.collapseAll')} onClick={collapseAll}>
              <Icon d={icons.collapse} size={13} />
            </button>
            {!mirror ? (
              <button type="button" className="mini-button" aria-label={t('chat.sidebar.addProject')} title={t('chat.sidebar.addProject')} onClick={() => addProject(false)}>
                <Icon d={icons.plus} size={13} />
              </button>
            ) : null}
          </span>
        </div>
        {errorLine ? (
          <p className="chat-sidebar__error" role="alert">
            {errorLine}
          </p>
        ) : null}
        {data.projects.length === 0 ? <p className="sidebar__empty">{t('chat.sidebar.noProjects')}</p> : null}
        {groups.projects.map(projectBlock)}
        <section className="project-block" aria-labelledby="group-other">
          <div className="project-head">
            <button type="button" id="group-other" className="project-head__toggle" aria-expanded={data.otherOpen} onClick={() => setOtherOpen(!data.otherOpen)}>
              <span className={`project-head__chevron ${data.otherOpen ? 'project-head__chevron--open' : ''}`}>
                <Icon d={icons.chevronRight} size={12} />
              </span>
              <span className="project-head__name">{t('chat.sidebar.other')}</span>
            </button>
            {selecting ? selectAll(groups.other.map((c) => c.id)) : null}
          </div>
          {data.otherOpen ? (
            <ul className="chat-list">
              <ChatRows chats={groups.other} row={row} pitch={density === 'compact' ? 24 : 32} viewed={viewed} scrollRoot={tree} />
            </ul>
          ) : null}
        </section>
      </section>
      {selecting ? (
        <div
          className="selection-bar"
          role="toolbar"
          aria-label={t('chat.sidebar.selection')}
        >
          <span>{t('chat.sidebar.selectedN', { n: selected.size })}</span>
          <button type="button" className="button" onClick={leaveSelection}>
            {t('common.cancel')}
          </button>
          <button
            type="button"
            className="button"
            disabled={selected.size === 0}
            onClick={() =>
              setConfirm({
                title: t('chat.sidebar.archiveChatsTitle'),
                message: t('chat.sidebar.archiveChatsMessage', { n: selected.size }),
                confirmLabel: t('chat.sidebar.archiveN', { n: selected.size }),
                onConfirm: () => {
                  archive([...selected], true);
                  leaveSelection();
                },
              })
            }
          >
            {t('chat.sidebar.archiveN', { n: selected.size })}
          </button>
          <button type="button" className="button button--danger" disabled={selected.size === 0} onClick={() => askDelete([...selected])}>
            {t('chat.sidebar.deleteN', { n: selected.size })}
          </button>
        </div>
      ) : null}
      <div className="sidebar__foot chat-sidebar__foot">
        {!mirror ? (
          <button type="button" className="nav-item" onClick={() => addProject(false)}>
            <Icon d={icons.folder} />
            <span>{t('chat.sidebar.addProject')}</span>
          </button>
        ) : null}
        <button type="button" className="nav-item" onClick={props.onOpenSettings}>
          <Icon d="M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2" />
          <span>{t('sidebar.settings')}</span>
        </button>
        {props.footer}
      </div>
      {menu ? <PopupMenu key={menu.label} label={menu.label} items={menu.items} at={menu.at} onClose={() => setMenu(null)} /> : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
      <WorktreeRequestHost toast={props.toast} />
      {rulesFor ? (
        <Suspense fallback={null}>
          <ProjectRulesDialog projectPath={rulesFor.path} projectName={rulesFor.name} onClose={() => setRulesFor(null)} />
        </Suspense>
      ) : null}
      {prompt ? <PromptDialog title={prompt.title} placeholder={prompt.placeholder} initial={prompt.initial} confirmLabel={prompt.confirmLabel ?? t('common.save')} onSubmit={prompt.onSubmit} onClose={() => setPrompt(null)} /> : null}
      {palette ? (
        <SearchPalette
          {...paletteHandlers}
          onClose={() => setPalette(false)}
          onOpenChat={(id) => {
            setPalette(false);
            const c = data.chats.find((x) => x.id === id);
            if (c) open(c);
            else
              void reloadChats().then(() => {
                props.onChatShown();
                chat.open(id);
              });
          }}
          onOpenProject={(id) => {
            setPalette(false);
            setCollapsed(id, false);
            chat.setProject(id);
          }}
          onNewChat={() => {
            setPalette(false);
            newChatIn(getWorkspace().currentProjectId);
          }}
          onAddProject={() => {
            setPalette(false);
            addProject(false);
          }}
        />
      ) : null}
    </div>
  );
}
