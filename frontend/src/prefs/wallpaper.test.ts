import { describe, expect, it } from 'vitest';
import { classifyFile, clipSeek, encodeWithin, frameRect, layerStyle, readWallpaperRecord, scaledSize, WallpaperFailure, withClip, withFocus } from './wallpaper';

const MiB = 1024 * 1024;

describe('wallpaper files', () => {
  it.each([
    ['video/mp4', 'a.mp4', 10 * MiB, { kind: 'video' }],
    ['video/webm', 'a.webm', 200 * MiB, { kind: 'video' }],
    ['video/webm', 'a.webm', 200 * MiB + 1, { error: 'video_too_large' }],
    ['video/quicktime', 'a.mov', 1, { error: 'unsupported_video' }],
    ['image/gif', 'a.gif', 40 * MiB, { kind: 'gif' }],
    ['image/gif', 'a.gif', 40 * MiB + 1, { error: 'too_large' }],
    ['image/png', 'a.png', 5 * MiB, { kind: 'image' }],
    ['image/png', 'a.png', 40 * MiB + 1, { error: 'too_large' }],
    ['', 'photo.JPEG', 1, { kind: 'image' }],
    ['', 'photo.webp', 1, { kind: 'image' }],
    ['application/octet-stream', 'notes.txt', 1, { error: 'not_image' }],
    ['text/plain', 'notes.txt', 1, { error: 'not_image' }],
  ])('%s %s of %i bytes → %j', (type, name, size, kind) => {
    expect(classifyFile(type, name, size)).toEqual(kind);
  });

  it.each([
    [5000, 2000, 1920, 768],
    [2000, 5000, 768, 1920],
    [1920, 1080, 1920, 1080],
    [800, 600, 800, 600],
    [4000, 1, 1920, 1],
  ])('%ix%i is drawn at %ix%i', (w, h, sw, sh) => {
    expect(scaledSize(w, h)).toEqual({ width: sw, height: sh });
  });

  // Sizes the encoder gives per quality, and what is kept.
  it.each([
    ['small at once', { 0.85: 900_000 }, 0.85, null],
    ['small after two steps', { 0.85: 3_000_000, 0.75: 2_000_000, 0.65: 1_500_000 }, 0.65, null],
    ['never small enough', { 0.85: 9e6, 0.75: 9e6, 0.65: 9e6, 0.55: 9e6, 0.45: 9e6 }, null, 'still_too_large'],
    ['the encoder fails', {}, null, 'compress_failed'],
  ] as const)('%s', async (_name, sizes, kept, error) => {
    const asked: number[] = [];
    const encode = async (q: number) => {
      asked.push(q);
      const size = (sizes as Record<number, number>)[q];
      return size === undefined ? null : ({ size, quality: q } as unknown as Blob);
    };
    if (error) {
      await expect(encodeWithin(encode)).rejects.toEqual(new WallpaperFailure(error));
      if (error === 'still_too_large') expect(asked).toEqual([0.85, 0.75, 0.65, 0.55, 0.45]);
    } else expect(((await encodeWithin(encode)) as unknown as { quality: number }).quality).toBe(kept);
  });

  it('leaves the default focus out of the record and keeps any other', () => {
    const r = { kind: 'image' as const, mime: 'image/jpeg', name: 'a', createdAt: 1 };
    expect(withFocus(r, { cx: 0.5, cy: 0.5, zoom: 1 })).toEqual(r);
    expect(withFocus(r, { cx: 0.2, cy: 0.9, zoom: 1.5 }).focus).toEqual({ cx: 0.2, cy: 0.9, zoom: 1.5 });
  });

  it.each([
    [null, null],
    [{ kind: 'audio', mime: 'audio/mp3' }, null],
    [{ kind: 'image', mime: 'image/jpeg', name: 'x', createdAt: 5, width: 10, height: 4 }, { kind: 'image', mime: 'image/jpeg', name: 'x', createdAt: 5, width: 10, height: 4 }],
    [{ kind: 'video', mime: 'video/mp4', clip: { start: 1, end: 4 } }, { kind: 'video', mime: 'video/mp4', name: '', createdAt: 0, clip: { start: 1, end: 4 } }],
  ])('the stored record %j reads as %j', (stored, read) => {
    expect(readWallpaperRecord(stored)).toEqual(read);
  });
});

describe('wallpaper focus and clip', () => {
  const image = { kind: 'image' as const, mime: 'image/jpeg', name: 'a', createdAt: 1 };
  const video = { kind: 'video' as const, mime: 'video/mp4', name: 'v', createdAt: 1 };

  // The focus as given → as kept (undefined: left out of the record).
  it.each([
    ['the default centre', { cx: 0.5, cy: 0.5, zoom: 1 }, undefined],
    ['a point off centre', { cx: 0.2, cy: 0.9, zoom: 1 }, { cx: 0.2, cy: 0.9, zoom: 1 }],
    ['the centre zoomed in', { cx: 0.5, cy: 0.5, zoom: 2 }, { cx: 0.5, cy: 0.5, zoom: 2 }],
    ['a point outside the media', { cx: -0.3, cy: 1.7, zoom: 1.5 }, { cx: 0, cy: 1, zoom: 1.5 }],
    ['a zoom below 1 and outside numbers', { cx: NaN, cy: 0.5, zoom: 0.2 }, undefined],
    ['a zoom above 4', { cx: 0.25, cy: 0.5, zoom: 9 }, { cx: 0.25, cy: 0.5, zoom: 4 }],
    ['a drag that ends almost at the centre', { cx: 0.50004, cy: 0.49996, zoom: 1.00001 }, undefined],
  ])('%s', (_name, focus, kept) => {
    const r = withFocus({ ...image, focus: { cx: 0.1, cy: 0.1, zoom: 3 } }, focus);
    expect(r.focus).toEqual(kept);
    expect('focus' in r).toBe(kept !== undefined);
    // What is kept reads back the same from storage.
    expect(readWallpaperRecord(JSON.parse(JSON.stringify(r)))?.focus).toEqual(kept);
  });

  // The clip as given, for which kind → as kept.
  it.each([
    ['a segment of a video', video, { start: 2, end: 6.5 }, { start: 2, end: 6.5 }],
    ['a segment of an image', image, { start: 2, end: 6.5 }, undefined],
    ['a start before 0', video, { start: -3, end: 4 }, { start: 0, end: 4 }],
    ['an end before the start', video, { start: 5, end: 3 }, undefined],
    ['an empty segment', video, { start: 3, end: 3 }, undefined],
    ['no segment (the whole video)', video, null, undefined],
    ['numbers that are none', video, { start: NaN, end: 4 }, undefined],
  ] as const)('%s', (_name, kind, clip, kept) => {
    const r = withClip({ ...kind, clip: { start: 1, end: 2 } }, clip);
    expect(r.clip).toEqual(kept);
    expect('clip' in r).toBe(kept !== undefined);
    expect(readWallpaperRecord({ ...kind, clip })?.clip).toEqual(kept);
  });

  // How the layer draws the media: the focus point stays put and the zoom grows around it.
  it.each([
    [undefined, { objectPosition: '50% 50%', transformOrigin: '50% 50%', transform: undefined }],
    [{ cx: 0.2, cy: 0.75, zoom: 1 }, { objectPosition: '20% 75%', transformOrigin: '20% 75%', transform: undefined }],
    [{ cx: 0, cy: 1, zoom: 2.5 }, { objectPosition: '0% 100%', transformOrigin: '0% 100%', transform: 'scale(2.5)' }],
    [{ cx: 1 / 3, cy: 0.5, zoom: 1.5 }, { objectPosition: '33.3% 50%', transformOrigin: '33.3% 50%', transform: 'scale(1.5)' }],
  ])('focus %j is drawn with %j', (focus, style) => {
    expect(layerStyle(focus)).toEqual(style);
  });

  // The editor's frame: the part of a 2000×1000 picture a window shows.
  it.each([
    ['a 16:10 window at the centre', { width: 1280, height: 800 }, { cx: 0.5, cy: 0.5, zoom: 1 }, { left: 0.1, top: 0, width: 0.8, height: 1 }],
    ['the same at the left edge', { width: 1280, height: 800 }, { cx: 0, cy: 0.5, zoom: 1 }, { left: 0, top: 0, width: 0.8, height: 1 }],
    ['the same zoomed 2× at the right edge', { width: 1280, height: 800 }, { cx: 1, cy: 0, zoom: 2 }, { left: 0.6, top: 0, width: 0.4, height: 0.5 }],
    ['a window as wide as the picture', { width: 2000, height: 1000 }, { cx: 0.9, cy: 0.1, zoom: 1 }, { left: 0, top: 0, width: 1, height: 1 }],
  ])('%s', (_name, view, focus, rect) => {
    const r = frameRect({ width: 2000, height: 1000 }, view, focus);
    for (const k of ['left', 'top', 'width', 'height'] as const) expect(r[k]).toBeCloseTo(rect[k], 6);
  });

  it.each([
    [3, undefined, null],
    [3, { start: 2, end: 5 }, null],
    [5, { start: 2, end: 5 }, 2],
    [7.2, { start: 2, end: 5 }, 2],
    [0, { start: 2, end: 5 }, 2],
    [1.9, { start: 2, end: 5 }, null],
  ])('a video at %ss with the segment %j jumps to %s', (time, clip, to) => {
    expect(clipSeek(time, clip)).toBe(to);
  });
});
