// The root of the page: the start-up gate, the workbench frame, navigation, the page-wide
// keys and the host events the shell itself follows.
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isDesktopHost, isMirrorClient, mirrorToken } from '../client/host';
import { usePhoneLayout } from './phone';
import { errorKindKey, mirrorHello, mirrorLinked, linkStatus, type MirrorHello } from '../client/mirror';
import { appCancelPendingQuit, appForceQuit, automationsList, focusMainWindow, trayRefresh } from '../generated/commands';
import { ChatDock, useChatAround } from '../chat/composer/Dock';
import { chat, getWorkspace } from '../chat/seam/live';
import { seedSidebar } from '../chat/sidebar/data';
import { ChatSidebar } from '../chat/sidebar/Sidebar';
import { ChatTitle, ConnectionLabel } from '../chat/status/Status';
import { ExportDialogs, runExport, viewedExportChat } from '../chat/export/ExportDialogs';
import { ChatDialogs, openChatDialog } from '../chat/settings/ChatDialogs';
import { listen, listenEvent, shellOperation } from '../ipc';
import { chordLabel, chordMatches, dispatchOrder, effectiveChord, readRemaps, shortcutGroups, shortcutTable } from '../prefs/shortcuts';
import { prefWriteFailedEvent, readPref, writePref } from '../prefs/table';
import { parsePreference } from '../texts';
import { ChatView, openFind, type ErrorAction } from '../chat';
import { loadMarkdownRenderer } from '../chat/view/Markdown';
import { UpdaterProvider } from './UpdaterProvider';
import { CliUpdateBar } from './CliUpdateBar';
import { busySessions, openInitialSession, startWorkspace } from '../chat/live';
import { useWorkspace } from '../chat/live/hooks';
import { startupCheck, type BootData } from './boot';
import { OpenLocation } from './OpenLocation';
import { askNotificationPermissionOnce } from './notify';
import { WallpaperLayer } from './Wallpaper';
import { windowFitter } from './windowFit';
import { useTexts } from './context';
import * as Lazy from './lazy';
import type { OverlayName } from './lazy';
import {
  agentTool,
  clampAside,
  clampSidebar,
  dragSidebar,
  isTimeout,
  loadLayout,
  platformOf,
  requiredWidth,
  routeOf,
  sessionWindowOf,
  settingsSections,
  usesCustomFrame,
  type AgentTool,
  type Gate,
  type Layout,
  type PluginsTab,
  type Route,
} from './logic';
import { ConfirmDialog, ErrorBoundary, Modal, ProductMark, Toast, type ConfirmRequest } from './ui';
import { openingRoute, routeHash } from '../settings/nav';


function useToast(): [string | null, (text: string, ms?: number) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const show = useCallback((value: string, ms = 3200) => {
    clearTimeout(timer.current);
    setText(value);
    timer.current = setTimeout(() => setText(null), ms);
  }, []);
  return [text, show];
}

function useNarrow(max: number): boolean {
  const [narrow, setNarrow] = useState(() => window.innerWidth <= max);
  useEffect(() => {
    const resized = () => setNarrow(window.innerWidth <= max);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, [max]);
  return narrow;
}

function Icon({ d }: { d: string }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d={d} />
    </svg>
  );
}

const icons = {
  sidebar: 'M2.5 3.5h11v9h-11zM6 3.5v9',
  aside: 'M2.5 3.5h11v9h-11zM10 3.5v9',
  zen: 'M2.5 6V2.5H6M10 2.5h3.5V6M13.5 10v3.5H10M6 13.5H2.5V10',
  newChat: 'M8 3v10M3 8h10',
  plugins: 'M6 2.5v3M10 2.5v3M4 5.5h8v3a4 4 0 0 1-8 0zM8 12.5v1.5',
  scheduled: 'M8 4.5V8l2.5 1.5M8 14A6 6 0 1 0 8 2a6 6 0 0 0 0 12z',
  device: 'M5 2.5h6v11H5zM7.5 11.5h1',
  settings: 'M8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4',
  account: 'M8 8a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM3 13.5a5 5 0 0 1 10 0',
};

export function AppShell() {
  const { t, setPreference: setLanguage, language } = useTexts();
  const mirror = isMirrorClient();
  const desktop = isDesktopHost();
  const platform = platformOf(navigator.userAgent);
  const customFrame = usesCustomFrame(platform, mirror);
  const phone = usePhoneLayout(mirror);
  const narrow = useNarrow(640);
  const windowSession = useMemo(() => sessionWindowOf(null, window.location.hash), []);
  const mainWindow = windowSession === null;

  const [gate, setGate] = useState<Gate>(mirror ? 'ready' : 'loading');
  const [slow, setSlow] = useState(false);
  const [timedOut, setTimedOut] = useState(false);
  const [, setBoot] = useState<BootData | null>(null);
  const [tool, setTool] = useState<AgentTool>(() => agentTool(mirror ? { found: true, version: 'mirror', source: 'mirror' } : {}));
  const [bootError, setBootError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  const [route, setRoute] = useState<Route>(() => routeOf(window.location.hash) ?? { page: 'workbench', view: 'chat' });
  const [layout, setLayoutState] = useState<Layout>(() => {
    const l = loadLayout(readPref('pelmor-gui.layout'));
    return windowSession ? { ...l, sidebarCollapsed: true } : l;
  });
  const [zen, setZen] = useState<boolean>(() => readPref('pelmor.zenMode'));
  const [overlay, setOverlay] = useState<OverlayName | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [accountSheet, setAccountSheet] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [toast, showToast] = useToast();
  const [linked, setLinked] = useState(false);
  const [hello, setHello] = useState<MirrorHello | null>(null);

  // ---- Start-up check ----
  useEffect(() => {
    let live = true;
    setSlow(false);
    setTimedOut(false);
    startupCheck(() => live && setSlow(true))
      .then((data) => {
        if (!live) return;
        const locale = data.settings.locale;
        if (typeof locale === 'string' && locale !== '') setLanguage(parsePreference(locale));
        setBoot(data);
        setTool(data.tool);
        seedSidebar(data.projects, data.sessions);
        setBootError(data.error);
        setGate(data.gate);
        if (data.quarantinePath) showToast(t('store.quarantineNotice', { path: data.quarantinePath }), 9000);
        performance.mark('pelmor:gate-decided');
      })
      .catch((error: unknown) => {
        if (!live) return;
        const text = error instanceof Error ? error.message : String(error);
        if (isTimeout(text)) {
          setTimedOut(true);
          setTool(agentTool({ source: 'timeout' }));
        } else {
          setBootError(text);
          setTool(agentTool({ source: 'error' }));
          setGate((g) => (g === 'loading' ? 'setup' : g));
        }
      });
    return () => {
      live = false;
    };
    // The check runs once per attempt; texts and language follow on their own.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [attempt]);

  // The shell is interactive once the start-up check has decided (set-up or workbench).
  useEffect(() => {
    if (gate === 'loading' || performance.getEntriesByName('pelmor:interactive').length) return;
    performance.mark('pelmor:interactive');
  }, [gate]);

  // Desktop notifications are asked for once the person is in, never during the start-up.
  useEffect(() => {
    if (gate === 'ready') askNotificationPermissionOnce();
  }, [gate]);

  // The chat workspace's listeners live as long as the workbench.
  useEffect(() => {
    if (gate !== 'ready') return;
    let stop: (() => void) | null = null;
    let live = true;
    // The Markdown parser is wanted by the first reply shown: fetched now, while the person
    // looks at the workbench.
    loadMarkdownRenderer().catch(() => {});
    void startWorkspace({ windowSessionId: windowSession }).then((s) => {
      if (!live) return s();
      stop = s;
      void openInitialSession(windowSession);
    });
    return () => {
      live = false;
      stop?.();
    };
  }, [gate, windowSession]);

  // ---- Layout ----
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const setLayout = useCallback((next: Layout) => {
    layoutRef.current = next;
    setLayoutState(next);
    writePref('pelmor-gui.layout', next);
  }, []);
  // A pane that opens asks the desktop window to grow so that the chat keeps its room, then
  // takes the width the (possibly wider) window now allows.
  const widenFor = useCallback(
    (next: Layout, refit: (l: Layout, viewport: number) => Layout) => {
      if (!desktop || phone || windowSession) return;
      void windowFitter()
        .ensureInnerWidth(requiredWidth(next))
        .then((widened) => {
          if (widened === null) return;
          setLayoutState((l) => {
            const fitted = refit(l, window.innerWidth);
            if (fitted === l) return l;
            writePref('pelmor-gui.layout', fitted);
            return fitted;
          });
        });
    },
    [desktop, phone, windowSession],
  );
  const toggleSidebar = useCallback(() => {
    const l = layoutRef.current;
    const opening = l.sidebarCollapsed;
    const asideTaken = l.asideCollapsed ? 0 : l.asideWidth;
    const wanted = l.sidebarWidth;
    const next = { ...l, sidebarCollapsed: !opening, sidebarWidth: clampSidebar(wanted, phone ? undefined : window.innerWidth, asideTaken) };
    setLayout(next);
    if (opening)
      widenFor({ ...next, sidebarWidth: wanted }, (cur, viewport) => {
        if (cur.sidebarCollapsed) return cur;
        const width = clampSidebar(wanted, viewport, cur.asideCollapsed ? 0 : cur.asideWidth);
        return width === cur.sidebarWidth ? cur : { ...cur, sidebarWidth: width };
      });
  }, [phone, setLayout, widenFor]);
  // The sidebar's edge: dragged or moved by the arrow keys; let go below the minimum, it
  // collapses.
  const sidebarDrag = useRef<{ x: number; width: number; raw: number } | null>(null);
  const asideTaken = layout.asideCollapsed ? 0 : layout.asideWidth;
  const resizeSidebar = useCallback(
    (raw: number, done: boolean) => {
      const { width, collapse } = dragSidebar(raw, window.innerWidth, asideTaken);
      setLayoutState((l) => {
        const next = done && collapse ? { ...l, sidebarCollapsed: true, sidebarWidth: 200 } : { ...l, sidebarWidth: width };
        if (done) writePref('pelmor-gui.layout', next);
        return next;
      });
    },
    [asideTaken],
  );
  const toggleAside = useCallback(() => {
    const l = layoutRef.current;
    const opening = l.asideCollapsed;
    const sidebar = l.sidebarCollapsed ? 0 : l.sidebarWidth;
    const wanted = Math.max(l.asideWidth, 400);
    let width = l.asideWidth;
    if (opening && !phone) width = clampAside(wanted, window.innerWidth, sidebar, customFrame) || Math.min(wanted, 400);
    const next = { ...l, asideCollapsed: !opening, asideWidth: width };
    setLayout(next);
    if (opening)
      widenFor({ ...next, asideWidth: wanted }, (cur, viewport) => {
        if (cur.asideCollapsed) return cur;
        const fitted = clampAside(wanted, viewport, cur.sidebarCollapsed ? 0 : cur.sidebarWidth, customFrame) || Math.min(wanted, 400);
        return fitted === cur.asideWidth ? cur : { ...cur, asideWidth: fitted };
      });
  }, [phone, customFrame, setLayout, widenFor]);
  // The person resizing the window: the open side panel keeps within the room it leaves.
  useEffect(() => {
    if (phone) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const resized = () => {
      if (desktop && windowFitter().selfResizing()) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        const l = layoutRef.current;
        if (l.asideCollapsed) return;
        const width = clampAside(l.asideWidth, window.innerWidth, l.sidebarCollapsed ? 0 : l.sidebarWidth, customFrame);
        setLayout(width === l.asideWidth ? l : { ...l, asideWidth: width });
      }, 150);
    };
    window.addEventListener('resize', resized);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('resize', resized);
    };
  }, [phone, desktop, customFrame, setLayout]);
  const toggleZen = useCallback(() => {
    setZen((on) => {
      if (!on) {
        writePref('pelmor.zenMode.prior', { sidebarCollapsed: layout.sidebarCollapsed, asideCollapsed: layout.asideCollapsed });
        setLayout({ ...layout, sidebarCollapsed: true, asideCollapsed: true });
      } else {
        const prior = readPref<{ sidebarCollapsed?: boolean; asideCollapsed?: boolean } | null>('pelmor.zenMode.prior');
        setLayout({ ...layout, sidebarCollapsed: prior?.sidebarCollapsed === true, asideCollapsed: prior?.asideCollapsed !== false });
      }
      writePref('pelmor.zenMode', !on);
      return !on;
    });
  }, [layout, setLayout]);

  // In the phone layout the sidebar starts as a closed drawer.
  useEffect(() => {
    if (phone) setLayoutState((l) => ({ ...l, sidebarCollapsed: true }));
  }, [phone]);

  // ---- Navigation ----
  const showChat = useCallback(() => {
    setRoute({ page: 'workbench', view: 'chat' });
    if (window.location.hash) history.replaceState(null, '', window.location.pathname + window.location.search);
  }, []);
  const newChat = useCallback(() => {
    showChat();
    chat.newChat(getWorkspace().currentProjectId);
  }, [showChat]);
  const backToApp = showChat;
  // On a phone the drawer gives way to the chat picked or started in it.
  const showChatFromSidebar = useCallback(() => {
    showChat();
    if (phone) setLayoutState((l) => (l.sidebarCollapsed ? l : { ...l, sidebarCollapsed: true }));
  }, [showChat, phone]);
  const openSettings = useCallback((section?: string | null, tab?: string | null) => {
    const place = openingRoute(section, tab, readPref('pelmor.settingsLastRoute'));
    writePref('pelmor.settingsLastRoute', place);
    setRoute({ page: 'settings', section: place.section, tab: place.tab });
    if (window.location.hash !== routeHash(place)) window.location.hash = routeHash(place);
  }, []);
  const openPlugins = useCallback((tab?: PluginsTab) => {
    setRoute({ page: 'workbench', view: 'plugins', tab: tab ?? 'plugins' });
    window.location.hash = tab && tab !== 'plugins' ? `#/plugins/${tab}` : '#/plugins';
  }, []);
  const openAutomations = useCallback(() => {
    setRoute({ page: 'workbench', view: 'automations' });
    window.location.hash = '#/automations';
  }, []);

  useEffect(() => {
    const changed = () => {
      const r = routeOf(window.location.hash);
      if (!r) return;
      if (r.page === 'settings') {
        // A hash from outside: a known section opens as asked, any other the last place.
        const known = r.section && (settingsSections as readonly string[]).includes(r.section);
        openSettings(known ? r.section : null, known ? r.tab : null);
      } else setRoute(r);
    };
    window.addEventListener('hashchange', changed);
    return () => window.removeEventListener('hashchange', changed);
  }, [openSettings]);

  // ---- Preferences that failed to save ----
  useEffect(() => {
    const failed = (e: Event) => {
      const d = (e as CustomEvent<{ key: string; reason: string }>).detail;
      showToast(t('app.prefWriteFailed', { key: d.key, detail: d.reason }), 6000);
    };
    window.addEventListener(prefWriteFailedEvent, failed);
    return () => window.removeEventListener(prefWriteFailedEvent, failed);
  }, [showToast, t]);

  // ---- Host events ----
  const quitRef = useRef<{ open: boolean }>({ open: false });
  useEffect(() => {
    const offs: (() => void)[] = [];
    let disposed = false;
    const hold = (p: Promise<() => void>, what: string) =>
      p.then(
        (off) => (disposed ? off() : offs.push(off)),
        (error) => console.warn(`${what} listener failed`, error),
      );
    if (desktop && mainWindow) {
      hold(
        listenEvent('app://close-requested', () => {
          if (disposed) return;
          if (quitRef.current.open) {
            void appForceQuit();
            return;
          }
          const busy = busySessions().length;
          if (busy === 0 || readPref('pelmor.alwaysQuitWithoutAsking')) {
            void appForceQuit();
            return;
          }
          void appCancelPendingQuit();
          quitRef.current.open = true;
          setConfirm({
            title: t('app.quitBusy.title'),
            message: t('app.quitBusy.message', { n: busy }),
            confirmLabel: t('app.quitBusy.confirm'),
            danger: true,
            onConfirm: () => void appForceQuit(),
            onDismiss: () => void appCancelPendingQuit(),
          });
          automationsList().catch(() => []);
        }),
        'close-requested',
      );
      hold(
        listenEvent('app://close-tab-or-window', () => {
          shellOperation('plugin:window|close').catch((e) => console.warn('close window after empty side tabs failed', e));
        }),
        'close-tab-or-window',
      );
      hold(listenEvent('tray://new-chat', () => newChat()), 'tray');
      hold(
        listen<{ sessionId?: string }>('tray://open-session', (p) => {
          if (!p?.sessionId) return;
          showChat();
          chat.open(p.sessionId);
        }),
        'tray',
      );
      hold(
        listen<{ section?: string } | null>('tray://open-settings', (p) => openSettings(p?.section || null, null)),
        'tray',
      );
      hold(listenEvent('tray://open-doctor', () => setOverlay('doctor')), 'tray');
    }
    if (mirror)
      hold(
        listen<MirrorHello>('mirror://hello', (p) => {
          setLinked(true);
          setHello(p ?? null);
        }),
        'mirror-hello',
      );
    return () => {
      disposed = true;
      offs.forEach((off) => off());
    };
  }, [desktop, mirror, mainWindow, newChat, showChat, openSettings, t]);

  // The link pill follows the socket.
  useEffect(() => {
    if (!mirror) return;
    const poll = () => {
      setLinked(mirrorLinked());
      setHello(mirrorHello());
    };
    poll();
    const timer = setInterval(poll, 1500);
    return () => clearInterval(timer);
  }, [mirror]);

  // The window's maximised state, for the custom frame's buttons.
  useEffect(() => {
    if (!customFrame || !desktop) return;
    const read = () => shellOperation<boolean>('plugin:window|is_maximized').then((m) => setMaximized(!!m)).catch(() => {});
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, [customFrame, desktop]);

  // Where the actions of a turn-error deck lead outside the chat.
  const chatErrorAction = useCallback(
    (action: ErrorAction) => {
      if (action === 'open_doctor') setOverlay('doctor');
      else if (action === 'open_runtime' || action === 'upgrade_cli') openSettings('runtime', null);
      else if (action === 'open_network') openSettings('runtime', 'network');
      else if (action === 'open_account' || action === 'open_providers') openSettings('account', null);
      else if (action === 'open_permissions') openSettings('general', 'permissions');
      else if (action === 'open_extensions') openPlugins();
      else if (action === 'open_mcp') setOverlay('mcpStatus');
    },
    [openSettings, openPlugins],
  );

  // ---- Page-wide keys ----
  const busyOverlay = overlay !== null || helpOpen || confirm !== null;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing) return;
      // The phone's sidebar drawer closes with Escape, like the sheets.
      if (e.key === 'Escape' && phone && !layout.sidebarCollapsed && !busyOverlay) {
        e.preventDefault();
        toggleSidebar();
        return;
      }
      const target = e.target as HTMLElement | null;
      const typing = !!target && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
      const remaps = readRemaps();
      for (const id of dispatchOrder) {
        if ((id === 'newChat' || id === 'settings') && typing) continue;
        if (id === 'liveVoice' && !readPref('pelmor.voiceHotkeyEnabled')) continue;
        if (!chordMatches(e, effectiveChord(id, remaps))) continue;
        const act: Partial<Record<(typeof dispatchOrder)[number], () => void>> = {
          newChat,
          settings: () => openSettings(),
          help: () => setHelpOpen((o) => !o),
          doctor: () => setOverlay('doctor'),
          toggleSidebar,
          toggleRightPane: toggleAside,
          liveVoice: () => setOverlay('voice'),
          findInChat: () => {
            setRoute({ page: 'workbench', view: 'chat' });
            openFind();
          },
        };
        const run = act[id];
        if (!run) continue;
        e.preventDefault();
        e.stopPropagation();
        run();
        return;
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [newChat, openSettings, toggleSidebar, toggleAside, busyOverlay, phone, layout.sidebarCollapsed]);

  // ---- Chat workspace ----
  useChatAround(showToast);
  const openLocationPath = useWorkspace((s) => {
    if (mirror || route.page !== 'workbench' || route.view !== 'chat') return null;
    const project = s.projects.find((p) => p.id === s.currentProjectId);
    return typeof project?.path === 'string' && project.path !== '' ? project.path : null;
  });
  const notHere = useCallback(() => showToast(t('chat.sidebar.notInThisBuild'), 3200), [showToast, t]);
  const paletteAction = useCallback(
    (id: string) => {
      const settingsOf: Record<string, [string, string | null]> = {
        'settings-general': ['general', null],
        'settings-appearance': ['appearance', null],
        'settings-account': ['account', null],
        'settings-extensions': ['extensions', null],
        'settings-runtime': ['runtime', null],
        'settings-remote': ['remote_im', null],
        'settings-shortcuts': ['shortcuts', null],
        'settings-about': ['about', null],
        'settings-workflows': ['runtime', 'tools'],
      };
      const overlays: Record<string, OverlayName> = {
        'open-ops': 'dashboard',
        'open-agent-dashboard': 'dashboard',
        'open-tasks': 'agentTasks',
        'open-task-board': 'taskBoard',
        'open-batch-agents': 'batchAgents',
        doctor: 'doctor',
        reliability: 'reliability',
        'product-tutorial': 'tutorial',
      };
      if (settingsOf[id]) openSettings(...settingsOf[id]);
      else if (overlays[id]) setOverlay(overlays[id]);
      else if (id === 'open-automations') openAutomations();
      else if (id === 'shortcuts-help') setHelpOpen(true);
      else if (id === 'parallel-worktree-task') return;
      else if (id === 'traces') openChatDialog({ kind: 'traces' });
      else if (id === 'copy-conversation-md') runExport('copy-md', viewedExportChat(), t, showToast);
      else notHere();
    },
    [openSettings, openAutomations, notHere, t, showToast],
  );
  const composerCommand = useCallback(
    (id: string) => {
      if (id === 'new') newChat();
      else if (id === 'settings') openSettings();
      else if (id === 'doctor') setOverlay('doctor');
      else if (id === 'mcp') setOverlay('mcpStatus');
      else if (id === 'automations') openAutomations();
      else if (id === 'tutorial') setOverlay('tutorial');
      else if (id === 'find') {
        setRoute({ page: 'workbench', view: 'chat' });
        openFind();
      } else notHere();
    },
    [newChat, openSettings, openAutomations, notHere],
  );

  // ---- Pieces ----
  const link = linkStatus(linked, mirrorToken() !== null, true, null);
  const hostLabel =
    hello?.account?.displayName?.trim() ||
    hello?.account?.email?.trim() ||
    (hello?.account ? (hello.account.signedIn ? t('mirror.chrome.accountHost') : t('mirror.chrome.signedOut')) : '');
  const pillText = linked && hostLabel ? hostLabel : t(link.labelKey);
  const pillTitle = hostLabel ? `${hostLabel} · ${t(link.labelKey)}` : t(link.labelKey);
  const linkPill = (
    <span className={`status-pill status-pill--${link.tone}`} role="status" title={pillTitle} data-testid="mirror-link" data-phase={link.phase}>
      <span className="status-pill__dot" aria-hidden="true" />
      {pillText}
    </span>
  );
  const agentPill = (
    <span className="status-pill status-pill--neutral" data-testid="agent-pill" title={t('main.agentStatus', { state: tool.source ?? '—' })}>
      <span className="status-pill__dot" aria-hidden="true" />
      {tool.version ?? tool.source ?? '—'}
    </span>
  );

  const windowControls = customFrame ? (
    <div className="window-controls" role="group" aria-label="window">
      <button type="button" className="window-controls__button" aria-label={t('window.minimize')} onClick={() => void shellOperation('plugin:window|minimize')}>
        <Icon d="M4 8h8" />
      </button>
      <button
        type="button"
        className="window-controls__button"
        aria-label={maximized ? t('window.restore') : t('window.maximize')}
        onClick={() => void shellOperation('plugin:window|toggle_maximize')}
      >
        <Icon d={maximized ? 'M5 5.5h6v6H5zM6.5 4h5.5v5.5' : 'M4 4h8v8H4z'} />
      </button>
      <button type="button" className="window-controls__button window-controls__button--close" aria-label={t('window.close')} onClick={() => void shellOperation('plugin:window|close')}>
        <Icon d="M4 4l8 8M12 4l-8 8" />
      </button>
    </div>
  ) : null;

  const completeSetup = (picked: AgentTool) => {
    setTool({ ...picked, found: true });
    setGate('ready');
  };

  const classes = [
    'app-shell',
    `platform-${platform}`,
    maximized ? 'is-maximized' : '',
    customFrame ? 'has-custom-chrome' : '',
    mirror ? 'app-shell--mirror' : '',
    phone ? 'app-shell--phone' : '',
    zen ? 'app-shell--zen' : '',
  ].filter(Boolean);

  let body;
  if (gate === 'loading')
    body = (
      <div className="boot-gate" role="status" aria-live="polite" data-testid="setup-booting">
        <div className="drag-region" aria-hidden="true" />
        <div className="boot-gate__center">
          <div className="boot-hero">
            <div className={`boot-logo ${timedOut ? 'boot-logo--still' : ''}`} aria-hidden="true">
              <ProductMark />
            </div>
            <h1 className="boot-title">{timedOut ? t('setup.detectTimeout') : t('setup.title')}</h1>
            <p className="boot-subtitle">{timedOut ? t('setup.detectTimeoutHint') : slow ? t('setup.detectingSlow') : t('setup.detecting')}</p>
            {timedOut ? (
              <div className="boot-actions">
                <button type="button" className="button button--primary" onClick={() => setAttempt((n) => n + 1)}>
                  {t('setup.detectRetry')}
                </button>
                <button type="button" className="button" onClick={() => setGate('setup')}>
                  {t('setup.cli.required')}
                </button>
              </div>
            ) : null}
          </div>
        </div>
      </div>
    );
  else if (gate === 'setup')
    body = (
      <Suspense fallback={null}>
        <Lazy.SetupWizard tool={tool} platform={platform} customFrame={customFrame} error={bootError} onComplete={completeSetup} />
      </Suspense>
    );
  else if (route.page === 'settings')
    body = (
      <Suspense fallback={null}>
        <Lazy.SettingsPage
          section={route.section ?? 'general'}
          tab={route.tab}
          onSection={(section: string, tab: string | null) => openSettings(section, tab)}
          onBack={backToApp}
          phoneLayout={phone || narrow}
          onLanguage={(p: string) => {
            setLanguage(parsePreference(p));
            void trayRefresh();
          }}
          tool={tool}
          onTool={setTool}
          zen={zen}
          onZen={toggleZen}
          onTutorial={() => setOverlay('tutorial')}
        />
      </Suspense>
    );
  else
    body = (
      <div className={`workbench ${layout.sidebarCollapsed ? 'workbench--no-sidebar' : ''}`}>
        {!layout.sidebarCollapsed ? (
          <>
            {phone ? <div className="drawer-scrim" aria-hidden="true" onClick={toggleSidebar} /> : null}
            <aside
              className={`sidebar ${phone ? 'sidebar--drawer' : ''}`}
              style={phone ? undefined : { width: layout.sidebarWidth }}
              data-testid="sidebar"
              aria-label={t('sidebar.navigation')}
            >
              <ChatSidebar
                activeView={route.page === 'workbench' ? route.view : null}
                onOpenPlugins={() => openPlugins()}
                onOpenAutomations={openAutomations}
                onOpenRemote={() => openSettings('remote_im', 'im')}
                onOpenSettings={() => openSettings()}
                onChatShown={showChatFromSidebar}
                onAction={paletteAction}
                toast={showToast}
              />
            </aside>
            {phone ? null : (
              <div
                className="sidebar-resizer"
                role="separator"
                aria-orientation="vertical"
                aria-label={t('sidebar.resize')}
                aria-valuemin={200}
                aria-valuemax={420}
                aria-valuenow={layout.sidebarWidth}
                tabIndex={0}
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  e.preventDefault();
                  e.currentTarget.setPointerCapture(e.pointerId);
                  sidebarDrag.current = { x: e.clientX, width: layout.sidebarWidth, raw: layout.sidebarWidth };
                }}
                onPointerMove={(e) => {
                  const drag = sidebarDrag.current;
                  if (!drag) return;
                  drag.raw = drag.width + e.clientX - drag.x;
                  resizeSidebar(drag.raw, false);
                }}
                onPointerUp={() => {
                  const drag = sidebarDrag.current;
                  sidebarDrag.current = null;
                  if (drag) resizeSidebar(drag.raw, true);
                }}
                onPointerCancel={() => (sidebarDrag.current = null)}
                onKeyDown={(e) => {
                  const by = e.key === 'ArrowLeft' ? -16 : e.key === 'ArrowRight' ? 16 : 0;
                  if (by) resizeSidebar(Math.max(200, layout.sidebarWidth + by), true);
                  else if (e.key === 'Home') resizeSidebar(200, true);
                  else if (e.key === 'End') resizeSidebar(420, true);
                  else return;
                  e.preventDefault();
                }}
              />
            )}
          </>
        ) : null}
        <div className="main">
          <header className="titlebar drag-region" data-testid="titlebar">
            <button
              type="button"
              className="icon-button"
              aria-label={layout.sidebarCollapsed ? t('main.leftPaneShow') : t('main.leftPaneHide')}
              aria-expanded={!layout.sidebarCollapsed}
              onClick={toggleSidebar}
            >
              <Icon d={icons.sidebar} />
            </button>
            <h1 className="titlebar__title">
              {route.view === 'plugins' ? t('sidebar.plugins') : route.view === 'automations' ? t('automations.title') : <ChatTitle fallback={t('main.chatTitle')} />}
            </h1>
            <div className="titlebar__status">
              {/* A phone has no room for the pill while the link holds; a lost link shows. */}
              {mirror && (!phone || link.phase !== 'connected') ? linkPill : null}
              {route.view === 'chat' ? agentPill : null}
              {route.page === 'workbench' && route.view === 'chat' ? <ConnectionLabel /> : null}
            </div>
            {openLocationPath ? <OpenLocation path={openLocationPath} platform={platform} onError={(text) => showToast(text, 4000)} /> : null}
            {phone ? (
              <button type="button" className="icon-button" aria-label={t('phone.account')} onClick={() => setAccountSheet(true)}>
                <Icon d={icons.account} />
              </button>
            ) : (
              <button type="button" className="icon-button" aria-label={zen ? t('main.zenModeExit') : t('main.zenModeEnter')} aria-pressed={zen} onClick={toggleZen}>
                <Icon d={icons.zen} />
              </button>
            )}
            <button
              type="button"
              className="icon-button"
              aria-label={layout.asideCollapsed ? t('main.rightPaneShow') : t('main.rightPaneHide')}
              aria-expanded={!layout.asideCollapsed}
              onClick={toggleAside}
            >
              <Icon d={icons.aside} />
            </button>
            {windowControls}
          </header>
          {windowSession ? (
            <div className="banner" role="region" aria-label={t('session.secondaryLiveTitle')}>
              <strong>{t('session.secondaryLiveTitle')}</strong> {t('session.secondaryLiveBanner')}
              <button
                type="button"
                className="button"
                onClick={() => focusMainWindow().catch((e: Error) => showToast(`${t('session.focusMainWindowFailed')}: ${e.message}`))}
              >
                {t('session.focusMainWindow')}
              </button>
            </div>
          ) : null}
          <div className="centre">
            {route.page === 'workbench' && route.view === 'plugins' ? (
              <Suspense fallback={null}>
                <Lazy.KnowledgeConnectorsPage tab={route.tab} onTab={openPlugins} />
              </Suspense>
            ) : route.page === 'workbench' && route.view === 'automations' ? (
              <Suspense fallback={null}>
                <Lazy.AutomationsPage />
              </Suspense>
            ) : (
              <ErrorBoundary resetKey={windowSession} title={t('ui.errorBoundary.title')} body={t('ui.errorBoundary.body')} retry={t('ui.errorBoundary.retry')}>
                <div className="chat-column">
                  {desktop ? <CliUpdateBar toast={showToast} /> : null}
                  <ChatView
                    onErrorAction={chatErrorAction}
                    empty={
                      <section className="chat-placeholder" aria-labelledby="chat-title">
                        <div className="chat-placeholder__mark" aria-hidden="true">
                          <ProductMark size={36} />
                        </div>
                        <h2 id="chat-title">{t('chat.empty.title')}</h2>
                        <p>{t('chat.empty.body')}</p>
                        <ul className="shortcut-hints">
                          {(['newChat', 'settings', 'help'] as const).map((id) => (
                            <li key={id}>
                              <span>{t(`shortcuts.${id}`)}</span>
                              <kbd>{chordLabel(effectiveChord(id), platform)}</kbd>
                            </li>
                          ))}
                        </ul>
                      </section>
                    }
                  />
                  <ChatDock toast={showToast} onCommand={composerCommand} />
                </div>
              </ErrorBoundary>
            )}
          </div>
        </div>
        {!layout.asideCollapsed ? (
          <div className="aside-host" style={phone ? undefined : { width: layout.asideWidth }}>
            <Suspense fallback={null}>
              <Lazy.SideWorkbench onClose={toggleAside} />
            </Suspense>
          </div>
        ) : null}
      </div>
    );

  const overlays: Record<OverlayName, React.LazyExoticComponent<(p: { onClose: () => void }) => React.JSX.Element>> = {
    doctor: Lazy.DoctorModal,
    reliability: Lazy.ReliabilityCenterModal,
    dashboard: Lazy.AgentDashboardModal,
    taskBoard: Lazy.SessionTaskBoardModal,
    batchAgents: Lazy.BatchAgentsModal,
    mcpStatus: Lazy.McpStatusModal,
    tutorial: Lazy.ProductTutorial,
    voice: Lazy.VoiceOverlay,
    agentTasks: Lazy.AgentTasksPanel,
  };
  const OverlayChunk = overlay ? overlays[overlay] : null;

  return (
    <UpdaterProvider>
    <div
      className={classes.join(' ')}
      data-testid="app-shell"
      data-gate={gate}
      data-host={mirror ? 'mirror' : desktop ? 'desktop' : 'browser'}
      data-mirror={mirror ? '1' : undefined}
      data-phone={phone ? '1' : undefined}
      data-lang={language}
    >
      <WallpaperLayer />
      {body}
      {OverlayChunk ? (
        <Suspense fallback={null}>
          <OverlayChunk onClose={() => setOverlay(null)} />
        </Suspense>
      ) : null}
      {helpOpen ? (
        <Modal title={t('shortcuts.title')} onClose={() => setHelpOpen(false)} testId="shortcut-help">
          {shortcutGroups.map((g) => (
            <section key={g} className="shortcut-group">
              <h3>{t(`shortcuts.group.${g}`)}</h3>
              <dl>
                {shortcutTable
                  .filter((r) => r.group === g)
                  .map((r) => (
                    <div key={r.id} className="shortcut-row">
                      <dt>{t(r.textKey)}</dt>
                      <dd>
                        <kbd>
                          {r.id === 'liveVoice' && !readPref('pelmor.voiceHotkeyEnabled')
                            ? t('shortcuts.off')
                            : r.id === 'send' && readPref('pelmor.composerSendKey') === 'mod-enter'
                              ? chordLabel('mod+enter', platform)
                              : chordLabel(effectiveChord(r.id), platform)}
                        </kbd>
                      </dd>
                    </div>
                  ))}
              </dl>
            </section>
          ))}
        </Modal>
      ) : null}
      {confirm ? (
        <ConfirmDialog
          request={confirm}
          close={() => {
            quitRef.current.open = false;
            setConfirm(null);
          }}
        />
      ) : null}
      {accountSheet ? (
        <Modal title={t('phone.accountTitle')} onClose={() => setAccountSheet(false)} className="phone-sheet phone-sheet__panel--account" testId="account-sheet">
          <div className="sheet-card">
            <span className="sheet-card__label">{t('mirror.chrome.accountHost')}</span>
            <strong>{hostLabel || t('mirror.chrome.reconnecting')}</strong>
          </div>
          <dl className="sheet-rows">
            <div>
              <dt>{t('phone.linkStatus')}</dt>
              <dd>{linkPill}</dd>
            </div>
            <div>
              <dt>{t('phone.agentStatus')}</dt>
              <dd>{agentPill}</dd>
            </div>
          </dl>
          <button
            type="button"
            className="button sheet-row"
            onClick={() => {
              setAccountSheet(false);
              if (layout.asideCollapsed) toggleAside();
            }}
          >
            {t('phone.openFiles')}
          </button>
          {link.errorKind && !linked ? <p className="sheet-hint">{t(`mirror.hint.${errorKindKey(link.errorKind)}`)}</p> : null}
        </Modal>
      ) : null}
      <ChatDialogs toast={showToast} />
      <ExportDialogs toast={showToast} />
      <Toast text={toast} />
    </div>
    </UpdaterProvider>
  );
}
