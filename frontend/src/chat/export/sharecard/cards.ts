// Share cards: the five skins, the smart poster's reading of a conversation (headline,
// points, takeaway, layout) and the full transcript's model. Pure; the drawing is elsewhere.
import { maskSecrets } from '../../../app/logic';

export type SkinId = 'noir' | 'paper' | 'terminal' | 'stone' | 'rose';
export const skinIds: readonly SkinId[] = ['noir', 'paper', 'terminal', 'stone', 'rose'];

export interface Skin {
  id: SkinId;
  badge: string;
  bg0: string;
  bg1: string;
  surface: string;
  surfaceUser: string;
  surfaceTakeaway: string;
  border: string;
  borderStrong: string;
  text: string;
  muted: string;
  faint: string;
  accent: string;
  accentSoft: string;
  bullet: string;
  logo0: string;
  logo1: string;
  footerBg: string;
  radius: number;
  radiusSm: number;
  typeFace: 'sans' | 'mono';
  decor: 'corner' | 'none';
  isLight: boolean;
}

const s = (id: SkinId, badge: string, v: Omit<Skin, 'id' | 'badge'>): Skin => ({ id, badge, ...v });

export const skins: Record<SkinId, Skin> = {
  noir: s('noir', 'NOIR', {
    bg0: '#12141a', bg1: '#0c0e12', surface: '#1a1d26', surfaceUser: '#222733', surfaceTakeaway: 'rgba(196, 165, 116, 0.10)',
    border: 'rgba(255,255,255,0.07)', borderStrong: 'rgba(255,255,255,0.12)', text: '#f2f1ed', muted: '#9a9890', faint: '#6b6962',
    accent: '#c4a574', accentSoft: 'rgba(196, 165, 116, 0.14)', bullet: '#c4a574', logo0: '#c4a574', logo1: '#8a7348', footerBg: 'rgba(0,0,0,0.22)',
    radius: 14, radiusSm: 10, typeFace: 'sans', decor: 'corner', isLight: false,
  }),
  paper: s('paper', 'PAPER', {
    bg0: '#f3f4f6', bg1: '#e8eaef', surface: '#ffffff', surfaceUser: '#eef1f6', surfaceTakeaway: 'rgba(30, 58, 95, 0.06)',
    border: 'rgba(15, 23, 42, 0.08)', borderStrong: 'rgba(15, 23, 42, 0.14)', text: '#14171c', muted: '#5c6470', faint: '#8b929c',
    accent: '#1e3a5f', accentSoft: 'rgba(30, 58, 95, 0.10)', bullet: '#1e3a5f', logo0: '#1e3a5f', logo1: '#0f2440', footerBg: 'rgba(15, 23, 42, 0.03)',
    radius: 12, radiusSm: 8, typeFace: 'sans', decor: 'none', isLight: true,
  }),
  terminal: s('terminal', 'TERM', {
    bg0: '#0b0f14', bg1: '#070a0e', surface: '#121820', surfaceUser: '#16202b', surfaceTakeaway: 'rgba(61, 214, 198, 0.08)',
    border: 'rgba(61, 214, 198, 0.12)', borderStrong: 'rgba(61, 214, 198, 0.22)', text: '#d7e0ea', muted: '#7d8b99', faint: '#556270',
    accent: '#3dd6c6', accentSoft: 'rgba(61, 214, 198, 0.12)', bullet: '#3dd6c6', logo0: '#3dd6c6', logo1: '#1a8f84', footerBg: 'rgba(0,0,0,0.28)',
    radius: 6, radiusSm: 4, typeFace: 'mono', decor: 'none', isLight: false,
  }),
  stone: s('stone', 'STONE', {
    bg0: '#18181b', bg1: '#111113', surface: '#222226', surfaceUser: '#2a2a2f', surfaceTakeaway: 'rgba(250, 250, 250, 0.05)',
    border: 'rgba(255,255,255,0.08)', borderStrong: 'rgba(255,255,255,0.14)', text: '#fafafa', muted: '#a1a1aa', faint: '#71717a',
    accent: '#e4e4e7', accentSoft: 'rgba(228, 228, 231, 0.08)', bullet: '#d4d4d8', logo0: '#3f3f46', logo1: '#27272a', footerBg: 'rgba(0,0,0,0.2)',
    radius: 10, radiusSm: 6, typeFace: 'sans', decor: 'none', isLight: false,
  }),
  rose: s('rose', 'ROSE', {
    bg0: '#151218', bg1: '#100e13', surface: '#1f1a22', surfaceUser: '#2a222c', surfaceTakeaway: 'rgba(201, 137, 154, 0.10)',
    border: 'rgba(201, 137, 154, 0.14)', borderStrong: 'rgba(201, 137, 154, 0.24)', text: '#f6ecef', muted: '#b0a0a6', faint: '#7a6c72',
    accent: '#c9899a', accentSoft: 'rgba(201, 137, 154, 0.14)', bullet: '#c9899a', logo0: '#c9899a', logo1: '#8f5a6a', footerBg: 'rgba(0,0,0,0.25)',
    radius: 16, radiusSm: 12, typeFace: 'sans', decor: 'corner', isLight: false,
  }),
};

export const skinOf = (id: string | null | undefined): Skin => skins[(skinIds as readonly string[]).includes(id ?? '') ? (id as SkinId) : 'noir'];

export const sansStack = 'ui-sans-serif, system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif';
export const monoStack = 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", monospace';

export const validLogo = (v: unknown): string | null =>
  typeof v === 'string' && v.trim().length <= 2_000_000 && /^data:image\/(png|jpeg|jpg|webp|svg\+xml);base64,[A-Za-z0-9+/=]+$/.test(v.trim()) ? v.trim() : null;

// ---- Smart poster ----

export interface CardMessage {
  role: string;
  content: string;
  thought?: string | null;
  createdAt?: string | null;
  marker?: string | null;
  attachments?: { path: string; name?: string; isDir?: boolean }[];
  imagePathMap?: Record<string, string>;
}

export type Layout = 'editorial' | 'stack' | 'compact';

export interface SmartCard {
  skin: Skin;
  layout: Layout;
  seed: number;
  headline: string;
  subtitle: string | null;
  bullets: string[];
  takeaway: string | null;
  sourceMessageCount: number;
}

const cut = (t: string, n: number) => ([...t].length > n ? `${[...t].slice(0, n - 1).join('')}…` : t);

export function plainText(fragment: string): string {
  return fragment
    .replace(/```[\s\S]*?(```|$)/g, ' ')
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/\*\*([^*]+)\*\*/g, '$1')
    .replace(/__([^_]+)__/g, '$1')
    .replace(/\*([^*]+)\*/g, '$1')
    .replace(/_([^_]+)_/g, '$1')
    .replace(/^\s{0,3}#{1,6}\s+/gm, '')
    .replace(/^\s*[-*+]\s+/gm, '')
    .replace(/^\s*\d+[.)]\s+/gm, '')
    .replace(/\|/g, ' ')
    .replace(/-{3,}/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

const takeawayWord = /^\s*(?:#{1,3}\s*)?(一句话|总结|要点|结论|小结|takeaway|tl;dr|tldr|summary|bottom line|key point)(?![A-Za-z0-9_])/i;

function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function buildSmartCard(title: string, messages: readonly CardMessage[], skinId: string): SmartCard {
  const parts = messages.filter((m) => m.role !== 'tool' && m.content.trim() !== '').map((m) => maskSecrets(m.role === 'user' ? cut(m.content.trim(), 400) : m.content.trim()));
  const text = parts.join('\n\n');
  const lines = text.split('\n');
  const headings = lines.map((l) => /^\s*#{1,3}\s+(.+)$/.exec(l)?.[1]).filter((h): h is string => !!h).map(plainText).filter(Boolean);
  const bulletsRaw = lines.filter((l) => /^\s*([-*+]|\d+[.)])\s+/.test(l)).map(plainText).filter((b) => [...b].length >= 4);
  const emphasis = [...text.matchAll(/\*\*([^*\n]{2,80})\*\*/g)].map((m) => plainText(m[1])).filter((e) => [...e].length >= 4);
  const plainTitle = plainText(maskSecrets(title));
  const headline = cut(plainTitle || headings[0] || [...text].slice(0, 48).join('').trim() || 'Dovu share', 48);
  const sentences = text
    .split(/[。！？.!?\n]/)
    .map(plainText)
    .filter((x) => [...x].length >= 10 && [...x].length <= 90);
  const candidates = [...headings.filter((h) => h !== headline), ...bulletsRaw, ...emphasis, ...sentences];
  const taken: string[] = [];
  const norm = (x: string) => x.toLowerCase().replace(/\s+/g, ' ').trim();
  for (const c of candidates) {
    if (taken.length >= 8) break;
    const n = norm(c);
    if (!n) continue;
    if (taken.some((tk) => { const m = norm(tk); return m === n || m.startsWith(n.slice(0, 24)) || n.startsWith(m.slice(0, 24)); })) continue;
    taken.push(cut(c, 96));
  }
  if (!taken.length) taken.push(cut(plainText(text) || headline, 96));
  const subtitleHeading = headings.find((h) => h !== headline);
  const subtitle = subtitleHeading ? cut(subtitleHeading, 64) : parts.length > 1 ? `${parts.length} turns` : null;

  let takeaway: string | null = null;
  for (let i = 0; i < lines.length && takeaway === null; i++) {
    if (!takeawayWord.test(lines[i])) continue;
    const after = /[:：](.*)$/.exec(lines[i]);
    if (after && plainText(after[1])) takeaway = cut(plainText(after[1]), 120);
    else {
      const next = lines.slice(i + 1, i + 4).map(plainText).find((l) => [...l].length >= 8);
      takeaway = next ? cut(next, 120) : null;
    }
  }
  if (takeaway === null) {
    const paras = text.split(/\n\s*\n/).map(plainText).filter((p) => [...p].length >= 12 && [...p].length <= 160);
    if (paras.length) takeaway = cut(paras[paras.length - 1], 120);
  }

  const measured = `${title}\n${text}`.slice(0, 16000).split('\n');
  let inFence = false;
  let fenced = 0;
  for (const l of measured) {
    if (/^\s*```/.test(l)) {
      inFence = !inFence;
      fenced++;
    } else if (inFence) fenced++;
  }
  const nonEmpty = measured.filter((l) => l.trim() !== '');
  const avg = nonEmpty.length ? nonEmpty.reduce((a, l) => a + l.length, 0) / nonEmpty.length : 0;
  const listShare = nonEmpty.length ? nonEmpty.filter((l) => /^\s*([-*+]|\d+[.)])\s+/.test(l)).length / nonEmpty.length : 0;
  const headShare = nonEmpty.length ? nonEmpty.filter((l) => /^\s*#{1,6}\s/.test(l)).length / nonEmpty.length : 0;
  const layout: Layout =
    fenced / Math.max(1, measured.length) > 0.18 || avg > 90
      ? 'compact'
      : listShare > 0.28 || taken.length >= 5
        ? 'stack'
        : headShare > 0.12 || nonEmpty.length > 40
          ? 'editorial'
          : taken.length >= 3
            ? 'stack'
            : 'editorial';
  return {
    skin: skinOf(skinId),
    layout,
    seed: fnv1a(`${title}\n${text.slice(0, 2000)}`) / 4294967295,
    headline,
    subtitle,
    bullets: taken,
    takeaway,
    sourceMessageCount: parts.length,
  };
}

// ---- Full transcript ----

export interface ShareCardModel {
  title: string;
  projectName: string | null;
  projectPath: string | null;
  sessionId: string | null;
  exportedAt: string;
  messages: { role: string; content: string; thought: string; createdAt: string; imagePathMap: Record<string, string>; attachments: { path: string; name: string; isDir: boolean }[] }[];
  locale: string;
  logoDataUrl: string | null;
  includeThoughts: boolean;
  footerText: string;
  widthPx: number;
  truncatedCount: number;
}

const imageExt = /\.(png|jpe?g|gif|webp|bmp|svg|avif)$/i;

export function buildShareCardModel(input: {
  title: string;
  projectName?: string | null;
  projectPath?: string | null;
  sessionId?: string | null;
  exportedAt?: string | null;
  messages: readonly CardMessage[];
  locale?: string;
  logoDataUrl?: string | null;
  maxMessages?: number;
  maxBodyChars?: number;
  includeThoughts?: boolean;
  widthPx?: number;
}): ShareCardModel {
  const maxMessages = input.maxMessages ?? 40;
  const maxBody = input.maxBodyChars ?? 4000;
  const kept = input.messages
    .filter((m) => m.role !== 'tool' && !m.content.trim().startsWith('tool_step'))
    .map((m) => ({
      role: m.role,
      content: cut(maskSecrets(m.content.trim()), maxBody),
      thought: maskSecrets(m.thought ?? ''),
      createdAt: m.createdAt ?? '',
      imagePathMap: m.imagePathMap ?? {},
      attachments: (m.attachments ?? []).map((a) => ({ path: a.path, name: a.name || (a.path.split(/[\\/]/).pop() ?? a.path), isDir: !!a.isDir })),
    }))
    .filter((m) => m.content.trim() !== '' || m.attachments.some((a) => !a.isDir && imageExt.test(a.path)) || Object.keys(m.imagePathMap).length > 0);
  const truncatedCount = Math.max(0, kept.length - maxMessages);
  return {
    title: input.title.trim() || 'Untitled',
    projectName: input.projectName?.trim() || null,
    projectPath: input.projectPath?.trim() || null,
    sessionId: input.sessionId ?? null,
    exportedAt: input.exportedAt ?? new Date().toISOString(),
    messages: kept.slice(truncatedCount),
    locale: input.locale ?? 'en',
    logoDataUrl: validLogo(input.logoDataUrl),
    includeThoughts: !!input.includeThoughts,
    footerText: 'Generated with Pelmor GUI',
    widthPx: input.widthPx ?? 720,
    truncatedCount,
  };
}

// ---- Failures ----

export type CardFailure = 'cancelled' | 'empty' | 'no_target' | 'clipboard' | 'blob_small' | 'rasterize' | 'save_failed' | 'load_failed' | 'other';

export function classifyCardFailure(e: unknown): CardFailure {
  const code = e && typeof e === 'object' && 'code' in e ? String((e as { code: unknown }).code).toLowerCase() : '';
  const t = (e instanceof Error ? e.message : String(e ?? '')).toLowerCase();
  if (['cancelled', 'cancel'].includes(code) || /\bcancel(l?ed)?\b|user canceled/.test(t)) return 'cancelled';
  if (code === 'empty' || t === 'empty' || t === 'error: empty' || /nothing to export|\bempty\b(?!\/)/.test(t)) return 'empty';
  if (['no_target', 'no-target'].includes(code) || /no target/.test(t)) return 'no_target';
  if (code === 'clipboard' || /clipboard|write image|copy image/.test(t)) return 'clipboard';
  if (code === 'blob_small' || /empty\/small blob|blob too small|produced empty|small blob/.test(t)) return 'blob_small';
  if (code === 'rasterize' || /toblob|rasterize|html-to-image|canvas.*fail|fail.*canvas/.test(t)) return 'rasterize';
  if (['save_failed', 'save-failed'].includes(code) || /save failed|could not save|write failed/.test(t)) return 'save_failed';
  if (['load_failed', 'load-failed'].includes(code) || /sessionmessages|load messages|failed to load|session not found/.test(t)) return 'load_failed';
  return 'other';
}

const cardKeys: Record<CardFailure, string> = {
  cancelled: 'session.exportImageCancelled',
  empty: 'session.exportImageEmpty',
  no_target: 'session.exportImageNoTarget',
  clipboard: 'session.exportImageClipboardFail',
  blob_small: 'session.exportImageRasterFail',
  rasterize: 'session.exportImageRasterFail',
  save_failed: 'session.exportImageSaveFail',
  load_failed: 'session.exportImageLoadFail',
  other: 'session.exportImageFail',
};

export function cardFailureText(e: unknown, t: (k: string) => string): string | null {
  const kind = classifyCardFailure(e);
  if (kind === 'cancelled') return null;
  const base = t(cardKeys[kind]);
  if (kind !== 'other') return base;
  const detail = (e instanceof Error ? e.message : String(e ?? '')).replace(/^Error:\s*/i, '').trim();
  return detail && detail.toLowerCase() !== 'error:' && detail.length < 200 ? `${base}: ${maskSecrets(detail)}` : base;
}

export function pngSizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 10240) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}
