// Attachments of the composer: the "@" file list's order, pasted files' names and limits,
// adding to the list without doubles, and where a file dragged over the window lands.
// Pure functions; the composer and the window drop listener hold the state.
import type { Attachment } from './compose';

export interface FileHit {
  path: string;
  name: string;
  relativePath?: string;
  mtimeMs?: number;
}

// Lower is better: the name itself, a name that begins with the query, a name holding it,
// a project path holding it, anything else the search returned.
export function matchScore(hit: FileHit, query: string): number {
  const q = query.trim().toLowerCase();
  if (!q) return 0;
  const name = hit.name.toLowerCase();
  if (name === q) return 0;
  if (name.startsWith(q)) return 1;
  if (name.includes(q)) return 2;
  if ((hit.relativePath ?? hit.path).toLowerCase().includes(q)) return 3;
  return 4;
}

// By score, then the newest first, then by path; hits without a usable path are dropped.
export function rankHits(hits: readonly unknown[], query: string): FileHit[] {
  const usable = hits.filter((h): h is FileHit => !!h && typeof (h as FileHit).path === 'string' && (h as FileHit).path !== '' && typeof (h as FileHit).name === 'string');
  const mtime = (h: FileHit) => (typeof h.mtimeMs === 'number' && Number.isFinite(h.mtimeMs) ? h.mtimeMs : 0);
  return usable
    .map((h) => ({ h, s: matchScore(h, query) }))
    .sort((a, b) => a.s - b.s || mtime(b.h) - mtime(a.h) || (a.h.path < b.h.path ? -1 : a.h.path > b.h.path ? 1 : 0))
    .map((x) => x.h);
}

// The "@" word and its query leave the text when a file is chosen from the list.
export function removeTrigger(text: string, start: number, query: string): { text: string; caret: number } {
  return { text: text.slice(0, start) + text.slice(start + 1 + query.length), caret: start };
}

// Adds the new ones after the present ones, one entry per path.
export function mergeAttachments(list: readonly Attachment[], adds: readonly Attachment[]): Attachment[] {
  const out = [...list];
  for (const a of adds) if (a.path && !out.some((x) => x.path === a.path)) out.push(a);
  return out;
}

export const baseName = (path: string) => path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;

// What paths_classify answers, made into attachments; paths that are gone are left out.
export function classifiedAttachments(answer: unknown): Attachment[] {
  const list = Array.isArray(answer) ? answer : [];
  return list
    .filter((k): k is { path: string; name?: string; isDir?: boolean; exists?: boolean } => !!k && typeof k.path === 'string' && k.path !== '')
    .filter((k) => k.exists !== false)
    .map((k) => ({ path: k.path, name: typeof k.name === 'string' && k.name ? k.name : baseName(k.path), isDir: k.isDir === true }));
}

// ---- Pasted and dropped files without a path ----

export const maxPasteBytes = 40 * 1024 * 1024;

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

const unnamed = (f: FileLike) => !f.name || f.name === 'blob' || (f.type.startsWith('image/') && /^image\.\w+$/i.test(f.name));

// The name offered to save_temp_attachment: the file's own, or "paste." and the image type
// ("jpeg" written "jpg"), else "paste.bin".
export function pasteName(f: FileLike): string {
  if (f.name && f.name !== 'blob') return f.name;
  const m = /^image\/([a-z0-9.+-]+)$/i.exec(f.type);
  if (m) {
    const sub = m[1].toLowerCase().split('+')[0];
    return `paste.${sub === 'jpeg' ? 'jpg' : sub}`;
  }
  return 'paste.bin';
}

// One clipboard often carries the same image twice (as a file and as an item): the same
// name, size and type is one file; unnamed images count by size and type only.
export function distinctFiles<T extends FileLike>(files: readonly T[]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const f of files) {
    const key = unnamed(f) ? `~|${f.size}|${f.type}` : `${f.name}|${f.size}|${f.type}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(f);
  }
  return out;
}

// Base64 of bytes, in slices so a large file does not overflow the argument list.
export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// ---- The window's drop target ----

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The shell gives positions in physical pixels; the page lays out in CSS pixels.
export function dropTarget(x: number, y: number, scale: number, sidebar: Rect | null): 'sidebar' | 'main' {
  if (!sidebar) return 'main';
  const s = scale > 0 && Number.isFinite(scale) ? scale : 1;
  const px = x / s;
  const py = y / s;
  return px >= sidebar.left && px < sidebar.right && py >= sidebar.top && py <= sidebar.bottom ? 'sidebar' : 'main';
}

