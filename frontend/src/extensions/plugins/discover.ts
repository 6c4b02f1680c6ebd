// The discover list's shape: categories and their groups, the source filter, the proposed upkeep
// of marketplace sources, the kinds of install failure and the recommended preset.

// ---- configuration

// The maker's own marketplace and OpenAI's plugin repository, as the source upkeep proposes them.
export const officialMarketplace = { owner: 'pelmor', name: 'pelmor-official-marketplace', url: 'https://github.com/pelmor/pelmor-official-marketplace.git' };
export const openaiMarketplace = { owner: 'openai', name: 'plugins', url: 'https://github.com/openai/plugins.git' };

// The one recommended preset: its install source and the names (or the repository path) that
// show it is installed already. Its name and description are texts.
export const recommendedPreset = {
  installSource: 'starter-kit@pelmor-official-marketplace',
  names: ['starter-kit', 'pelmor-starter-kit'],
  repoPath: 'pelmor-official-marketplace/plugins/starter-kit',
};

// ---- categories

export const groupOrder = [
  'devtools', 'productivity', 'finance', 'business', 'data', 'communication', 'education', 'creativity',
  'security', 'travel', 'design', 'video', 'mcp', 'skills', 'agents', 'hooks', 'other',
] as const;

const coarse: Record<string, string> = {
  'developer tools': 'devtools', devtools: 'devtools', 'developer tools & sdks': 'devtools', 'data & analytics': 'devtools', data: 'devtools',
  productivity: 'productivity', 'business & operations': 'productivity', finance: 'productivity', communication: 'productivity', travel: 'productivity',
  creativity: 'design', design: 'design', 'education & research': 'other', security: 'other',
};

// A category text as one of the category ids; an entry left at "other" takes what it provides.
export function mapCategory(raw: string | undefined, provides: { mcp?: boolean; skills?: number; agents?: boolean; hooks?: boolean } = {}): string {
  const text = (raw ?? '').trim().toLowerCase();
  let id = coarse[text] ?? (text.includes('video') || text.includes('media') ? 'video' : (groupOrder as readonly string[]).includes(text) ? text : 'other');
  if (id === 'other') {
    if (provides.mcp) id = 'mcp';
    else if (provides.skills) id = 'skills';
    else if (provides.agents) id = 'agents';
    else if (provides.hooks) id = 'hooks';
  }
  return id;
}

const fine: Record<string, string> = {
  'developer tools': 'devtools', devtools: 'devtools', 'developer tools & sdks': 'devtools', productivity: 'productivity', finance: 'finance',
  'business & operations': 'business', business: 'business', 'data & analytics': 'data', data: 'data', communication: 'communication',
  'education & research': 'education', education: 'education', creativity: 'creativity', security: 'security', travel: 'travel',
  design: 'design', video: 'video', mcp: 'mcp', skills: 'skills', agents: 'agents', hooks: 'hooks', other: 'other',
};

// The group an entry is shown in: a known group when its label names one, else its own label
// (an unknown group), else the group of its category.
export function groupOf(label: string | undefined, category: string): string {
  const text = (label ?? '').trim();
  if (!text) return fine[category] ? category : 'other';
  return fine[text.toLowerCase()] ?? `label:${text}`;
}

export interface Grouped<T> {
  group: string;
  items: T[];
}

// Groups in the fixed order, unknown labels after them alphabetically, "other" last.
export function groupEntries<T>(entries: T[], groupKey: (e: T) => string): Grouped<T>[] {
  const byGroup = new Map<string, T[]>();
  for (const e of entries) {
    const g = groupKey(e);
    const list = byGroup.get(g);
    if (list) list.push(e);
    else byGroup.set(g, [e]);
  }
  const rank = (g: string) => {
    if (g === 'other') return [2, ''];
    const known = (groupOrder as readonly string[]).indexOf(g);
    return known >= 0 ? [0, String(known).padStart(3, '0')] : [1, g.slice('label:'.length).toLowerCase()];
  };
  return [...byGroup.entries()]
    .sort(([a], [b]) => {
      const [ra, ka] = rank(a);
      const [rb, kb] = rank(b);
      return ra !== rb ? Number(ra) - Number(rb) : String(ka).localeCompare(String(kb));
    })
    .map(([group, items]) => ({ group, items }));
}

export const groupCollapseAt = 8;
export const groupCollapsedShows = 7;
export const discoverPageSize = 24;

export interface ShownGroup<T> {
  group: string;
  items: T[];
  hidden: T[];
}

// What the list shows: each group not expanded keeps 7 of 8 or more items (the rest behind the
// "more" tile), and the shown items, taken in group order, come in pages of 24.
export function pageGroups<T>(groups: Grouped<T>[], expanded: ReadonlySet<string>, pages: number): { groups: ShownGroup<T>[]; shown: number; total: number } {
  const visible = groups.map((g) => {
    const collapse = g.items.length >= groupCollapseAt && !expanded.has(g.group);
    return { group: g.group, items: collapse ? g.items.slice(0, groupCollapsedShows) : g.items, hidden: collapse ? g.items.slice(groupCollapsedShows) : [] };
  });
  const total = visible.reduce((n, g) => n + g.items.length, 0);
  let room = discoverPageSize * Math.max(1, pages);
  const out: ShownGroup<T>[] = [];
  for (const g of visible) {
    if (room <= 0) break;
    const items = g.items.slice(0, room);
    room -= items.length;
    out.push({ group: g.group, items, hidden: items.length === g.items.length ? g.hidden : [] });
  }
  return { groups: out, shown: out.reduce((n, g) => n + g.items.length, 0), total };
}

// ---- sources

export interface Source {
  name: string;
  kind: string;
  url?: string;
  path?: string;
  branch?: string;
}

// A place as text to compare: lower case, "git@host:" as "host/", no scheme, no leading "www.",
// no trailing ".git" or "/".
export function normalisePlace(text: string | undefined): string {
  let t = (text ?? '').trim().toLowerCase();
  t = t.replace(/^git@([^:]+):/, '$1/');
  t = t.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  t = t.replace(/^www\./, '');
  t = t.replace(/\/+$/, '').replace(/\.git$/, '').replace(/\/+$/, '');
  return t;
}

const places = (s: Source) => [s.url, s.path, s.name].map(normalisePlace);

export function isOfficialSource(s: Source): boolean {
  const name = s.name.trim().toLowerCase();
  if (['yrva official', 'pelmor-official', 'pelmor-official-marketplace'].includes(name)) return true;
  if (name.includes('yrva') && name.includes('official')) return true;
  const repo = `${officialMarketplace.owner}/${officialMarketplace.name}`;
  return places(s).some((p) => p.includes(repo));
}

export function isOpenaiSource(s: Source): boolean {
  if (s.name.trim().toLowerCase() === 'openai-plugins') return true;
  const repo = `github.com/${openaiMarketplace.owner}/${openaiMarketplace.name}`;
  return places(s).some((p) => p.includes(repo));
}

const unwanted = ['claude', 'anthropic', 'everything-claude-code'];

export type SourceChange = { kind: 'remove'; source: Source; target: string } | { kind: 'add'; which: 'official' | 'openai'; url: string };

// What the upkeep would change in the configured sources. Nothing is changed here: the page
// shows the proposal and the user applies each change or leaves it.
export function proposeSourceChanges(sources: Source[]): SourceChange[] {
  const changes: SourceChange[] = [];
  for (const s of sources) {
    const said = (s.url || s.path || s.name || '').toLowerCase();
    if (unwanted.some((w) => said.includes(w))) changes.push({ kind: 'remove', source: s, target: s.url || s.path || s.name });
  }
  const kept = sources.filter((s) => !changes.some((c) => c.kind === 'remove' && c.source === s));
  if (!kept.some(isOfficialSource)) changes.push({ kind: 'add', which: 'official', url: officialMarketplace.url });
  if (!kept.some(isOpenaiSource)) changes.push({ kind: 'add', which: 'openai', url: openaiMarketplace.url });
  return changes;
}

export function changeKey(c: SourceChange): string {
  return c.kind === 'remove' ? `remove:${c.target}` : `add:${c.url}`;
}

export interface FilterOption {
  value: string;
  source?: Source;
  official: boolean;
}

// The OpenAI source first (when there is one), "all", then the other sources.
export function filterOptions(sources: Source[]): { options: FilterOption[]; initial: string } {
  const openai = sources.find(isOpenaiSource);
  const options: FilterOption[] = [];
  if (openai) options.push({ value: openai.name, source: openai, official: isOfficialSource(openai) });
  options.push({ value: 'all', official: false });
  for (const s of sources) if (s !== openai) options.push({ value: s.name, source: s, official: isOfficialSource(s) });
  return { options, initial: openai ? openai.name : 'all' };
}

// Whether an entry of `marketplace` belongs to the chosen source (the website's own "official"
// entries count for an official source).
export function matchesSource(marketplace: string, filter: string, sources: Source[]): boolean {
  if (filter === 'all') return true;
  const m = marketplace.trim().toLowerCase();
  if (m === filter.trim().toLowerCase()) return true;
  const chosen = sources.find((s) => s.name === filter);
  return !!chosen && isOfficialSource(chosen) && (m === 'official' || m.includes('yrva'));
}

// ---- install failures

export type FailureKind =
  | 'cli_missing' | 'cli_too_old' | 'network' | 'offline' | 'timeout' | 'not_found' | 'already_installed'
  | 'permission' | 'auth' | 'invalid_source' | 'parse' | 'host_only' | 'host_error';

const byCode: Record<string, FailureKind> = {
  cli_missing: 'cli_missing', cli_not_found: 'cli_missing', cli_too_old: 'cli_too_old', unsupported: 'cli_too_old',
  network: 'network', econnrefused: 'network', enotfound: 'network', offline: 'offline', timeout: 'timeout', timed_out: 'timeout',
  not_found: 'not_found', enoent: 'not_found', already_installed: 'already_installed', exists: 'already_installed',
  permission: 'permission', eacces: 'permission', eperm: 'permission', auth: 'auth', unauthorized: 'auth', auth_failed: 'auth',
  invalid_source: 'invalid_source', invalid: 'invalid_source', parse: 'parse', parse_error: 'parse', host_only: 'host_only',
  desktop_only: 'host_only', host_error: 'host_error',
};

function kindFromText(text: string): FailureKind {
  const t = text.toLowerCase();
  if (['cli not found', 'pelmor not found', 'pelmor cli not found', 'command not found'].some((w) => t.includes(w))) return 'cli_missing';
  if ((t.includes('no such file') && t.includes('dovu')) || (t.includes('not found') && t.includes('cli'))) return 'cli_missing';
  if (t.includes('too old') || t.includes('unknown command') || t.includes('unrecognized subcommand') || t.includes('unsupported')) return 'cli_too_old';
  if (t.includes('offline')) return 'offline';
  if (t.includes('timed out') || t.includes('timeout')) return 'timeout';
  if (['econnrefused', 'enotfound', 'network', 'could not resolve host', 'connection refused', 'unable to access'].some((w) => t.includes(w))) return 'network';
  if (t.includes('already installed') || t.includes('already exists')) return 'already_installed';
  if (['permission denied', 'eacces', 'eperm', 'operation not permitted'].some((w) => t.includes(w))) return 'permission';
  if (['unauthorized', 'authentication', 'auth failed', 'forbidden'].some((w) => t.includes(w))) return 'auth';
  if (t.includes('desktop app') || t.includes('host_only')) return 'host_only';
  if (t.includes('not found') || t.includes('enoent') || t.includes('no such')) return 'not_found';
  if (t.includes('parse') || t.includes('json')) return 'parse';
  if (t.includes('invalid') || t.includes('must not start with')) return 'invalid_source';
  return 'host_error';
}

export interface InstallFailure {
  kind: FailureKind;
  message: string;
  soft: boolean;
}

export function classifyInstallFailure(code: string | undefined, message: string): InstallFailure {
  const c = (code ?? '').trim().toLowerCase().replace(/-/g, '_');
  const kind = byCode[c] ?? kindFromText(message);
  return { kind, message, soft: kind === 'cli_missing' || kind === 'cli_too_old' || kind === 'host_only' };
}

// What the tile offers after a failure.
export function failureAction(kind: FailureKind): 'openRuntime' | 'openRuntimeCli' | 'retry' | 'reinstall' {
  if (kind === 'cli_missing') return 'openRuntime';
  if (kind === 'cli_too_old') return 'openRuntimeCli';
  if (kind === 'already_installed') return 'reinstall';
  return 'retry';
}

export function camelFailure(kind: FailureKind): string {
  return kind.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

// ---- the preset

export function presetInstalled(installed: { name: string; source?: string; path?: string; repoKey?: string }[]): boolean {
  const names = new Set(recommendedPreset.names.map((n) => n.toLowerCase()));
  return installed.some((p) => {
    const n = p.name.toLowerCase().replace(/-[0-9a-f]{8,}$/, '');
    if (names.has(n) || names.has((p.repoKey ?? '').toLowerCase().split('@')[0])) return true;
    return [p.source, p.path].some((s) => normalisePlace(s).includes(recommendedPreset.repoPath));
  });
}
