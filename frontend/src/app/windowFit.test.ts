import { describe, expect, it } from 'vitest';
import { createWindowFitter, type WindowOps } from './windowFit';

// A window as the shell reports it: physical pixels, a scale factor and one monitor whose
// work area may be smaller than the screen (a panel on the left, say).
interface FakeWindow {
  width: number; // logical inner width
  height: number;
  x: number;
  y: number;
  frame: number; // logical decoration width added to the outer size
  scale: number;
  maximized: boolean;
  fullscreen: boolean;
  unmaximizedWidth: number;
  area: { x: number; y: number; width: number; height: number } | null;
  lag: boolean; // the window system applies a new size only later
  outerLag: boolean; // the inner size takes a new size at once, the outer one only later
}

function fakeWindow(over: Partial<FakeWindow> = {}) {
  const w: FakeWindow = { width: 900, height: 700, x: 100, y: 50, frame: 0, scale: 1, maximized: false, fullscreen: false, unmaximizedWidth: 900, area: { x: 0, y: 0, width: 1600, height: 1000 }, lag: false, outerLag: false, ...over };
  let outerWidth: number | null = null;
  const calls: string[] = [];
  const ops: WindowOps = {
    isFullscreen: async () => w.fullscreen,
    isMaximized: async () => w.maximized,
    innerSize: async () => ({ width: w.width * w.scale, height: w.height * w.scale }),
    scaleFactor: async () => w.scale,
    currentMonitor: async () =>
      w.area
        ? { scaleFactor: w.scale, workArea: { position: { x: w.area.x * w.scale, y: w.area.y * w.scale }, size: { width: w.area.width * w.scale, height: w.area.height * w.scale } } }
        : null,
    unmaximize: async () => {
      calls.push('unmaximize');
      w.maximized = false;
      w.width = w.unmaximizedWidth;
    },
    setSize: async (s) => {
      calls.push(`size ${s.width}x${s.height}`);
      if (w.lag) return;
      if (w.outerLag) outerWidth = w.width;
      w.width = s.width;
      w.height = s.height;
    },
    outerPosition: async () => ({ x: w.x * w.scale, y: w.y * w.scale }),
    outerSize: async () => ({ width: ((outerWidth ?? w.width) + w.frame) * w.scale, height: w.height * w.scale }),
    setPosition: async (p) => {
      calls.push(`move ${p.x},${p.y}`);
      w.x = p.x;
      w.y = p.y;
    },
  };
  return { w, ops, calls };
}

describe('widening the window', () => {
  it.each([
    // name, window, required width, answer, calls
    ['grows to the required width plus the margin, rounded up', {}, 1027.2, 1044, ['size 1044x700']],
    ['leaves a window that is already wide enough', { width: 1200 }, 1000, null, []],
    ['counts half a pixel short as wide enough', { width: 1043.6 }, 1027.2, null, []],
    ['stops at the work area of the monitor', { area: { x: 0, y: 0, width: 1000, height: 1000 } }, 1400, 1000, ['size 1000x700', 'move 0,50']],
    ['does nothing when the work area is not wider than the window', { width: 1000, area: { x: 0, y: 0, width: 1000, height: 1000 } }, 1400, null, []],
    ['never touches a full-screen window', { fullscreen: true }, 1400, null, []],
    ['un-maximises, and stops when the restored window suffices', { maximized: true, width: 1000, unmaximizedWidth: 1300 }, 1200, null, ['unmaximize']],
    ['un-maximises, then widens the restored window', { maximized: true, width: 1000, unmaximizedWidth: 800 }, 1200, 1216, ['unmaximize', 'size 1216x700']],
    ['moves a window that now sticks out on the right back inside', { x: 700 }, 1184, 1200, ['size 1200x700', 'move 400,50']],
    ['keeps the left edge of the work area when the frame makes it too wide', { x: 300, frame: 40, area: { x: 64, y: 0, width: 1200, height: 1000 } }, 1184, 1200, ['size 1200x700', 'move 64,50']],
    ['moves it back inside even before the window system applied the new size', { x: 700, lag: true }, 1184, 1200, ['size 1200x700', 'move 400,50']],
    ['moves it back inside when the outer size lags behind the inner one', { x: 1000, outerLag: true }, 1028, 1044, ['size 1044x700', 'move 556,50']],
    ['works in logical pixels on a scaled screen', { scale: 2, width: 900 }, 984, 1000, ['size 1000x700']],
  ] as const)('%s', async (_name, over, required, answer, calls) => {
    const f = fakeWindow(over as Partial<FakeWindow>);
    const fitter = createWindowFitter(f.ops, () => 0, () => {});
    expect(await fitter.ensureInnerWidth(required)).toBe(answer);
    expect(f.calls).toEqual(calls);
  });

  it('keeps a maximised window maximised when un-maximising is not allowed', async () => {
    const f = fakeWindow({ maximized: true, width: 1000 });
    const fitter = createWindowFitter(f.ops, () => 0, () => {});
    expect(await fitter.ensureInnerWidth(1200, { allowUnmaximize: false })).toBe(1216);
    expect(f.calls).toEqual(['size 1216x700']);
  });

  it('logs a failure and answers nothing', async () => {
    const f = fakeWindow();
    f.ops.setSize = async () => {
      throw new Error('gone');
    };
    const logged: unknown[] = [];
    const fitter = createWindowFitter(f.ops, () => 0, (...a: unknown[]) => logged.push(a[0]));
    expect(await fitter.ensureInnerWidth(1200)).toBeNull();
    expect(logged).toEqual(['[windowFit] ensureInnerWidth failed']);
  });

  it('lets a request the running widening covers share its answer, and runs a larger one after it', async () => {
    const f = fakeWindow();
    const fitter = createWindowFitter(f.ops, () => 0, () => {});
    const [a, b, c] = await Promise.all([fitter.ensureInnerWidth(1200), fitter.ensureInnerWidth(1100), fitter.ensureInnerWidth(1300)]);
    expect([a, b, c]).toEqual([1216, 1216, 1316]);
    expect(f.calls).toEqual(['size 1216x700', 'size 1316x700']);
  });

  it('marks its own resize so the page leaves the layout alone for half a second', async () => {
    let now = 1000;
    const f = fakeWindow();
    const fitter = createWindowFitter(f.ops, () => now, () => {});
    expect(fitter.selfResizing()).toBe(false);
    await fitter.ensureInnerWidth(1200);
    expect(fitter.selfResizing()).toBe(true);
    now += 499;
    expect(fitter.selfResizing()).toBe(true);
    now += 1;
    expect(fitter.selfResizing()).toBe(false);
  });
});
