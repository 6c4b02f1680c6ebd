// The wallpaper as the page shows it: one store the frame's layer and the settings row share
// (the record, an object URL for the stored file, the scrim), and the layer itself.
import { useSyncExternalStore, type SyntheticEvent } from 'react';
import { readPref, writePref } from '../prefs/table';
import { applyScrim } from '../prefs/theme';
import {
  clearWallpaper,
  clipSeek,
  layerStyle,
  loadWallpaper,
  prepareWallpaper,
  storeWallpaper,
  withClip,
  withFocus,
  type WallpaperFocus,
  type WallpaperRecord,
} from '../prefs/wallpaper';

interface WallpaperState {
  record: WallpaperRecord | null;
  url: string | null;
  scrim: number;
  busy: boolean;
}

let state: WallpaperState = { record: null, url: null, scrim: readPref<number>('pelmor-gui.wallpaper-scrim'), busy: false };
const listeners = new Set<() => void>();
let loaded = false;

function set(next: Partial<WallpaperState>) {
  if (next.url !== undefined && state.url && state.url !== next.url) URL.revokeObjectURL(state.url);
  state = { ...state, ...next };
  const root = document.documentElement;
  if (state.record && state.url) root.setAttribute('data-wallpaper', '1');
  else root.removeAttribute('data-wallpaper');
  listeners.forEach((l) => l());
}

function load() {
  if (loaded || typeof indexedDB === 'undefined') return;
  loaded = true;
  void loadWallpaper().then(
    (found) => set(found ? { record: found.record, url: URL.createObjectURL(found.file) } : { record: null, url: null }),
    () => set({ record: null, url: null }),
  );
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  load();
  return () => listeners.delete(listener);
}

export const wallpaperActions = {
  // Prepares and stores a chosen file; rejects with a WallpaperFailure whose code says why.
  async choose(file: File): Promise<void> {
    set({ busy: true });
    try {
      const { blob, record } = await prepareWallpaper(file);
      await storeWallpaper(blob, record);
      set({ record, url: URL.createObjectURL(blob) });
    } finally {
      set({ busy: false });
    }
  },
  async clear(): Promise<void> {
    await clearWallpaper();
    set({ record: null, url: null });
  },
  setScrim(value: number) {
    writePref('pelmor-gui.wallpaper-scrim', value);
    const stored = readPref<number>('pelmor-gui.wallpaper-scrim');
    applyScrim(document.documentElement, stored);
    set({ scrim: stored });
  },
  setFocus(focus: WallpaperFocus) {
    if (!state.record) return;
    const record = withFocus(state.record, focus);
    writePref('pelmor-gui.wallpaper', record);
    set({ record });
  },
  // The editor's Apply: the framing and, for a video, the looped segment (null: the whole video).
  adjust(focus: WallpaperFocus, clip: { start: number; end: number } | null) {
    if (!state.record) return;
    const record = withClip(withFocus(state.record, focus), clip);
    writePref('pelmor-gui.wallpaper', record);
    set({ record });
  },
  // A record made before the size was known (a video whose metadata came late) learns it
  // from the layer once the media has loaded.
  setMediaSize(width: number, height: number) {
    const r = state.record;
    if (!r || !width || !height || (r.width === width && r.height === height)) return;
    const record = { ...r, width, height };
    writePref('pelmor-gui.wallpaper', record);
    set({ record });
  },
};

export function useWallpaper(): WallpaperState {
  return useSyncExternalStore(subscribe, () => state);
}

// Behind the whole frame; the surfaces above let it through as the scrim allows.
export function WallpaperLayer() {
  const { record, url } = useWallpaper();
  if (!record || !url) return null;
  const style = layerStyle(record.focus);
  const clip = record.clip;
  const keepInClip = (e: SyntheticEvent<HTMLVideoElement>) => {
    const to = clipSeek(e.currentTarget.currentTime, clip);
    if (to !== null) e.currentTarget.currentTime = to;
  };
  return (
    <div className="wallpaper-layer" aria-hidden="true" data-testid="wallpaper-layer" data-kind={record.kind}>
      {record.kind === 'video' ? (
        <video
          src={url}
          style={style}
          autoPlay
          muted
          loop
          playsInline
          data-clip={clip ? `${clip.start}-${clip.end}` : undefined}
          onLoadedMetadata={(e) => {
            wallpaperActions.setMediaSize(e.currentTarget.videoWidth, e.currentTarget.videoHeight);
            keepInClip(e);
          }}
          onTimeUpdate={keepInClip}
        />
      ) : (
        <img src={url} alt="" style={style} onLoad={(e) => wallpaperActions.setMediaSize(e.currentTarget.naturalWidth, e.currentTarget.naturalHeight)} />
      )}
      <div className="wallpaper-layer__scrim" />
    </div>
  );
}
