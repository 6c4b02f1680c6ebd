// The root of the page: the start-up gate, the workbench frame and routing. What each screen
// adds to the page (views, overlays, palette entries, commands, keys, host events) comes from
// the feature list in ./features.ts; the shell only places it.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import { isDesktopHost, isMirrorClient } from '../client/host';
import { focusMainWindow, trayRefresh } from '../generated/commands';
import { shellOperation } from '../ipc';
import { useChatAround } from '../chat/composer/Dock';
import { chat, getWorkspace } from '../chat/seam/live';
import { seedSidebar } from '../chat/sidebar/data';
import { ChatSidebar } from '../chat/sidebar/Sidebar';
import { ChatTitle, ConnectionLabel } from '../chat/status/Status';
import { ExportDialogs } from '../chat/export/entry';
import { ChatDialogs } from '../chat/settings/ChatDialogs';
import { ChatScreen } from '../chat/ChatScreen';
import { loadMarkdownRenderer } from '../chat/view/Markdown';
import { openInitialSession, startWorkspace } from '../chat/live';
import { useWorkspace } from '../chat/live/hooks';
import { chordMatches, dispatchOrder, effectiveChord, readRemaps } from '../prefs/shortcuts';
import { prefWriteFailedEvent, readPref, writePref } from '../prefs/table';
import { parsePreference } from '../texts';
import { SettingsPage } from '../settings/feature';
import { openingRoute, routeHash } from '../settings/nav';
import { SetupWizard } from '../setup/feature';
import { UpdaterProvider } from './UpdaterProvider';
import { startupCheck, type BootData } from './boot';
import { OpenLocation } from './OpenLocation';
import { askNotificationPermissionOnce } from './notify';
import { usePhoneLayout } from './phone';
import { WallpaperLayer } from './Wallpaper';
import { useTexts } from './context';
import { agentTool, isTimeout, platformOf, sessionWindowOf, settingsSections, usesCustomFrame, type AgentTool, type Gate } from './logic';
import { UserMenu } from '../account/UserMenu';
import { BootGate, Icon, icons, ShortcutHelp, SidebarResizer, WindowControls } from './chrome';
import { AccountSheet, AgentPill, MirrorNotice, useMirrorLink } from './mirrorChrome';
import { usePanes } from './panes';
import { registry } from './features';
import { routeOf, viewHash, type Loader, type Route, type ShellApi } from './registry';

const registeredShortcuts: ReadonlySet<string> = new Set(registry.shortcuts.map((s) => s.id));
const shortcutById: ReadonlyMap<string, (typeof registry.shortcuts)[number]> = new Map(registry.shortcuts.map((s) => [s.id, s]));
import { ConfirmDialog, Toast, type ConfirmRequest } from './ui';

// Each registered screen becomes one lazy component, made once for the page's life.
const lazyOf = new Map<unknown, unknown>();
function screen<P extends object>(load: Loader<P>): LazyExoticComponent<ComponentType<P>> {
  let made = lazyOf.get(load) as LazyExoticComponent<ComponentType<P>> | undefined;
  if (!made) lazyOf.set(load, (made = lazy(load)));
  return made;
}

// The settings tabs features fill, each loaded when its tab opens; none today leaves the
// settings page's own tabs alone.
function settingsSlots(): Record<string, ReactNode> | undefined {
  if (!registry.settings.length) return undefined;
  return Object.fromEntries(
    registry.settings.map((s) => {
      const Tab = screen(s.load);
      return [
        s.slot,
        <Suspense key={s.slot} fallback={null}>
          <Tab />
        </Suspense>,
      ];
    }),
  );
}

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

  const [route, setRoute] = useState<Route>(() => routeOf(window.location.hash, registry.views) ?? { page: 'workbench', view: 'chat' });
  const [overlay, setOverlay] = useState<string | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [confirm, setConfirm] = useState<{ request: ConfirmRequest; onClosed?: () => void } | null>(null);
  const [accountSheet, setAccountSheet] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [toast, showToast] = useToast();
  const mirrorLink = useMirrorLink(mirror);
  const { layout, zen, toggleSidebar, resizeSidebar, toggleAside, toggleZen, closeDrawer } = usePanes({ phone, desktop, customFrame, windowSession });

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

  // ---- Routing ----
  const showChat = useCallback((options?: { keepHash?: boolean }) => {
    setRoute({ page: 'workbench', view: 'chat' });
    if (!options?.keepHash && window.location.hash) history.replaceState(null, '', window.location.pathname + window.location.search);
  }, []);
  const openSettings = useCallback((section?: string | null, tab?: string | null) => {
    const place = openingRoute(section, tab, readPref('pelmor.settingsLastRoute'));
    writePref('pelmor.settingsLastRoute', place);
    setRoute({ page: 'settings', section: place.section, tab: place.tab });
    if (window.location.hash !== routeHash(place)) window.location.hash = routeHash(place);
  }, []);
  const openView = useCallback((id: string, tab?: string) => {
    const view = registry.views.find((v) => v.id === id);
    if (!view) return;
    setRoute({ page: 'workbench', view: id, ...(view.tabs?.length ? { tab: tab ?? view.tabs[0] } : {}) });
    window.location.hash = viewHash(view, tab);
  }, []);

  useEffect(() => {
    const changed = () => {
      const r = routeOf(window.location.hash, registry.views);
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

  // ---- What features reach the shell through ----
  const current = { t, showToast, showChat, openSettings, openView, toggleSidebar, toggleAside };
  const latest = useRef(current);
  latest.current = current;
  const api = useMemo<ShellApi>(
    () => ({
      t: (key, values) => latest.current.t(key, values),
      toast: (text, ms) => latest.current.showToast(text, ms),
      showChat: (options) => latest.current.showChat(options),
      newChat: () => {
        latest.current.showChat();
        chat.newChat(getWorkspace().currentProjectId);
      },
      openView: (id, tab) => latest.current.openView(id, tab),
      openSettings: (section, tab) => latest.current.openSettings(section, tab),
      openOverlay: (id) => setOverlay(id),
      showShortcutHelp: (toggle) => setHelpOpen((open) => (toggle ? !open : true)),
      toggleSidebar: () => latest.current.toggleSidebar(),
      toggleAside: () => latest.current.toggleAside(),
      confirm: (request, onClosed) => setConfirm({ request, onClosed }),
      notHere: () => latest.current.showToast(latest.current.t('chat.sidebar.notInThisBuild'), 3200),
    }),
    [],
  );
  const paletteAction = useCallback((id: string) => (registry.palette.find((p) => p.id === id)?.run ?? ((a: ShellApi) => a.notHere()))(api), [api]);
  const composerCommand = useCallback((id: string) => (registry.commands.find((c) => c.id === id)?.run ?? ((a: ShellApi) => a.notHere()))(api), [api]);
  const chatErrorAction = useCallback((action: string) => registry.errorActions.find((e) => e.action === action)?.run(api), [api]);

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
  useEffect(() => {
    const offs: (() => void)[] = [];
    let disposed = false;
    for (const feature of registry.features)
      for (const { what, listen } of feature.hostEvents?.(api, { desktop, mirror, mainWindow }) ?? [])
        listen().then(
          (off) => (disposed ? off() : offs.push(off)),
          (error) => console.warn(`${what} listener failed`, error),
        );
    return () => {
      disposed = true;
      offs.forEach((off) => off());
    };
  }, [api, desktop, mirror, mainWindow]);

  // The window's maximised state, for the custom frame's buttons.
  useEffect(() => {
    if (!customFrame || !desktop) return;
    const read = () => shellOperation<boolean>('plugin:window|is_maximized').then((m) => setMaximized(!!m)).catch(() => {});
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, [customFrame, desktop]);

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
      // Every key typed anywhere passes here, so the chord is matched before a shortcut's own
      // check (which may read a preference) is asked.
      for (const id of dispatchOrder) {
        const shortcut = shortcutById.get(id);
        if (!shortcut || (shortcut.whileTyping === false && typing)) continue;
        if (!chordMatches(e, effectiveChord(id, remaps))) continue;
        if (shortcut.enabled && !shortcut.enabled()) continue;
        e.preventDefault();
        e.stopPropagation();
        shortcut.run(api);
        return;
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [api, toggleSidebar, busyOverlay, phone, layout.sidebarCollapsed]);

  // ---- Chat workspace ----
  useChatAround(showToast);
  const chatShown = route.page === 'workbench' && route.view === 'chat';
  const openLocationPath = useWorkspace((s) => {
    if (mirror || !chatShown) return null;
    const project = s.projects.find((p) => p.id === s.currentProjectId);
    return typeof project?.path === 'string' && project.path !== '' ? project.path : null;
  });

  // ---- Frame ----
  const agentPill = <AgentPill tool={tool} />;
  const view = route.page === 'workbench' ? registry.views.find((v) => v.id === route.view) : undefined;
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
  if (gate === 'loading') body = <BootGate slow={slow} timedOut={timedOut} onRetry={() => setAttempt((n) => n + 1)} onSetup={() => setGate('setup')} />;
  else if (gate === 'setup')
    body = (
      <Suspense fallback={null}>
        <SetupWizard
          tool={tool}
          platform={platform}
          customFrame={customFrame}
          error={bootError}
          onComplete={(picked: AgentTool) => {
            setTool({ ...picked, found: true });
            setGate('ready');
          }}
        />
      </Suspense>
    );
  else if (route.page === 'settings')
    body = (
      <Suspense fallback={null}>
        <SettingsPage
          section={route.section ?? 'general'}
          tab={route.tab}
          onSection={(section: string, tab: string | null) => openSettings(section, tab)}
          onBack={() => showChat()}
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
          slots={settingsSlots()}
        />
      </Suspense>
    );
  else {
    const View = view ? screen(view.load) : null;
    const Aside = registry.aside ? screen(registry.aside) : null;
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
                activeView={route.view}
                onOpenPlugins={() => openView('plugins')}
                onOpenAutomations={() => openView('automations')}
                onOpenRemote={() => openSettings('remote_im', 'im')}
                onOpenSettings={() => openSettings()}
                onChatShown={() => {
                  showChat();
                  closeDrawer();
                }}
                actions={registry.palette}
                onAction={paletteAction}
                toast={showToast}
                footer={
                  <UserMenu
                    onOpenSettings={() => openSettings()}
                    onOpenAccount={() => openSettings('account', 'official')}
                    onTutorial={registry.overlays.some((o) => o.id === 'tutorial') ? () => setOverlay('tutorial') : undefined}
                    toast={showToast}
                  />
                }
              />
            </aside>
            {phone ? null : <SidebarResizer width={layout.sidebarWidth} resize={resizeSidebar} />}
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
            <h1 className="titlebar__title">{view ? t(view.titleKey) : <ChatTitle fallback={t('main.chatTitle')} />}</h1>
            <div className="titlebar__status">
              {/* A phone has no room for the pill while the link holds; a lost link shows. */}
              {/* A phone keeps the agent's pill in its account sheet, and the notice below the bar
                  says why a link was given up. */}
              {mirror && (!phone || (mirrorLink.link.phase !== 'connected' && !mirrorLink.problem)) ? mirrorLink.pill : null}
              {route.view === 'chat' && !phone ? agentPill : null}
              {chatShown ? <ConnectionLabel /> : null}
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
            {customFrame ? <WindowControls maximized={maximized} /> : null}
          </header>
          {mirror ? <MirrorNotice mirrorLink={mirrorLink} /> : null}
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
            {View && view ? (
              <Suspense fallback={null}>
                <View tab={route.page === 'workbench' ? (route.tab ?? '') : ''} onTab={(tab: string) => openView(view.id, tab)} />
              </Suspense>
            ) : (
              <ChatScreen desktop={desktop} platform={platform} windowSession={windowSession} toast={showToast} onErrorAction={chatErrorAction} onCommand={composerCommand} />
            )}
          </div>
        </div>
        {!layout.asideCollapsed && Aside ? (
          <div className="aside-host" style={phone ? undefined : { width: layout.asideWidth }}>
            <Suspense fallback={null}>
              <Aside onClose={toggleAside} />
            </Suspense>
          </div>
        ) : null}
      </div>
    );
  }

  const overlayDef = overlay ? registry.overlays.find((o) => o.id === overlay) : undefined;
  const Overlay = overlayDef ? screen(overlayDef.load) : null;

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
        {Overlay ? (
          <Suspense fallback={null}>
            <Overlay onClose={() => setOverlay(null)} />
          </Suspense>
        ) : null}
        {helpOpen ? <ShortcutHelp platform={platform} registered={registeredShortcuts} onClose={() => setHelpOpen(false)} /> : null}
        {confirm ? (
          <ConfirmDialog
            request={confirm.request}
            close={() => {
              confirm.onClosed?.();
              setConfirm(null);
            }}
          />
        ) : null}
        {accountSheet ? (
          <AccountSheet
            mirrorLink={mirrorLink}
            agentPill={agentPill}
            onFiles={() => {
              setAccountSheet(false);
              if (layout.asideCollapsed) toggleAside();
            }}
            onClose={() => setAccountSheet(false)}
          />
        ) : null}
        <ChatDialogs toast={showToast} />
        <ExportDialogs toast={showToast} />
        <Toast text={toast} />
      </div>
    </UpdaterProvider>
  );
}
