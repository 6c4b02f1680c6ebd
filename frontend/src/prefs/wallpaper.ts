// The workbench's background picture or video: the small record in local storage
// ("pelmor-gui.wallpaper") and the file itself in IndexedDB (too large for local storage).
// A chosen image is scaled and re-encoded so that the stored file stays small.
import { deleteWallpaperFile, getWallpaperFile, putWallpaperFile } from './blobs';
import { readPref, writePref } from './table';

export interface WallpaperFocus {
  cx: number;
  cy: number;
  zoom: number;
}

export interface WallpaperRecord {
  kind: 'image' | 'video';
  mime: string;
  name: string;
  createdAt: number;
  width?: number;
  height?: number;
  focus?: WallpaperFocus;
  clip?: { start: number; end: number };
}

export type WallpaperError =
  | 'unsupported_video'
  | 'video_too_large'
  | 'too_large'
  | 'not_image'
  | 'decode_failed'
  | 'still_too_large'
  | 'compress_failed'
  | 'store_failed';

export class WallpaperFailure extends Error {
  constructor(readonly code: WallpaperError) {
    super(code);
    this.name = 'WallpaperFailure';
  }
}

const MiB = 1024 * 1024;
export const limits = { video: 200 * MiB, image: 40 * MiB, longSide: 1920, targetBytes: 1_600_000 };

export function readWallpaperRecord(value: unknown = readPref('pelmor-gui.wallpaper')): WallpaperRecord | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if ((v.kind !== 'image' && v.kind !== 'video') || typeof v.mime !== 'string') return null;
  const record: WallpaperRecord = { kind: v.kind, mime: v.mime, name: typeof v.name === 'string' ? v.name : '', createdAt: Number(v.createdAt) || 0 };
  if (typeof v.width === 'number' && typeof v.height === 'number') {
    record.width = v.width;
    record.height = v.height;
  }
  const f = v.focus as Partial<WallpaperFocus> | undefined;
  if (f && typeof f.cx === 'number' && typeof f.cy === 'number' && typeof f.zoom === 'number') record.focus = withFocus(record, f as WallpaperFocus).focus;
  const c = v.clip as { start?: unknown; end?: unknown } | undefined;
  if (c && typeof c.start === 'number' && typeof c.end === 'number') return withClip(record, { start: c.start, end: c.end });
  return record;
}

export const defaultFocus: WallpaperFocus = { cx: 0.5, cy: 0.5, zoom: 1 };
export const zoomRange = { min: 1, max: 4 };

const clamp = (v: number, lo: number, hi: number, fallback: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback);

// The focus is left out when it is the default centre at zoom 1. Values are rounded to a
// thousandth so that a drag back to the middle really is the middle again.
export function withFocus(record: WallpaperRecord, focus: WallpaperFocus): WallpaperRecord {
  const next = { ...record };
  const round = (v: number) => Math.round(v * 1000) / 1000;
  const f = {
    cx: round(clamp(focus.cx, 0, 1, 0.5)),
    cy: round(clamp(focus.cy, 0, 1, 0.5)),
    zoom: round(clamp(focus.zoom, zoomRange.min, zoomRange.max, 1)),
  };
  if (f.cx === 0.5 && f.cy === 0.5 && f.zoom === 1) delete next.focus;
  else next.focus = f;
  return next;
}

// The looped segment of a video, in seconds. Only videos have one; a segment that starts
// before 0 starts at 0, and one that does not end after it starts is no segment at all.
export function withClip(record: WallpaperRecord, clip: { start: number; end: number } | null): WallpaperRecord {
  const next = { ...record };
  delete next.clip;
  if (!clip || record.kind !== 'video' || !Number.isFinite(clip.start) || !Number.isFinite(clip.end)) return next;
  const start = Math.max(0, Math.round(clip.start * 100) / 100);
  const end = Math.round(clip.end * 100) / 100;
  if (end > start) next.clip = { start, end };
  return next;
}

// How the layer draws the media so that the frame chosen in the editor is what shows: the
// media covers the window, the focus point stays where it is on the screen, and the zoom
// grows the picture around that point.
export function layerStyle(focus: WallpaperFocus | undefined): { objectPosition: string; transformOrigin: string; transform?: string } {
  const f = focus ?? defaultFocus;
  const at = `${+(f.cx * 100).toFixed(1)}% ${+(f.cy * 100).toFixed(1)}%`;
  return { objectPosition: at, transformOrigin: at, transform: f.zoom !== 1 ? `scale(${f.zoom})` : undefined };
}

// The part of the media a view of viewW × viewH shows, as fractions of the media's size:
// the same geometry as layerStyle, used by the editor to draw its frame.
export function frameRect(media: { width: number; height: number }, view: { width: number; height: number }, focus: WallpaperFocus = defaultFocus) {
  const cover = Math.max(view.width / media.width, view.height / media.height) * Math.max(1, focus.zoom);
  const w = Math.min(1, view.width / (cover * media.width));
  const h = Math.min(1, view.height / (cover * media.height));
  return { left: focus.cx * (1 - w), top: focus.cy * (1 - h), width: w, height: h };
}

// Where a playing video must jump to stay inside its segment, or null to let it play.
export function clipSeek(time: number, clip: { start: number; end: number } | undefined): number | null {
  if (!clip) return null;
  return time >= clip.end || time < clip.start - 0.25 ? clip.start : null;
}

// What a chosen file is, by its type and name, and whether its size is allowed.
export type FileKind = { kind: 'video' } | { kind: 'gif' } | { kind: 'image' } | { error: WallpaperError };

export function classifyFile(type: string, name: string, size: number): FileKind {
  const t = type.toLowerCase();
  if (t.startsWith('video/')) {
    if (t !== 'video/mp4' && t !== 'video/webm') return { error: 'unsupported_video' };
    return size > limits.video ? { error: 'video_too_large' } : { kind: 'video' };
  }
  if (t === 'image/gif') return size > limits.image ? { error: 'too_large' } : { kind: 'gif' };
  const byName = /\.(jpe?g|png|webp)$/i.test(name);
  if (!t.startsWith('image/') && !byName) return { error: 'not_image' };
  return size > limits.image ? { error: 'too_large' } : { kind: 'image' };
}

// The size an image is drawn at: the longer side at most 1920 px, the ratio kept.
export function scaledSize(width: number, height: number, longSide = limits.longSide): { width: number; height: number } {
  const long = Math.max(width, height);
  if (long <= longSide) return { width, height };
  const f = longSide / long;
  return { width: Math.max(1, Math.round(width * f)), height: Math.max(1, Math.round(height * f)) };
}

// JPEG at quality 0.85, lowered by 0.1 while the result is too large and the quality is above
// 0.45. Answers the blob or the reason it could not be made small enough.
export async function encodeWithin(encode: (quality: number) => Promise<Blob | null>, target = limits.targetBytes): Promise<Blob> {
  let quality = 0.85;
  for (;;) {
    const blob = await encode(quality).catch(() => null);
    if (!blob) throw new WallpaperFailure('compress_failed');
    if (blob.size <= target) return blob;
    if (quality <= 0.45 + 1e-9) throw new WallpaperFailure('still_too_large');
    quality = Math.round((quality - 0.1) * 100) / 100;
  }
}

async function videoSize(file: Blob): Promise<{ width?: number; height?: number }> {
  const url = URL.createObjectURL(file);
  try {
    return await new Promise((resolve) => {
      const video = document.createElement('video');
      const timer = setTimeout(() => resolve({}), 8000);
      video.preload = 'metadata';
      video.muted = true;
      video.onloadedmetadata = () => {
        clearTimeout(timer);
        resolve(video.videoWidth && video.videoHeight ? { width: video.videoWidth, height: video.videoHeight } : {});
      };
      video.onerror = () => {
        clearTimeout(timer);
        resolve({});
      };
      video.src = url;
    });
  } finally {
    URL.revokeObjectURL(url);
  }
}

async function decode(file: Blob): Promise<ImageBitmap> {
  try {
    return await createImageBitmap(file);
  } catch {
    throw new WallpaperFailure('decode_failed');
  }
}

// Turns a chosen file into what is stored: the file (re-encoded for still images) and its record.
export async function prepareWallpaper(file: File, now = Date.now()): Promise<{ blob: Blob; record: WallpaperRecord }> {
  const what = classifyFile(file.type, file.name, file.size);
  if ('error' in what) throw new WallpaperFailure(what.error);
  if (what.kind === 'video') {
    const size = await videoSize(file);
    return { blob: file, record: { kind: 'video', mime: file.type, name: file.name, createdAt: now, ...size } };
  }
  if (what.kind === 'gif') {
    const bitmap = await decode(file).catch(() => null);
    const size = bitmap ? { width: bitmap.width, height: bitmap.height } : {};
    bitmap?.close();
    return { blob: file, record: { kind: 'image', mime: 'image/gif', name: file.name, createdAt: now, ...size } };
  }
  const bitmap = await decode(file);
  const size = scaledSize(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) {
    bitmap.close();
    throw new WallpaperFailure('compress_failed');
  }
  ctx.drawImage(bitmap, 0, 0, size.width, size.height);
  bitmap.close();
  const blob = await encodeWithin((q) => new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', q)));
  return { blob, record: { kind: 'image', mime: 'image/jpeg', name: file.name, createdAt: now, ...size } };
}

// The record first, then the file: a file without a record is cleared at the next load.
export async function storeWallpaper(blob: Blob, record: WallpaperRecord): Promise<void> {
  writePref('pelmor-gui.wallpaper', record);
  try {
    await putWallpaperFile(blob);
  } catch {
    writePref('pelmor-gui.wallpaper', null);
    throw new WallpaperFailure('store_failed');
  }
}

export async function clearWallpaper(): Promise<void> {
  writePref('pelmor-gui.wallpaper', null);
  await deleteWallpaperFile().catch(() => undefined);
}

// At load: the record and the file must both be there; either one alone is removed.
export async function loadWallpaper(): Promise<{ record: WallpaperRecord; file: Blob } | null> {
  const record = readWallpaperRecord();
  const file = await getWallpaperFile().catch(() => undefined);
  if (record && file) return { record, file };
  if (record) writePref('pelmor-gui.wallpaper', null);
  if (file) await deleteWallpaperFile().catch(() => undefined);
  return null;
}
