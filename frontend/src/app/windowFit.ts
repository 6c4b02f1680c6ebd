// Widening the desktop window so that an opened pane fits: the window grows to the width the
// layout needs, never beyond the monitor's work area, and is moved back inside that area when
// the growth pushed it out. Answers come in physical pixels, requests go in logical ones.
import { shellOperation } from '../ipc';

export interface Size {
  width: number;
  height: number;
}
export interface Point {
  x: number;
  y: number;
}
export interface MonitorInfo {
  scaleFactor?: number;
  workArea?: { position: Point; size: Size };
}

// The shell's window operations the widening needs; `shellWindowOps` is the real one.
export interface WindowOps {
  isFullscreen(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  innerSize(): Promise<Size>;
  scaleFactor(): Promise<number>;
  currentMonitor(): Promise<MonitorInfo | null>;
  unmaximize(): Promise<void>;
  setSize(logical: Size): Promise<void>;
  outerPosition(): Promise<Point>;
  outerSize(): Promise<Size>;
  setPosition(logical: Point): Promise<void>;
}

async function op<T>(key: string, args: object = {}): Promise<T> {
  return (await shellOperation<T>(key, args)) as T;
}

export const shellWindowOps: WindowOps = {
  isFullscreen: () => op<boolean>('plugin:window|is_fullscreen'),
  isMaximized: () => op<boolean>('plugin:window|is_maximized'),
  innerSize: () => op<Size>('plugin:window|inner_size'),
  scaleFactor: () => op<number>('plugin:window|scale_factor'),
  currentMonitor: () => op<MonitorInfo | null>('plugin:window|current_monitor'),
  unmaximize: () => op<void>('plugin:window|unmaximize'),
  setSize: (s) => op<void>('plugin:window|set_size', { width: s.width, height: s.height }),
  outerPosition: () => op<Point>('plugin:window|outer_position'),
  outerSize: () => op<Size>('plugin:window|outer_size'),
  setPosition: (p) => op<void>('plugin:window|set_position', { x: p.x, y: p.y }),
};

// The page's own resizes are not the person's: for this long after one, the page's resize
// handling leaves the layout alone.
export const selfResizeMs = 500;

export interface WindowFitter {
  // Grows the window's inner width to `required` logical pixels (plus a small margin);
  // answers the new logical width, or null when nothing was changed or it failed.
  ensureInnerWidth(required: number, options?: { allowUnmaximize?: boolean }): Promise<number | null>;
  // True within the quiet time after the page resized the window itself.
  selfResizing(): boolean;
}

export function createWindowFitter(ops: WindowOps, clock: () => number = () => Date.now(), log = console.warn): WindowFitter {
  let quietUntil = 0;
  let running: { target: number; done: Promise<number | null> } | null = null;

  const quiet = () => (quietUntil = clock() + selfResizeMs);

  async function fit(target: number, allowUnmaximize: boolean): Promise<number | null> {
    try {
      if (await ops.isFullscreen()) return null;
      let maximized = await ops.isMaximized();
      let inner = await ops.innerSize();
      const scale = await ops.scaleFactor();
      if (!(scale > 0)) return null;
      let width = inner.width / scale;
      if (width + 0.5 >= target) return null;
      const monitor = await ops.currentMonitor().catch(() => null);
      const monitorScale = monitor?.scaleFactor && monitor.scaleFactor > 0 ? monitor.scaleFactor : scale;
      const area = monitor?.workArea
        ? {
            x: monitor.workArea.position.x / monitorScale,
            y: monitor.workArea.position.y / monitorScale,
            width: monitor.workArea.size.width / monitorScale,
            height: monitor.workArea.size.height / monitorScale,
          }
        : null;
      if (area && area.width > 0) target = Math.min(target, area.width);
      if (target <= width) return null;
      if (maximized && allowUnmaximize) {
        await ops.unmaximize();
        maximized = false;
        inner = await ops.innerSize();
        width = inner.width / scale;
        if (width + 0.5 >= target) return null;
      }
      // The frame around the page, read while the size is settled: after the resize request
      // the outer and inner sizes can each be old or new, and read apart they can make the
      // frame look negative and leave the window sticking out.
      const outerBefore = area ? await ops.outerSize().catch(() => null) : null;
      quiet();
      await ops.setSize({ width: target, height: inner.height / scale });
      if (area && outerBefore) {
        try {
          const at = await ops.outerPosition();
          const x = at.x / scale;
          const y = at.y / scale;
          const w = target + Math.max(0, outerBefore.width - inner.width) / scale;
          const h = inner.height / scale + Math.max(0, outerBefore.height - inner.height) / scale;
          // Right and bottom first, so that the left and top edges win when it is too big.
          let nx = Math.min(x, area.x + area.width - w);
          let ny = Math.min(y, area.y + area.height - h);
          nx = Math.max(nx, area.x);
          ny = Math.max(ny, area.y);
          if (Math.abs(nx - x) > 0.5 || Math.abs(ny - y) > 0.5) await ops.setPosition({ x: nx, y: ny });
        } catch {
          // Staying where it is, partly outside, is better than failing the widening.
        }
      }
      quiet();
      return target;
    } catch (error) {
      log('[windowFit] ensureInnerWidth failed', error);
      return null;
    }
  }

  return {
    selfResizing: () => clock() < quietUntil,
    async ensureInnerWidth(required, options = {}) {
      const target = Math.ceil(required + 16);
      const allow = options.allowUnmaximize !== false;
      // One widening at a time: a request the running one covers takes its answer; a
      // larger one runs after it.
      while (running) {
        const current = running;
        if (current.target >= target) return current.done;
        await current.done;
        if (running === current) running = null;
      }
      const done = fit(target, allow);
      const mine = { target, done };
      running = mine;
      try {
        return await done;
      } finally {
        if (running === mine) running = null;
      }
    },
  };
}

let shared: WindowFitter | null = null;
export function windowFitter(): WindowFitter {
  return (shared ??= createWindowFitter(shellWindowOps));
}
