import { describe, expect, it } from 'vitest';
import { classifyFile, encodeWithin, readWallpaperRecord, scaledSize, WallpaperFailure, withFocus } from './wallpaper';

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
