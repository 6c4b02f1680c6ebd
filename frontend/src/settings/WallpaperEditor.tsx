// The "Background position" editor: the media with a frame of the window's shape that the
// person drags (or moves with the arrow keys), a zoom slider (the wheel zooms too) and, for a
// video, the start and end of the looped segment. Nothing is stored until Apply.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { wallpaperActions } from '../app/Wallpaper';
import { clipSeek, defaultFocus, frameRect, zoomRange, type WallpaperFocus, type WallpaperRecord } from '../prefs/wallpaper';
import { useSettingsModel } from './kit';

type Clip = { start: number; end: number };

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const seconds = (v: number) => Math.round(v * 10) / 10;

export function WallpaperEditor({ record, url, onClose }: { record: WallpaperRecord; url: string; onClose: () => void }) {
  const { t } = useSettingsModel();
  const [focus, setFocus] = useState<WallpaperFocus>(record.focus ?? defaultFocus);
  const [clip, setClip] = useState<Clip | null>(record.clip ?? null);
  const [duration, setDuration] = useState(0);
  const [media, setMedia] = useState({ width: record.width ?? 16, height: record.height ?? 9 });
  const [view, setView] = useState({ width: window.innerWidth, height: window.innerHeight });
  const stage = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; y: number; focus: WallpaperFocus } | null>(null);
  const rect = frameRect(media, view, focus);
  const isVideo = record.kind === 'video';
  const segment = clip ?? { start: 0, end: duration };

  useEffect(() => {
    const resize = () => setView({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, []);

  // The wheel zooms the frame; a passive React handler could not keep the page from scrolling.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      setFocus((f) => ({ ...f, zoom: Math.min(zoomRange.max, Math.max(zoomRange.min, Math.round((f.zoom - e.deltaY * 0.002) * 100) / 100)) }));
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);

  // Moving the frame by a share of the stage: the focus runs over the room the frame has left.
  const moveBy = (from: WallpaperFocus, dx: number, dy: number) => ({
    ...from,
    cx: rect.width < 1 ? clamp01(from.cx + dx / (1 - rect.width)) : from.cx,
    cy: rect.height < 1 ? clamp01(from.cy + dy / (1 - rect.height)) : from.cy,
  });

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    e.currentTarget.focus();
    drag.current = { x: e.clientX, y: e.clientY, focus };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    const box = stage.current?.getBoundingClientRect();
    if (!d || !box?.width || !box.height) return;
    setFocus(moveBy(d.focus, (e.clientX - d.x) / box.width, (e.clientY - d.y) / box.height));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 0.01 : 0.05;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    setFocus((f) => ({ ...f, cx: clamp01(f.cx + m[0]), cy: clamp01(f.cy + m[1]) }));
  };

  const setStart = (v: number) => setClip({ start: Math.min(v, segment.end - 0.1), end: segment.end });
  const setEnd = (v: number) => setClip({ start: segment.start, end: Math.max(v, segment.start + 0.1) });
  const apply = () => {
    // The whole video is no segment: leave the clip out.
    const whole = !clip || (clip.start <= 0 && duration > 0 && clip.end >= duration - 0.05);
    wallpaperActions.adjust(focus, isVideo && !whole ? clip : null);
    onClose();
  };
  const pct = (v: number) => `${+(v * 100).toFixed(2)}%`;

  return (
    <section className="wallpaper-editor" aria-label={t('settings.wallpaper.editor.title')} data-testid="wallpaper-editor">
      <h4 className="wallpaper-editor__title">{t('settings.wallpaper.editor.title')}</h4>
      <div className="wallpaper-editor__stage" ref={stage} style={{ aspectRatio: `${media.width} / ${media.height}`, width: `min(100%, ${Math.round((280 * media.width) / media.height)}px)` }}>
        {isVideo ? (
          <video
            src={url}
            muted
            loop
            autoPlay
            playsInline
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (Number.isFinite(v.duration)) setDuration(v.duration);
              if (v.videoWidth && v.videoHeight) setMedia({ width: v.videoWidth, height: v.videoHeight });
            }}
            onTimeUpdate={(e) => {
              const to = clipSeek(e.currentTarget.currentTime, clip ?? undefined);
              if (to !== null) e.currentTarget.currentTime = to;
            }}
          />
        ) : (
          <img src={url} alt="" onLoad={(e) => setMedia({ width: e.currentTarget.naturalWidth || media.width, height: e.currentTarget.naturalHeight || media.height })} />
        )}
        <div
          className="wallpaper-editor__frame"
          role="slider"
          tabIndex={0}
          aria-label={t('settings.wallpaper.editor.frame')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(focus.cx * 100)}
          aria-valuetext={t('settings.wallpaper.editor.frameValue', { x: Math.round(focus.cx * 100), y: Math.round(focus.cy * 100) })}
          data-testid="wallpaper-frame"
          style={{ left: pct(rect.left), top: pct(rect.top), width: pct(rect.width), height: pct(rect.height) }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={() => (drag.current = null)}
          onPointerCancel={() => (drag.current = null)}
          onKeyDown={onKeyDown}
        />
      </div>
      <label className="settings-inline">
        <span>{t('settings.wallpaper.editor.zoom')}</span>
        <input
          type="range"
          min={zoomRange.min}
          max={zoomRange.max}
          step={0.05}
          value={focus.zoom}
          aria-valuetext={`${focus.zoom.toFixed(2)}×`}
          onChange={(e) => setFocus({ ...focus, zoom: Number(e.target.value) })}
        />
        <span aria-hidden="true">{focus.zoom.toFixed(2)}×</span>
      </label>
      {isVideo && duration > 0 ? (
        <div className="settings-inline">
          <ClipSlider label={t('settings.wallpaper.editor.clipStart')} duration={duration} at={segment.start} onChange={setStart} />
          <ClipSlider label={t('settings.wallpaper.editor.clipEnd')} duration={duration} at={segment.end} onChange={setEnd} />
          <span className="settings-row__desc" aria-hidden="true">
            {seconds(segment.start)}–{seconds(segment.end)} s
          </span>
        </div>
      ) : null}
      <p className="settings-row__desc">{t(isVideo ? 'settings.wallpaper.editor.hintVideo' : 'settings.wallpaper.editor.hint')}</p>
      <div className="settings-inline">
        <button
          type="button"
          className="button"
          onClick={() => {
            setFocus(defaultFocus);
            setClip(null);
          }}
        >
          {t('settings.wallpaper.editor.reset')}
        </button>
        <button type="button" className="button button--primary" onClick={apply}>
          {t('settings.wallpaper.editor.apply')}
        </button>
      </div>
    </section>
  );
}

// One end of a video's looped segment, in seconds of the video.
function ClipSlider({ label, duration, at, onChange }: { label: string; duration: number; at: number; onChange: (value: number) => void }) {
  const { t } = useSettingsModel();
  return (
    <label className="settings-inline">
      <span>{label}</span>
      <input
        type="range"
        min={0}
        max={seconds(duration)}
        step={0.1}
        value={seconds(at)}
        aria-valuetext={t('settings.wallpaper.editor.seconds', { s: seconds(at) })}
        onChange={(e) => onChange(Number(e.target.value))}
      />
    </label>
  );
}
