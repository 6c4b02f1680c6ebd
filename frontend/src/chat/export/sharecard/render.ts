// Drawing share cards: the smart poster on a canvas, the full transcript from page markup (a
// separate chunk, through html-to-image) with a plain canvas drawing as its fallback, and the
// copy and save operations the dialog calls.
import { clipboardWriteImage, exportBytesSave } from '../../../generated/commands';
import { isDesktopHost } from '../../../client/host';
import { loadMarkdownRenderer } from '../../view/Markdown';
import { buildShareCardModel, buildSmartCard, monoStack, sansStack, skinOf, type CardMessage, type Layout, type ShareCardModel, type Skin, type SmartCard } from './cards';

export interface ShareCardInput {
  title: string;
  projectName?: string | null;
  projectPath?: string | null;
  sessionId?: string | null;
  messages: readonly CardMessage[];
  smart?: boolean;
  skinId?: string | null;
  logoDataUrl?: string | null;
  pixelRatio?: number;
  locale?: string;
  exportedAt?: string;
}

export interface ShareCardResult {
  blob: Blob;
  mode: 'smart' | 'full';
  skinId: string;
  styleLabel: string;
  layout?: Layout;
  bulletCount?: number;
  messageCount: number;
  byteLength: number;
}

const failure = (message: string, code?: string) => Object.assign(new Error(message), code ? { code } : {});

// ---- Canvas helpers ----

type Ctx = CanvasRenderingContext2D;

function roundRect(ctx: Ctx, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

// Lines of at most `width`: at word boundaries first, by characters for words that do not fit.
function wrap(ctx: Ctx, text: string, width: number): string[] {
  const out: string[] = [];
  for (const para of text.split('\n')) {
    let line = '';
    for (const word of para.split(/(\s+)/)) {
      const next = line + word;
      if (ctx.measureText(next).width <= width) {
        line = next;
        continue;
      }
      if (line.trim()) out.push(line.trimEnd());
      line = word.trimStart();
      while (ctx.measureText(line).width > width && line.length > 1) {
        let n = line.length;
        while (n > 1 && ctx.measureText(line.slice(0, n)).width > width) n--;
        out.push(line.slice(0, n));
        line = line.slice(n);
      }
    }
    out.push(line.trimEnd());
  }
  return out;
}

function canvasOf(width: number, height: number, ratio: number): { canvas: HTMLCanvasElement; ctx: Ctx } {
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const ctx = canvas.getContext('2d');
  if (!ctx) throw failure('canvas 2d context failed', 'rasterize');
  ctx.scale(ratio, ratio);
  return { canvas, ctx };
}

function toPng(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(failure('canvas toBlob failed', 'rasterize'))), 'image/png'));
}

function loadImage(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = src;
  });
}

async function drawLogo(ctx: Ctx, skin: Skin, logo: string | null, x: number, y: number, size: number) {
  const img = logo ? await loadImage(logo) : null;
  ctx.save();
  roundRect(ctx, x, y, size, size, skin.radiusSm);
  ctx.clip();
  if (img) ctx.drawImage(img, x, y, size, size);
  else {
    const g = ctx.createLinearGradient(x, y, x + size, y + size);
    g.addColorStop(0, skin.logo0);
    g.addColorStop(1, skin.logo1);
    ctx.fillStyle = g;
    ctx.fillRect(x, y, size, size);
    ctx.fillStyle = '#ffffff';
    ctx.font = `bold ${Math.round(size * 0.45)}px ${sansStack}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText('D', x + size / 2, y + size / 2 + 1);
  }
  ctx.restore();
}

function background(ctx: Ctx, skin: Skin, w: number, h: number) {
  const g = ctx.createLinearGradient(0, 0, 0, h);
  g.addColorStop(0, skin.bg0);
  g.addColorStop(1, skin.bg1);
  roundRect(ctx, 0, 0, w, h, skin.radius);
  ctx.fillStyle = g;
  ctx.fill();
}

const labelFont = (skin: Skin) => (skin.typeFace === 'mono' ? monoStack : sansStack);
const dateOf = (iso: string) => iso.slice(0, 19).replace('T', ' ');

// ---- Smart poster ----

export async function drawSmartCard(card: SmartCard, opts: { exportedAt: string; logo: string | null; pixelRatio: number; footer?: string }): Promise<Blob> {
  const skin = card.skin;
  const W = 720;
  const compact = card.layout === 'compact';
  const pad = compact ? 24 : 28;
  const headSize = compact ? 22 : card.layout === 'editorial' ? 26 : 24;
  const bodySize = compact ? 13.5 : 14.5;
  const lineH = compact ? 20 : 22;
  const inner = W - pad * 2;
  const measure = canvasOf(W, 10, 1).ctx;

  measure.font = `bold ${headSize}px ${sansStack}`;
  const headLines = wrap(measure, card.headline, inner);
  measure.font = `13px ${sansStack}`;
  const subLines = card.subtitle ? wrap(measure, card.subtitle, inner) : [];
  measure.font = `${bodySize}px ${sansStack}`;
  const pointLines = card.bullets.map((b) => wrap(measure, b, inner - 40));
  const takeLines = card.takeaway ? wrap(measure, card.takeaway, inner - 32) : [];

  let h = 88 + pad;
  h += headLines.length * (headSize + 8) + subLines.length * 18 + 20 + 2 + 16;
  h += pointLines.reduce((a, l) => a + l.length * lineH + 20 + 10, 0);
  if (takeLines.length) h += 28 + takeLines.length * lineH + 16 + 12;
  h += 44 + pad / 2;
  h = Math.max(280, Math.ceil(h));

  const { canvas, ctx } = canvasOf(W, h, opts.pixelRatio);
  background(ctx, skin, W, h);
  // Header band: logo, date, badge.
  ctx.fillStyle = skin.footerBg;
  ctx.fillRect(0, 0, W, 88);
  ctx.fillStyle = skin.border;
  ctx.fillRect(0, 87, W, 1);
  await drawLogo(ctx, skin, opts.logo, pad, 26, 36);
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillStyle = skin.muted;
  ctx.font = `12px ${labelFont(skin)}`;
  ctx.fillText(dateOf(opts.exportedAt), pad + 48, 44);
  ctx.font = `600 11px ${labelFont(skin)}`;
  const badgeW = ctx.measureText(skin.badge.toUpperCase()).width + 20;
  roundRect(ctx, W - pad - badgeW, 33, badgeW, 22, 11);
  ctx.fillStyle = skin.accentSoft;
  ctx.fill();
  ctx.fillStyle = skin.accent;
  ctx.textAlign = 'center';
  ctx.fillText(skin.badge.toUpperCase(), W - pad - badgeW / 2, 44);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';

  let y = 88 + pad;
  ctx.fillStyle = skin.text;
  ctx.font = `bold ${headSize}px ${sansStack}`;
  for (const l of headLines) {
    y += headSize;
    ctx.fillText(l, pad, y);
    y += 8;
  }
  ctx.fillStyle = skin.muted;
  ctx.font = `13px ${sansStack}`;
  for (const l of subLines) {
    y += 16;
    ctx.fillText(l, pad, y);
    y += 2;
  }
  y += 20;
  ctx.fillStyle = skin.accent;
  ctx.fillRect(pad, y, 40, 2);
  y += 18;

  ctx.font = `${bodySize}px ${sansStack}`;
  for (const lines of pointLines) {
    const boxH = lines.length * lineH + 20;
    roundRect(ctx, pad, y, inner, boxH, skin.radiusSm);
    ctx.fillStyle = skin.surface;
    ctx.fill();
    ctx.strokeStyle = skin.border;
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(pad + 18, y + 10 + lineH / 2, 3.5, 0, Math.PI * 2);
    ctx.fillStyle = skin.bullet;
    ctx.fill();
    ctx.fillStyle = skin.text;
    lines.forEach((l, i) => ctx.fillText(l, pad + 32, y + 10 + (i + 1) * lineH - 6));
    y += boxH + 10;
  }
  if (takeLines.length) {
    y += 2;
    const boxH = 28 + takeLines.length * lineH + 12;
    roundRect(ctx, pad, y, inner, boxH, skin.radiusSm);
    ctx.fillStyle = skin.surfaceTakeaway;
    ctx.fill();
    ctx.globalAlpha = 0.4;
    ctx.strokeStyle = skin.accent;
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.fillStyle = skin.accent;
    ctx.font = `600 11px ${labelFont(skin)}`;
    ctx.fillText('TAKEAWAY', pad + 16, y + 22);
    ctx.fillStyle = skin.text;
    ctx.font = `${bodySize}px ${sansStack}`;
    takeLines.forEach((l, i) => ctx.fillText(l, pad + 16, y + 28 + (i + 1) * lineH - 4));
    y += boxH + 12;
  }
  // Footer band.
  ctx.fillStyle = skin.footerBg;
  ctx.fillRect(0, h - 44, W, 44);
  ctx.fillStyle = skin.faint;
  ctx.font = `11px ${labelFont(skin)}`;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  ctx.fillText(opts.footer ?? 'Generated with Pelmor GUI', W - pad, h - 22);
  if (skin.decor === 'corner') {
    ctx.strokeStyle = skin.borderStrong;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(14, 36);
    ctx.lineTo(14, 14);
    ctx.lineTo(36, 14);
    ctx.moveTo(W - 36, h - 14);
    ctx.lineTo(W - 14, h - 14);
    ctx.lineTo(W - 14, h - 36);
    ctx.stroke();
  }
  return toPng(canvas);
}

// ---- Full transcript, canvas fallback ----

export async function drawFullCanvas(model: ShareCardModel, skin: Skin, pixelRatio: number): Promise<Blob> {
  const W = model.widthPx;
  const side = 22;
  const measure = canvasOf(W, 10, 1).ctx;
  measure.font = `13.5px ${sansStack}`;
  const bubbles = model.messages.map((m) => {
    const indent = m.role === 'user' ? 28 : 0;
    const width = Math.max(80, W - side * 2 - indent);
    return { m, indent, width, lines: wrap(measure, m.content, width - 24) };
  });
  let h = 70 + (model.truncatedCount > 0 ? 26 : 0) + 12;
  for (const b of bubbles) h += 30 + b.lines.length * 20 + 14 + 10;
  h = Math.max(160, h + 44);
  const { canvas, ctx } = canvasOf(W, h, pixelRatio);
  background(ctx, skin, W, h);
  ctx.fillStyle = skin.footerBg;
  ctx.fillRect(0, 0, W, 70);
  await drawLogo(ctx, skin, model.logoDataUrl, 20, 18, 34);
  ctx.fillStyle = skin.text;
  ctx.font = `bold 15px ${sansStack}`;
  ctx.fillText(wrap(ctx, model.title, W - 100)[0] ?? '', 66, 32);
  ctx.fillStyle = skin.muted;
  ctx.font = `12px ${labelFont(skin)}`;
  ctx.fillText([model.projectName, dateOf(model.exportedAt)].filter(Boolean).join(' · '), 66, 52);
  let y = 82;
  if (model.truncatedCount > 0) {
    ctx.fillText(`+${model.truncatedCount} earlier messages omitted`, side, y + 10);
    y += 26;
  }
  for (const b of bubbles) {
    const x = side + b.indent;
    const boxH = 30 + b.lines.length * 20 + 14;
    roundRect(ctx, x, y, b.width, boxH, skin.radiusSm);
    ctx.fillStyle = b.m.role === 'user' ? skin.surfaceUser : skin.surface;
    ctx.fill();
    ctx.strokeStyle = skin.border;
    ctx.stroke();
    ctx.fillStyle = skin.muted;
    ctx.font = `600 10.5px ${labelFont(skin)}`;
    const role = b.m.role === 'user' ? 'You' : b.m.role === 'assistant' ? 'Pelmor' : b.m.role;
    ctx.fillText(skin.typeFace === 'mono' ? role : role.toUpperCase(), x + 12, y + 20);
    ctx.fillStyle = skin.text;
    ctx.font = `13.5px ${sansStack}`;
    b.lines.forEach((l, i) => ctx.fillText(l, x + 12, y + 30 + (i + 1) * 20 - 4));
    y += boxH + 10;
  }
  ctx.fillStyle = skin.faint;
  ctx.font = `11px ${labelFont(skin)}`;
  ctx.textAlign = 'right';
  ctx.fillText(model.footerText, W - side, h - 18);
  return toPng(canvas);
}

// ---- The operation the dialog calls ----

const domRenderLimitMs = 30_000;

export async function exportShareCard(input: ShareCardInput): Promise<ShareCardResult> {
  const skin = skinOf(input.skinId);
  const ratio = input.pixelRatio ?? 2;
  const exportedAt = input.exportedAt ?? new Date().toISOString();
  if (input.smart ?? true) {
    const card = buildSmartCard(input.title, input.messages, skin.id);
    if (!card.bullets.length && !card.headline) throw failure('empty', 'empty');
    if (card.sourceMessageCount === 0) throw failure('empty', 'empty');
    const blob = await drawSmartCard(card, { exportedAt, logo: input.logoDataUrl ?? null, pixelRatio: ratio });
    if (blob.size < 256) throw failure('smart rasterize produced empty/small blob', 'blob_small');
    return { blob, mode: 'smart', skinId: skin.id, styleLabel: card.skin.id, layout: card.layout, bulletCount: card.bullets.length, messageCount: card.sourceMessageCount, byteLength: blob.size };
  }
  const model = buildShareCardModel({ ...input, exportedAt, includeThoughts: false, maxBodyChars: 12000, locale: input.locale });
  if (!model.messages.length) throw failure('empty', 'empty');
  let blob: Blob | null = null;
  try {
    // The card shows replies as Markdown: the parser must be there before the card is drawn.
    const [dom] = await Promise.all([import('./DomCard'), loadMarkdownRenderer()]);
    // A web view whose image decoding never answers for the markup image must not hold the
    // dialog: past the limit the canvas drawing takes over.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(failure('share card DOM render timeout', 'rasterize')), domRenderLimitMs);
    });
    try {
      blob = await Promise.race([dom.rasterizeShareCardDomPng(model, { pixelRatio: ratio, skinId: skin.id }), limit]);
    } finally {
      clearTimeout(timer);
    }
  } catch (e) {
    console.warn('[share card] page renderer failed, drawing on a canvas', e);
  }
  if (!blob || blob.size < 256) blob = await drawFullCanvas(model, skin, ratio);
  if (blob.size < 256) throw failure('full rasterize produced empty/small blob', 'blob_small');
  return { blob, mode: 'full', skinId: skin.id, styleLabel: skin.id, messageCount: model.messages.length, byteLength: blob.size };
}

export function blobBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.readAsDataURL(blob);
  });
}

export async function copyShareCard(blob: Blob): Promise<void> {
  if (isDesktopHost()) {
    try {
      await clipboardWriteImage({ bytesBase64: await blobBase64(blob) });
      return;
    } catch (e) {
      throw Object.assign(new Error(`clipboard: ${e instanceof Error ? e.message : String(e)}`), { code: 'clipboard' });
    }
  }
  try {
    const ua = navigator.userAgent.toLowerCase();
    const safari = ua.includes('safari') && !ua.includes('chrome') && !ua.includes('android');
    const item = new ClipboardItem({ 'image/png': safari ? Promise.resolve(blob) : blob });
    await navigator.clipboard.write([item]);
  } catch (e) {
    throw Object.assign(new Error(`clipboard: ${e instanceof Error ? e.message : String(e)}`), { code: 'clipboard' });
  }
}

// Saves where the person chooses: the desktop's save dialog, or a browser download.
export async function saveBytes(blob: Blob, name: string, dialog: { title: string; filterName: string; extensions: string[] }): Promise<{ cancelled: boolean; path?: string }> {
  if (isDesktopHost()) {
    const r = (await exportBytesSave({ bytesBase64: await blobBase64(blob), defaultName: name, dialogTitle: dialog.title, filterName: dialog.filterName, extensions: dialog.extensions })) as { cancelled?: boolean; ok?: boolean; path?: string } | null;
    if (r?.cancelled) return { cancelled: true };
    if (!r?.ok) throw Object.assign(new Error('save failed'), { code: 'save_failed' });
    return { cancelled: false, path: r.path };
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
  return { cancelled: false };
}
