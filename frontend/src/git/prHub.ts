// How the pull-request card reads the host's replies: the pull requests, their checks and
// comments, the one-line checks summary, and what an unavailable listing means.
export interface PrCheck {
  name: string;
  workflow: string;
  state: string;
  bucket: string;
  description: string;
  link: string;
}

export interface PrComment {
  id: string;
  author: string;
  kind: string;
  state: string;
  body: string;
  excerpt: string;
  url: string;
}

export interface PullRequest {
  number: number;
  title: string;
  url: string;
  author: string;
  head: string;
  base: string;
  draft: boolean;
  mergeable: string;
  // The listing's own summary of the checks, when it came with one.
  checks: ChecksSummary | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const record = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function authorOf(v: unknown): string {
  if (typeof v === 'string') return v;
  const a = record(v);
  return text(a.login) || text(a.name);
}

export function readChecks(list: unknown): PrCheck[] {
  return (Array.isArray(list) ? list : []).map((c) => {
    const r = record(c);
    return { name: text(r.name), workflow: text(r.workflow), state: text(r.state), bucket: text(r.bucket).toLowerCase(), description: text(r.description), link: text(r.link) };
  });
}

export function readPrs(reply: unknown): PullRequest[] {
  const list = record(reply).prs;
  const seen = new Set<number>();
  const out: PullRequest[] = [];
  for (const item of Array.isArray(list) ? list : []) {
    const r = record(item);
    const number = typeof r.number === 'number' ? r.number : Number(r.number);
    if (!Number.isSafeInteger(number) || number < 1 || seen.has(number)) continue;
    seen.add(number);
    out.push({
      number,
      title: text(r.title),
      url: text(r.url),
      author: authorOf(r.author),
      head: text(r.headRefName ?? r.head),
      base: text(r.baseRefName ?? r.base),
      draft: r.isDraft === true || r.draft === true,
      mergeable: text(r.mergeable),
      checks: readSummary(r.checks),
    });
  }
  return out;
}

export function readComments(list: unknown): PrComment[] {
  return (Array.isArray(list) ? list : []).map((c) => {
    const r = record(c);
    return { id: text(r.id), author: authorOf(r.author), kind: text(r.kind), state: text(r.state), body: text(r.body), excerpt: text(r.excerpt), url: text(r.url) };
  });
}

export type Overall = 'none' | 'fail' | 'pending' | 'mixed' | 'pass';

export interface ChecksSummary {
  pass: number;
  fail: number;
  pending: number;
  skip: number;
  cancel: number;
  overall: Overall;
}

export function summariseChecks(checks: readonly PrCheck[]): ChecksSummary {
  const s = { pass: 0, fail: 0, pending: 0, skip: 0, cancel: 0 };
  for (const c of checks) {
    if (c.bucket === 'pass') s.pass++;
    else if (c.bucket === 'fail') s.fail++;
    else if (c.bucket === 'skipping') s.skip++;
    else if (c.bucket === 'cancel') s.cancel++;
    else s.pending++;
  }
  const overall: Overall = !checks.length ? 'none' : s.fail ? 'fail' : s.pending ? 'pending' : s.cancel && !s.pass ? 'mixed' : 'pass';
  return { ...s, overall };
}

const count = (v: unknown): number => (typeof v === 'number' && Number.isSafeInteger(v) && v > 0 ? v : 0);

function readSummary(v: unknown): ChecksSummary | null {
  if (Array.isArray(v)) return summariseChecks(readChecks(v));
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const s = { pass: count(r.pass), fail: count(r.fail), pending: count(r.pending), skip: count(r.skipping), cancel: count(r.cancel) };
  const any = s.pass + s.fail + s.pending + s.skip + s.cancel > 0;
  const overall: Overall = !any ? 'none' : s.fail ? 'fail' : s.pending ? 'pending' : s.cancel && !s.pass ? 'mixed' : 'pass';
  return { ...s, overall };
}

export function checksBadge(s: ChecksSummary, noChecks: string): string {
  const parts = [
    s.pass ? `${s.pass} pass` : '',
    s.fail ? `${s.fail} fail` : '',
    s.pending ? `${s.pending} pending` : '',
    s.cancel ? `${s.cancel} cancel` : '',
    s.skip ? `${s.skip} skip` : '',
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : noChecks;
}

export type Unavailable = 'git' | 'repo' | 'gh' | 'list';

// What an unavailable listing's reason means for the card.
export function classifyReason(reason: string, ghFound: boolean | undefined): Unavailable {
  const r = reason.trim().toLowerCase();
  let kind: Unavailable | 'path' | 'other' = 'other';
  if (r.includes('empty path') || r === 'empty') kind = 'path';
  else if (r.includes('not a directory') || r.includes('not a dir')) kind = 'path';
  else if (r.includes('git not available') || r === 'no git') kind = 'git';
  else if (r.includes('not a git') || r.includes('not a repository')) kind = 'repo';
  else if (r.includes('gh not') || r.includes('gh cli') || r.includes('github cli') || r === 'no gh' || (r.includes('command not found') && r.includes('gh'))) kind = 'gh';
  else if (r.includes('gh ') || r.includes('failed')) kind = 'list';
  if (ghFound === false && kind !== 'git' && kind !== 'repo') return 'gh';
  return kind === 'git' || kind === 'repo' || kind === 'gh' ? kind : 'list';
}

export function mergeKey(mergeable: string): string | null {
  if (!mergeable) return null;
  const m = mergeable.toUpperCase();
  return m === 'MERGEABLE' ? 'mergeable' : m === 'CONFLICTING' ? 'conflicts' : 'unknown';
}

export function reviewStateKey(state: string): string | null {
  switch (state.toUpperCase()) {
    case 'APPROVED':
      return 'approved';
    case 'CHANGES_REQUESTED':
      return 'changesRequested';
    case 'COMMENTED':
      return 'commented';
    case 'DISMISSED':
      return 'dismissed';
    default:
      return null;
  }
}

// A link the card may open: only web addresses.
export function webLink(url: string): string | null {
  return /^https?:\/\/[^\s]+$/i.test(url.trim()) ? url.trim() : null;
}
