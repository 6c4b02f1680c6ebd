// Desktop notifications of the page: shown only when the browser allows them, outside the
// quiet hours, for sessions that are not muted, and while the page is not in front (unless a
// request that waits for the person forces it). A click brings the window forward through the
// shell and opens the session.
import { isDesktopHost, isMirrorClient } from '../client/host';
import { shellOperation } from '../ipc';
import { readPref } from '../prefs/table';
import { quietHoursActive } from '../prefs/theme';

export interface NotifyCase {
  permission: NotificationPermission | 'unsupported';
  quiet: boolean;
  muted: boolean;
  focused: boolean;
  forced: boolean;
}

export function shouldNotify(c: NotifyCase): boolean {
  if (c.permission !== 'granted' || c.quiet || c.muted) return false;
  return c.forced || !c.focused;
}

export interface NotifyRequest {
  sessionId: string | null;
  title: string;
  body: string;
  tag: string;
  forced: boolean;
  muted: boolean;
  open: (sessionId: string) => void;
}

const permission = (): NotifyCase['permission'] => (typeof Notification === 'undefined' ? 'unsupported' : Notification.permission);

// Asked once, after the start-up gate lets the person in; a refusal is final until they
// change it in the settings.
export function askNotificationPermissionOnce(): void {
  if (permission() !== 'default') return;
  try {
    void Notification.requestPermission().catch(() => {});
  } catch {
    // Old engines take a callback and return nothing; no answer is needed here.
  }
}

// Brings the window that shows this page forward: un-minimised, shown and focused.
export async function focusThisWindow(): Promise<void> {
  if (isDesktopHost() && !isMirrorClient()) {
    for (const key of ['plugin:window|unminimize', 'plugin:window|show', 'plugin:window|set_focus'])
      await shellOperation(key).catch(() => undefined);
  }
  window.focus();
}

// A short 880 Hz tone: quick rise, exponential fall, the context closed after it.
export function playNotifySound(): void {
  const Context = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Context) return;
  try {
    const ctx = new Context();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = 880;
    const t0 = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.exponentialRampToValueAtTime(0.07, t0 + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.12);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + 0.14);
    osc.onended = () => void ctx.close().catch(() => {});
  } catch {
    // No audio output: the notification itself still shows.
  }
}

export function showNotification(r: NotifyRequest, now: Date = new Date()): Notification | null {
  // Without permission nothing else is read (an engine without notifications may have no
  // document either, as in a worker).
  const allowed = permission();
  if (allowed !== 'granted') return null;
  const ok = shouldNotify({
    permission: allowed,
    quiet: quietHoursActive(readPref('pelmor.notifyQuietHours'), now),
    muted: r.muted,
    focused: document.hasFocus(),
    forced: r.forced,
  });
  if (!ok) return null;
  try {
    const n = new Notification(r.title, { body: r.body, tag: r.tag });
    n.onclick = () => {
      n.close();
      void focusThisWindow().then(() => {
        if (r.sessionId) r.open(r.sessionId);
      });
    };
    if (readPref('pelmor.notifySound')) playNotifySound();
    return n;
  } catch {
    // Notifications are a courtesy; a refusal changes nothing.
    return null;
  }
}
