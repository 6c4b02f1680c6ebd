// The page's one application-update state: the shell's signed updater when the program says it
// is enabled, else the program's own release check, which can only point to the release page.
// Background checks at start and every six hours; foreground checks when the user asks.
// Kept free of React so its rules can be tested on their own; updater.tsx shares it.

export type UpdateStatus =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'up-to-date'; version?: string }
  | { state: 'available' | 'downloading' | 'ready' | 'installing'; version: string }
  | { state: 'manual-required'; version: string; releaseUrl: string; downloadUrl?: string | null; assetNames?: string[] }
  | { state: 'error'; message: string };

export interface ChannelInfo {
  channel: 'silent' | 'cdn_manual' | 'github_manual' | 'unknown';
  pluginEnabled: boolean;
  platformSupported: boolean;
  endpoint: string;
}

export interface UpdaterHost {
  desktop(): boolean;
  call<T>(name: string, args?: object): Promise<T>;
  log(text: string): void;
}

export const BACKGROUND_INTERVAL_MS = 21_600_000;
export const RELEASE_PAGE = 'https://github.com/Pelmor/pelmor-gui/releases';

const BUSY = new Set(['checking', 'available', 'downloading', 'installing', 'ready', 'manual-required']);

interface UpdateHandle {
  rid?: number;
  version?: string;
}

interface AppUpdateInfo {
  updateAvailable?: boolean;
  currentVersion?: string;
  latestVersion?: string;
  htmlUrl?: string;
  downloadUrl?: string | null;
  assetNames?: string[];
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function refusedUpdater(message: string): boolean {
  const m = message.toLowerCase();
  return (
    m.includes('plugin updater not found') ||
    m.includes('not initialized') ||
    m.includes('command updater') ||
    m.includes('not allowed') ||
    m.includes('plugin not found') ||
    m.includes('command "check" not found')
  );
}

export class AppUpdater {
  status: UpdateStatus = { state: 'idle' };
  channelInfo: ChannelInfo = { channel: 'unknown', pluginEnabled: false, platformSupported: false, endpoint: '' };
  private listeners = new Set<() => void>();
  private checking = false;
  private userAsked = false;
  private downloading = false;
  private installing = false;
  private generation = 0;
  private handle: UpdateHandle | null = null;
  private mounted = false;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private host: UpdaterHost) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(status: UpdateStatus) {
    if (!this.mounted) return;
    this.status = status;
    for (const l of this.listeners) l();
  }

  start() {
    this.mounted = true;
    const generation = ++this.generation;
    if (this.host.desktop())
      this.host
        .call<Partial<ChannelInfo>>('updater_status')
        .then((info) => {
          if (generation !== this.generation) return;
          const channel = info.channel === 'silent' || info.channel === 'cdn_manual' || info.channel === 'github_manual' ? info.channel : 'unknown';
          this.channelInfo = { channel, pluginEnabled: info.pluginEnabled === true, platformSupported: info.platformSupported === true, endpoint: info.endpoint ?? '' };
          for (const l of this.listeners) l();
        })
        .catch(() => {});
    void this.check(false);
    this.timer = setInterval(() => {
      if (generation === this.generation) void this.check(false);
    }, BACKGROUND_INTERVAL_MS);
  }

  stop() {
    this.mounted = false;
    this.generation++;
    clearInterval(this.timer);
    void this.releaseHandle();
  }

  private async releaseHandle() {
    const old = this.handle;
    this.handle = null;
    if (old?.rid !== undefined) await this.host.call('plugin:resources|close', { rid: old.rid }).catch(() => {});
  }

  private async flag(name: string): Promise<boolean> {
    if (!this.host.desktop()) return false;
    try {
      return (await this.host.call<boolean>(name)) === true;
    } catch {
      return false;
    }
  }

  async check(foreground: boolean): Promise<void> {
    if (!this.host.desktop()) {
      if (foreground) this.set({ state: 'error', message: 'Updates are only available in the desktop app' });
      return;
    }
    if (this.checking) {
      if (foreground) {
        this.userAsked = true;
        this.set({ state: 'checking' });
      }
      return;
    }
    if (this.downloading || this.installing || (!foreground && BUSY.has(this.status.state))) return;
    this.checking = true;
    this.userAsked = false;
    const generation = this.generation;
    if (foreground) this.set({ state: 'checking' });
    try {
      const plugin = await this.flag('is_updater_plugin_enabled');
      if (generation !== this.generation || !this.mounted) return;
      if (!plugin) return await this.releaseCheck(foreground);
      await this.releaseHandle();
      let found: UpdateHandle | null;
      try {
        found = await this.host.call<UpdateHandle | null>('plugin:updater|check', { headers: { 'Cache-Control': 'no-cache' } });
      } catch (error) {
        const message = messageOf(error);
        this.host.log(refusedUpdater(message) ? `updater unavailable, falling back to GitHub: ${message}` : `updater check failed, falling back to GitHub: ${message}`);
        return await this.releaseCheck(foreground);
      }
      if (generation !== this.generation) {
        if (found?.rid !== undefined) await this.host.call('plugin:resources|close', { rid: found.rid }).catch(() => {});
        return;
      }
      if (found) {
        const supported = await this.flag('is_auto_update_supported');
        if (generation !== this.generation) return;
        const version = found.version ?? '';
        if (supported) {
          this.handle = found;
          this.set({ state: 'available', version });
          void this.download();
        } else {
          if (found.rid !== undefined) await this.host.call('plugin:resources|close', { rid: found.rid }).catch(() => {});
          this.set({ state: 'manual-required', version, releaseUrl: RELEASE_PAGE });
        }
      } else if (foreground || this.userAsked) {
        this.set({ state: 'up-to-date' });
      }
    } finally {
      if (generation === this.generation) {
        this.checking = false;
        this.userAsked = false;
      }
    }
  }

  private async releaseCheck(foreground: boolean) {
    const shown = () => foreground || this.userAsked;
    try {
      const info = await this.host.call<AppUpdateInfo>('app_check_update');
      if (info.updateAvailable)
        this.set({
          state: 'manual-required',
          version: info.latestVersion ?? '',
          releaseUrl: info.htmlUrl || RELEASE_PAGE,
          downloadUrl: info.downloadUrl ?? null,
          assetNames: info.assetNames ?? [],
        });
      else if (shown()) this.set({ state: 'up-to-date', version: info.currentVersion });
    } catch (error) {
      if (shown()) this.set({ state: 'error', message: messageOf(error) });
    }
  }

  private async download() {
    if (this.downloading || !this.handle) return;
    this.downloading = true;
    const version = this.handle.version ?? '';
    this.set({ state: 'downloading', version });
    try {
      await this.host.call('plugin:updater|download', { rid: this.handle.rid });
      this.set({ state: 'ready', version });
    } catch (error) {
      this.set({ state: 'error', message: messageOf(error) });
    } finally {
      this.downloading = false;
    }
  }

  async installAndRelaunch(): Promise<void> {
    if (this.installing || !this.handle) return;
    if (this.status.state !== 'ready') {
      this.set({ state: 'error', message: 'Update is not ready to install yet' });
      return;
    }
    this.installing = true;
    const version = this.status.version;
    this.set({ state: 'installing', version });
    try {
      await this.host.call('plugin:updater|install', { rid: this.handle.rid });
      try {
        await this.host.call('prepare_for_app_update');
      } catch {
        this.host.log('prepare_for_app_update failed; continuing relaunch');
      }
      this.handle = null;
      await this.host.call('plugin:process|restart');
    } catch (error) {
      this.set({ state: 'error', message: messageOf(error) });
    } finally {
      this.installing = false;
    }
  }
}
