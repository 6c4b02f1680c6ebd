// The rules the worktree menu applies before it calls the host: names, start points, branches,
// pull-request titles and bodies, the path a new worktree will get, which agent-tool worktrees
// belong to the project, and how a push and a pull request together read as one result.
import { maskSecrets } from '../app/logic';

export interface GitWorktree {
  path: string;
  head: string;
  branch: string;
  detached: boolean;
  isMain: boolean;
  locked: boolean;
  prunable: boolean;
}

export interface CliWorktree {
  id: string;
  name: string;
  path: string;
  pathOk: boolean | null;
  status: string;
  kind: string;
  branch: string;
  head: string;
  repoName: string;
  sourceRepo: string;
}

export const limits = { name: 64, startPoint: 256, branch: 256, title: 256, body: 65_536, reason: 600, prNumber: 50_000_000 } as const;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const flag = (v: unknown): boolean => v === true;

// Paths compare without case, slash direction or trailing slashes.
export function samePathKey(path: string): string {
  return path.trim().replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
}

export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  return samePathKey(a) === samePathKey(b);
}

function folderName(path: string): string {
  const parts = path.trim().replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] ?? '';
}

export function readGitWorktrees(reply: unknown): { available: boolean; reason: string; home: string | null; worktrees: GitWorktree[] } {
  const r = (reply ?? {}) as Record<string, unknown>;
  const list = Array.isArray(r.worktrees) ? r.worktrees : [];
  const worktrees = list
    .filter((w): w is Record<string, unknown> => !!w && typeof w === 'object' && typeof (w as Record<string, unknown>).path === 'string')
    .map((w) => ({
      path: text(w.path),
      head: text(w.head),
      branch: text(w.branch),
      detached: flag(w.detached),
      isMain: flag(w.isMain),
      locked: flag(w.locked),
      prunable: flag(w.prunable),
    }));
  return { available: r.available === true, reason: text(r.reason), home: text(r.cliDovuHome) || null, worktrees };
}

export function readCliWorktrees(reply: unknown): { available: boolean; reason: string; worktrees: CliWorktree[] } {
  const r = (reply ?? {}) as Record<string, unknown>;
  const list = Array.isArray(r.worktrees) ? r.worktrees : [];
  const worktrees = list
    .filter((w): w is Record<string, unknown> => !!w && typeof w === 'object')
    .map((w) => ({
      id: text(w.id),
      name: text(w.name),
      path: text(w.path),
      pathOk: typeof w.pathOk === 'boolean' ? w.pathOk : null,
      status: text(w.status),
      kind: text(w.kind),
      branch: text(w.branch),
      head: text(w.head),
      repoName: text(w.repoName),
      sourceRepo: text(w.sourceRepo),
    }));
  return { available: r.available === true, reason: text(r.reason), worktrees };
}

// A worktree's label: its branch; a detached one its folder and short head.
export function displayName(w: Pick<GitWorktree, 'path' | 'branch' | 'detached' | 'head'>): string {
  if (w.branch) return w.branch;
  const folder = folderName(w.path);
  if (w.detached && w.head) return `${folder} @ ${w.head.slice(0, 7)}`;
  return folder;
}

// ---- What the dialogs refuse before calling the host ----

// The error text of a worktree name, or null when it is fine.
export function nameError(raw: string): string | null {
  const name = raw.trim();
  if (!name) return 'worktree name is required';
  if (name === '.' || name === '..') return 'invalid worktree name';
  if ([...name].length > limits.name) return `worktree name too long (max ${limits.name})`;
  if (/[/\\\0]/.test(name)) return 'worktree name must not contain path separators';
  if (!/^[A-Za-z0-9._-]+$/.test(name)) return "worktree name may only contain letters, digits, '.', '_' and '-'";
  if (name.startsWith('-')) return "worktree name must not start with '-'";
  return null;
}

export function startPointError(raw: string): string | null {
  const ref = raw.trim();
  if (!ref) return null;
  if ([...ref].length > limits.startPoint) return 'branch / ref too long';
  if (/[\0\n\r]/.test(ref)) return 'invalid branch / ref';
  if (ref.startsWith('-')) return "branch / ref must not start with '-'";
  return null;
}

export const layoutOf = (choice: string): 'cli' | 'sibling' => (choice.trim().toLowerCase() === 'sibling' ? 'sibling' : 'cli');

export function mainPathOf(list: readonly GitWorktree[], projectPath: string | null): string | null {
  return (list.find((w) => w.isMain) ?? list[0])?.path ?? projectPath ?? null;
}

// Where a new worktree will be made, or null when that cannot be told.
export function pathPreview(opts: { name: string; layout: 'cli' | 'sibling'; mainPath: string | null; home: string | null }): string | null {
  const name = opts.name.trim();
  if (!name || nameError(name) || !opts.mainPath) return null;
  const main = opts.mainPath.trim().replace(/\\/g, '/').replace(/\/+$/, '');
  const repo = folderName(main);
  if (!repo) return null;
  let out: string;
  if (opts.layout === 'cli') {
    const home = (opts.home ?? '~/.pelmor').replace(/[\\/]+$/, '');
    out = `${home}/worktrees/${repo}/${name}`;
  } else {
    const cut = main.lastIndexOf('/');
    const parent = cut > 0 ? main.slice(0, cut) : '';
    out = `${parent}/${repo}-${name}`;
  }
  return samePath(out, main) ? null : out;
}

// A branch to ship: the error text, or the branch itself (null for none).
export function checkBranch(raw: string): { error: string } | { branch: string | null } {
  const b = raw.trim();
  if (!b) return { branch: null };
  if ([...b].length > limits.branch) return { error: 'branch name too long' };
  if (b.startsWith('-')) return { error: "branch must not start with '-'" };
  if (/[\0\n\r]/.test(b)) return { error: 'invalid branch name' };
  if (!/^[A-Za-z0-9._/-]+$/.test(b)) return { error: 'branch contains invalid characters' };
  if (b === 'HEAD' || b === '@') return { branch: null };
  return { branch: b };
}

export function isShippable(available: boolean, detached: boolean, branch: string | null | undefined): boolean {
  if (!available || detached) return false;
  const c = checkBranch(branch ?? '');
  return 'branch' in c && c.branch !== null;
}

const commitTypes = new Set(['feat', 'fix', 'chore', 'docs', 'refactor', 'test', 'ci', 'build', 'perf', 'style', 'revert']);
const blanks = (s: string) => s.replace(/[-_]+/g, ' ').trim();

export function defaultTitle(branch: string | null | undefined): string {
  const b = (branch ?? '').trim();
  if (!b || b === 'HEAD') return 'Ship changes';
  const cut = b.indexOf('/');
  if (cut > 0 && cut < b.length - 1 && commitTypes.has(b.slice(0, cut).toLowerCase())) return `${b.slice(0, cut).toLowerCase()}: ${blanks(b.slice(cut + 1))}`;
  return blanks(b) || 'Ship changes';
}

export function cleanTitle(raw: string): { error: string } | { title: string } {
  const title = raw.replace(/[\0\r\n]/g, ' ').trim();
  if (!title) return { error: 'PR title is required' };
  if ([...title].length > limits.title) return { error: `PR title too long (max ${limits.title})` };
  return { title };
}

export function cleanBody(raw: string): { error: string } | { body: string } {
  const body = raw.replace(/\0/g, '').replace(/\r\n?/g, '\n');
  if ([...body].length > limits.body) return { error: `PR body too long (max ${limits.body})` };
  return { body };
}

// A reason fit to show: secrets masked, at most 600 characters.
export function cleanReason(raw: string): string {
  const masked = maskSecrets(raw);
  const chars = [...masked];
  return chars.length > limits.reason ? `${chars.slice(0, limits.reason).join('')}…` : masked;
}

// ---- Shipping ----

export interface PushReply {
  ok?: boolean;
  available?: boolean;
  reason?: string | null;
}

export interface PrReply extends PushReply {
  url?: string | null;
  stdout?: string | null;
}

export interface ShipResult {
  ok: boolean;
  url: string | null;
  reason: string | null;
  summary: string;
}

const prUrlIn = /https:\/\/github\.com\/[^\s/]+\/[^\s/]+\/pull\/\d+/;

export function shipResult(push: PushReply | null, pr: PrReply | null, wantPr: boolean): ShipResult {
  const pushOk = push?.ok === true;
  const parts = [pushOk ? 'pushed' : push?.available === false ? `push skipped (${push?.reason || 'unavailable'})` : `push failed (${push?.reason || 'error'})`];
  let url: string | null = null;
  let ok: boolean;
  let reason: string | null;
  if (wantPr) {
    url = (pr?.url || '').trim() || (pr?.stdout ?? '').match(prUrlIn)?.[0] || null;
    ok = pr?.ok === true && url !== null;
    if (url && pr?.ok) parts.push(`PR ${url}`);
    else if (pr?.available === false) parts.push(`PR skipped (${pr?.reason || 'gh unavailable'})`);
    else parts.push(`PR failed (${pr?.reason || 'error'})`);
    reason = ok ? null : pr?.reason || (pr?.available === false ? 'gh not available' : pr?.ok !== true ? 'gh pr create failed' : url === null ? 'PR created but URL missing' : 'ship failed');
  } else {
    ok = pushOk;
    reason = ok ? null : push?.reason || (push?.available !== false ? 'git push failed' : 'git not available');
  }
  return { ok, url, reason, summary: parts.join(' · ') };
}

export function prNumberFromUrl(url: string | null | undefined): number | null {
  const m = (url ?? '').match(/\/pull\/(\d+)/);
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) && n >= 1 && n <= limits.prNumber ? n : null;
}

export const prHubPlace = { section: 'runtime', tab: 'tools', anchor: 'settings-anchor-prHub' } as const;

export function prHubHash(number: number | null): string {
  return `#/settings/${prHubPlace.section}/${prHubPlace.tab}${number ? `?pr=${number}` : ''}`;
}

// ---- Removing ----

const forceHints = ['--force', 'use -f', 'modified or untracked', 'contains modified', 'is dirty', 'not empty', 'uncommitted', 'locked'];

export function removalNeedsForce(error: string): boolean {
  const e = error.toLowerCase();
  return forceHints.some((h) => e.includes(h));
}

// ---- The agent tool's worktrees ----

export function cliWorktreesFor(list: readonly CliWorktree[], projectPath: string | null, home: string | null): CliWorktree[] {
  if (!projectPath) return list.slice();
  const p = samePathKey(projectPath);
  const bySource = list.filter((w) => {
    const s = samePathKey(w.sourceRepo);
    return s !== '' && (s === p || s.includes(p) || p.includes(s));
  });
  if (bySource.length) return bySource;
  if (home) {
    const root = `${samePathKey(home)}/worktrees/`;
    if (p.startsWith(root)) {
      const name = p.slice(root.length).split('/')[0];
      const same = list.filter((w) => name && samePathKey(w.path).includes(`/worktrees/${name}/`));
      if (same.length) return same;
    }
  }
  const repo = folderName(p);
  const byName = list.filter((w) => (repo && w.repoName.toLowerCase() === repo) || (repo && samePathKey(w.path).includes(`/worktrees/${repo}/`)));
  if (byName.length) return byName;
  return list.slice();
}

export function cliWorktreeOpenable(w: CliWorktree): boolean {
  return !!w.path && w.pathOk !== false && !['missing', 'gone', 'removed'].includes(w.status.toLowerCase());
}
