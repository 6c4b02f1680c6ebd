// The workbench's panes: the sidebar and the side panel (open or closed, their widths, kept
// in the preferences), the zen mode that closes both, and the desktop window growing to make
// room for a pane that opens.
import { useCallback, useEffect, useRef, useState } from 'react';
import { readPref, writePref } from '../prefs/table';
import { clampAside, clampSidebar, dragSidebar, loadLayout, requiredWidth, type Layout } from './logic';
import { windowFitter } from './windowFit';

interface PanesPlace {
  phone: boolean;
  desktop: boolean;
  customFrame: boolean;
  // The chat of a secondary window, which starts without the sidebar and never widens.
  windowSession: string | null;
}

export function usePanes({ phone, desktop, customFrame, windowSession }: PanesPlace) {
  const [layout, setLayoutState] = useState<Layout>(() => {
    const l = loadLayout(readPref('pelmor-gui.layout'));
    return windowSession ? { ...l, sidebarCollapsed: true } : l;
  });
  const [zen, setZen] = useState<boolean>(() => readPref('pelmor.zenMode'));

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
          const apply = () =>
            setLayoutState((l) => {
              const fitted = refit(l, window.innerWidth);
              if (fitted === l) return l;
              writePref('pelmor-gui.layout', fitted);
              return fitted;
            });
          apply();
          // The window system applies the new size later than the request answers, and the
          // person's resize handling sits out this page's own resizes: fit again as the page
          // itself grows, until it has reached the new width or a moment has passed.
          if (window.innerWidth + 0.5 >= widened) return;
          const grown = () => {
            apply();
            if (window.innerWidth + 0.5 >= widened) stop();
          };
          const stop = () => {
            clearTimeout(timer);
            window.removeEventListener('resize', grown);
          };
          const timer = setTimeout(stop, 2000);
          window.addEventListener('resize', grown);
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
  // A chat picked or started in the phone's drawer closes it.
  const closeDrawer = useCallback(() => {
    if (phone) setLayoutState((l) => (l.sidebarCollapsed ? l : { ...l, sidebarCollapsed: true }));
  }, [phone]);

  return { layout, zen, toggleSidebar, resizeSidebar, toggleAside, toggleZen, closeDrawer };
}
