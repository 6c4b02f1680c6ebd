// The plugins tab's catalogue: the maker's website catalogue merged with what the configured
// marketplaces offer, one entry per plugin, with the installed test and the discover search.
import { mapCategory } from './discover';

export type CatalogLocale = 'zh' | 'zh-TW' | 'en';

export interface InstalledPlugin {
  name: string;
  enabled: boolean;
  marketplace?: string;
  path?: string;
  source?: string;
  repoKey?: string;
  version?: string;
  provides?: { skills: number; agents: number; hooks: boolean; mcpServers: number };
  // From the plugin's own manifest, when the host found one: a logo inside its folder and the
  // texts of its interface.
  logoPath?: string;
  displayName?: string;
  description?: string;
  category?: string;
}

export interface AvailablePlugin {
  name: string;
  status?: string;
  marketplace?: string;
  description?: string;
  version?: string;
  skillCount?: number;
  hasHooks?: boolean;
  hasAgents?: boolean;
  hasMcp?: boolean;
}

export interface CatalogEntry {
  key: string;
  name: string;
  title: string;
  marketplace: string;
  description: string;
  version?: string;
  category: string;
  // The label the catalogue gives the category, when it gives one.
  categoryLabel?: string;
  // A picture the catalogue names (https only).
  iconUrl?: string;
  homepage?: string;
  installSource: string;
  provides: string;
  origin: 'website' | 'marketplace';
  // A configured marketplace offers it, so the agent tool can install it.
  known?: boolean;
}

// What the marketplaces' plugin folders say (the metadata index), keyed by lower-case name.
export interface PluginMeta {
  name: string;
  displayName?: string;
  description?: string;
  longDescription?: string;
  version?: string;
  category?: string;
  author?: string;
  homepage?: string;
  repository?: string;
  license?: string;
  keywords?: string[];
  logoPath?: string;
}

export function metaIndex(plugins: unknown): Map<string, PluginMeta> {
  const out = new Map<string, PluginMeta>();
  if (!Array.isArray(plugins)) return out;
  for (const p of plugins) {
    if (p && typeof p === 'object' && typeof (p as PluginMeta).name === 'string') out.set((p as PluginMeta).name.toLowerCase(), p as PluginMeta);
  }
  return out;
}

// Only pictures over https are taken from the catalogue: never a local file or another scheme.
function iconAddress(v: unknown): string | undefined {
  const t = text(v);
  return /^https:\/\/[^\s]+$/i.test(t) ? t : undefined;
}

export function catalogLocale(language: string): CatalogLocale {
  const l = language.trim().toLowerCase();
  if (l.startsWith('zh-tw') || l.startsWith('zh-hk') || l === 'zh-hant') return 'zh-TW';
  if (l.startsWith('zh')) return 'zh';
  if (l.startsWith('en')) return 'en';
  return 'zh';
}

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function providesLine(skills: number | undefined, agents: boolean, hooks: boolean, mcp: boolean): string {
  const parts: string[] = [];
  if (skills) parts.push(`${skills} skills`);
  if (agents) parts.push('agents');
  if (hooks) parts.push('hooks');
  if (mcp) parts.push('MCP');
  return parts.join(' · ');
}

// One plugin of the website catalogue, with its defaults; null without a name.
export function websiteEntry(raw: unknown): CatalogEntry | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const name = text(r.name);
  if (!name) return null;
  const marketplace = text(r.marketplace) || 'official';
  const provides = (r.provides && typeof r.provides === 'object' ? r.provides : {}) as Record<string, unknown>;
  const skills = Number(provides.skills) || undefined;
  return {
    key: `${name.toLowerCase()}@${marketplace.toLowerCase()}`,
    name,
    title: text(r.title) || name,
    marketplace,
    description: text(r.description),
    version: text(r.version) || undefined,
    category: mapCategory(text(r.category), { mcp: !!provides.mcpServers, skills, agents: !!provides.agents, hooks: !!provides.hooks }),
    categoryLabel: text(r.categoryLabel) || text(r.category) || undefined,
    iconUrl: iconAddress(r.iconUrl),
    homepage: text(r.homepage) || undefined,
    installSource: text(r.installSource) || `${name}@${marketplace}`,
    provides: providesLine(skills, !!provides.agents, !!provides.hooks, !!provides.mcpServers),
    origin: 'website',
  };
}

export function marketplaceEntry(p: AvailablePlugin): CatalogEntry {
  const marketplace = text(p.marketplace);
  return {
    key: `${p.name.toLowerCase()}@${marketplace.toLowerCase()}`,
    name: p.name,
    title: p.name,
    marketplace,
    description: text(p.description),
    version: text(p.version) || undefined,
    category: mapCategory(undefined, { mcp: p.hasMcp, skills: p.skillCount, agents: p.hasAgents, hooks: p.hasHooks }),
    installSource: marketplace ? `${p.name}@${marketplace}` : p.name,
    provides: providesLine(p.skillCount, !!p.hasAgents, !!p.hasHooks, !!p.hasMcp),
    origin: 'marketplace',
    known: true,
  };
}

function score(e: CatalogEntry): number {
  const m = e.marketplace.toLowerCase();
  let s = Math.min(e.description.length, 500);
  if (m.includes('yrva') || m.includes('official')) s += 50;
  if (m.includes('openai') || m === 'plugins') s += 20;
  return s;
}

// Website entries first, then the marketplaces' entries not already there (a website entry
// without a version takes the marketplace's); then one entry per lower-case name, the one with
// the higher score.
export function mergeCatalog(website: CatalogEntry[], available: AvailablePlugin[]): CatalogEntry[] {
  const byKey = new Map<string, CatalogEntry>();
  for (const e of website) if (!byKey.has(e.key)) byKey.set(e.key, e);
  for (const p of available) {
    if (p.status && p.status !== 'available') continue;
    const e = marketplaceEntry(p);
    const present = byKey.get(e.key);
    if (present) {
      byKey.set(e.key, { ...present, version: present.version || e.version, known: true });
    } else byKey.set(e.key, e);
  }
  const byName = new Map<string, CatalogEntry>();
  for (const e of byKey.values()) {
    const name = e.name.toLowerCase();
    const held = byName.get(name);
    if (!held || score(e) > score(held)) byName.set(name, e);
  }
  return [...byName.values()];
}

const hexTail = /-[0-9a-f]{8,}$/i;

// The keys under which an installed plugin counts as the catalogue's.
export function installedKeys(installed: InstalledPlugin[]): Set<string> {
  const keys = new Set<string>();
  const add = (v: string | undefined) => {
    const k = (v ?? '').trim().toLowerCase();
    if (k) keys.add(k);
  };
  for (const p of installed) {
    add(p.name);
    add(p.repoKey);
    add(p.name.replace(hexTail, ''));
    const last = (s: string | undefined) => (s ?? '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? '';
    add(last(p.source));
    add(last(p.source).replace(/\.git$/i, ''));
    for (const s of [p.source, p.path]) {
      const m = /\/plugins\/([^/]+)/.exec(s ?? '');
      if (m) add(m[1]);
    }
    add(last(p.path));
    add(last(p.path).replace(hexTail, ''));
  }
  return keys;
}

export function isInstalled(entry: CatalogEntry, keys: Set<string>): boolean {
  const name = entry.name.toLowerCase();
  if (keys.has(name)) return true;
  for (const k of keys) if (k.startsWith(`${name}-`) && hexTail.test(k) && k.replace(hexTail, '') === name) return true;
  return false;
}

// An entry with what the metadata index knows of it: the display name, description, category
// and logo the catalogue left open.
export function withMeta(e: CatalogEntry, meta: PluginMeta | undefined): CatalogEntry & { logoPath?: string } {
  if (!meta) return e;
  const title = e.title !== e.name ? e.title : text(meta.displayName) || e.title;
  const category = e.category === 'other' || e.origin === 'marketplace' ? mapCategory(text(meta.category) || undefined, {}) : e.category;
  return {
    ...e,
    title,
    description: e.description || text(meta.description),
    version: e.version || text(meta.version) || undefined,
    category: category === 'other' ? e.category : category,
    categoryLabel: e.categoryLabel || text(meta.category) || undefined,
    homepage: e.homepage || text(meta.homepage) || undefined,
    logoPath: text(meta.logoPath) || undefined,
  };
}

// The entries matching the search (display name, name, description, marketplace, category
// label, provides line).
export function searchCatalog<T extends CatalogEntry>(entries: T[], query: string, labelOf: (e: T) => string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => [e.title, e.name, e.description, e.marketplace, labelOf(e), e.provides].some((f) => f.toLowerCase().includes(q)));
}

// The glyph shown in place of a picture that fails to load.
export function pluginGlyph(name: string): string {
  const t = name.trim();
  if (!t) return 'P';
  const words = t.split(/[\s\-_./]+/).filter(Boolean);
  if (words.length >= 2 && /^[A-Za-z]/.test(words[0]) && /^[A-Za-z]/.test(words[1])) return (words[0][0] + words[1][0]).toUpperCase();
  if (/^[\u4e00-\u9fff]/.test(t)) return t[0];
  return t.slice(0, 2).toUpperCase();
}

// ---- the maker's catalogue, kept per locale for six hours and then asked again with its tag

export const discoverCacheKey = 'pelmor-gui.pluginDiscover.v1';
export const discoverTtlMs = 6 * 60 * 60 * 1000;

export interface StoredCatalog {
  revision: string;
  locale: CatalogLocale;
  fetchedAt: number;
  etag: string | null;
  plugins: unknown[];
  source: 'website';
}

export interface HostCatalogAnswer {
  status: 'ok' | 'not_modified' | 'error';
  etag?: string | null;
  catalog?: { revision?: unknown; plugins?: unknown } | null;
  error?: string;
}

function readStoredCatalogs(storage: Storage): Record<string, StoredCatalog> {
  try {
    const parsed = JSON.parse(storage.getItem(discoverCacheKey) ?? '{}') as { byLocale?: Record<string, StoredCatalog> };
    return parsed && typeof parsed.byLocale === 'object' && parsed.byLocale ? parsed.byLocale : {};
  } catch {
    return {};
  }
}

function storeCatalog(storage: Storage, entry: StoredCatalog) {
  const byLocale = { ...readStoredCatalogs(storage), [entry.locale]: entry };
  try {
    storage.setItem(discoverCacheKey, JSON.stringify({ byLocale }));
  } catch {
    /* a full storage keeps the old copy */
  }
}

// The catalogue for a locale: the stored copy while it is fresh (unless forced), else the host's
// answer; a "not modified" answer keeps the stored copy with a new time. Without any copy the
// catalogue is empty and carries the error ("catalog empty" when the host had none either).
export async function loadWebsiteCatalog(
  locale: CatalogLocale,
  ask: (locale: CatalogLocale, etag: string | null) => Promise<HostCatalogAnswer>,
  { storage = localStorage, now = Date.now(), force = false }: { storage?: Storage; now?: number; force?: boolean } = {},
): Promise<{ catalog: StoredCatalog; cached: boolean; error?: string }> {
  const stored = readStoredCatalogs(storage)[locale];
  if (stored && !force && now - stored.fetchedAt < discoverTtlMs) return { catalog: stored, cached: true };
  const empty: StoredCatalog = { revision: 'unknown', locale, fetchedAt: now, etag: null, plugins: [], source: 'website' };
  let answer: HostCatalogAnswer;
  try {
    answer = await ask(locale, stored?.etag ?? null);
  } catch (e) {
    answer = { status: 'error', error: e instanceof Error ? e.message : String(e) };
  }
  if (answer.status === 'not_modified') {
    if (!stored) return { catalog: empty, cached: false, error: 'catalog empty' };
    const renewed = { ...stored, fetchedAt: now };
    storeCatalog(storage, renewed);
    return { catalog: renewed, cached: true };
  }
  if (answer.status === 'ok' && answer.catalog && Array.isArray(answer.catalog.plugins)) {
    const fresh: StoredCatalog = {
      revision: typeof answer.catalog.revision === 'string' ? answer.catalog.revision : 'unknown',
      locale,
      fetchedAt: now,
      etag: answer.etag ?? null,
      plugins: answer.catalog.plugins,
      source: 'website',
    };
    storeCatalog(storage, fresh);
    return { catalog: fresh, cached: false };
  }
  const error = answer.error || 'catalog unreachable';
  return stored ? { catalog: stored, cached: true, error } : { catalog: empty, cached: false, error };
}
