// The checks a SKILL.md passes before it is saved from the in-app editor (and on "Validate"),
// and the classes of the host's failures for the editor's messages.

export const skillFileLimit = 2097152;
export const skillDescriptionLimit = 2000;

export type SkillIssueKind =
  | 'too_large'
  | 'empty'
  | 'missing_frontmatter'
  | 'unclosed_frontmatter'
  | 'invalid_frontmatter'
  | 'missing_name'
  | 'invalid_name'
  | 'name_mismatch'
  | 'missing_description'
  | 'empty_body';

export interface SkillIssue {
  kind: SkillIssueKind;
  severity: 'err' | 'warn';
  detail: string;
}

export interface SkillCheck {
  ok: boolean;
  blocking: boolean;
  sizeBytes: number;
  name: string | null;
  description: string | null;
  issues: SkillIssue[];
}

/** The skill name rule of new skills and front matter: lower-case a–z, digits and single hyphens. */
export function normalizeSkillName(raw: string): string | null {
  const name = raw
    .trim()
    .toLowerCase()
    .replace(/[\s_]+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  if (name.length < 2 || name.length > 64 || name === 'bundled' || !/^[a-z0-9].*[a-z0-9]$/.test(name)) return null;
  return name;
}

const blocking = new Set<SkillIssueKind>(['too_large', 'empty', 'missing_frontmatter', 'unclosed_frontmatter', 'invalid_frontmatter', 'missing_name', 'invalid_name']);

export function checkSkillMd(text: string, folder?: string): SkillCheck {
  const sizeBytes = new TextEncoder().encode(text).length;
  const issues: SkillIssue[] = [];
  const done = (name: string | null, description: string | null): SkillCheck => {
    const isBlocking = issues.some((i) => blocking.has(i.kind));
    return { ok: issues.length === 0, blocking: isBlocking, sizeBytes, name, description, issues };
  };
  const add = (kind: SkillIssueKind, detail = '') => issues.push({ kind, severity: blocking.has(kind) ? 'err' : 'warn', detail });
  if (sizeBytes > skillFileLimit) {
    add('too_large', `${sizeBytes} > ${skillFileLimit}`);
    return done(null, null);
  }
  if (text.trim() === '') {
    add('empty');
    return done(null, null);
  }
  const lines = text.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n').split('\n');
  let at = 0;
  while (at < lines.length && lines[at].trim() === '') at++;
  if (at >= lines.length || !/^---[ \t]*$/.test(lines[at])) {
    add('missing_frontmatter', 'SKILL.md must start with a YAML frontmatter block (---).');
    return done(null, null);
  }
  const close = lines.findIndex((l, i) => i > at && l.trim() === '---');
  if (close < 0) {
    add('unclosed_frontmatter', 'Closing --- for frontmatter not found.');
    return done(null, null);
  }
  const fields: Record<string, string> = {};
  for (const line of lines.slice(at + 1, close)) {
    if (line.trim() === '' || line.startsWith('#')) continue;
    if (/^\s/.test(line)) {
      add('invalid_frontmatter', 'Nested or multi-line YAML is not supported in the app editor.');
      return done(null, null);
    }
    const m = /^([A-Za-z0-9_-]+)\s*:(.*)$/.exec(line);
    if (!m) {
      add('invalid_frontmatter', `Unrecognized frontmatter line: ${line.slice(0, 80)}`);
      return done(null, null);
    }
    let value = m[2].trim();
    if (value.length >= 2 && value[0] === '"' && value.endsWith('"')) value = value.slice(1, -1).replace(/\\"/g, '"');
    else if (value.length >= 2 && value[0] === "'" && value.endsWith("'")) value = value.slice(1, -1);
    fields[m[1].toLowerCase()] = value;
  }
  const name = fields.name?.trim() || null;
  const description = fields.description?.trim() || null;
  if (!name) add('missing_name');
  else if (normalizeSkillName(name) !== name) add('invalid_name', name);
  else if (folder && normalizeSkillName(folder) !== name) add('name_mismatch', `frontmatter=${name}, folder=${folder}`);
  if (!description) add('missing_description');
  else if (description.length > skillDescriptionLimit) add('missing_description', `description longer than ${skillDescriptionLimit} characters (scaffold limit)`);
  if (lines.slice(close + 1).join('\n').trim() === '') add('empty_body');
  return done(name, description);
}

export type SkillFailureKind =
  | 'host_only'
  | 'conflict'
  | 'bundled_readonly'
  | 'path_outside'
  | 'path_denied'
  | 'too_large'
  | 'not_a_file'
  | 'not_found'
  | 'already_exists'
  | 'invalid_name'
  | 'host_error';

/** What kind of failure a host error text describes, for the message the editor shows. */
export function classifySkillFailure(text: string, phase: 'load' | 'save' | 'create'): SkillFailureKind {
  const t = text.toLowerCase();
  const has = (...words: string[]) => words.some((w) => t.includes(w));
  if (has('not available', 'requires the desktop', 'host only')) return 'host_only';
  if (has('conflict:')) return 'conflict';
  if (has('bundled')) return 'bundled_readonly';
  if (has('outside known skills', 'outside skills root') || (t.includes('outside') && t.includes('skill'))) return 'path_outside';
  if (has('path not allowed', 'traversal', 'only skill.md')) return 'path_denied';
  if (has('too large')) return 'too_large';
  if (has('not a file', 'is a directory', 'not_a_file')) return 'not_a_file';
  if (has('not found', 'enoent', 'no such file')) return 'not_found';
  if (phase === 'create' && has('already exist', 'already_exist', 'file exists', 'eexist')) return 'already_exists';
  if (has('skill name', 'name is required', 'name too', 'name is reserved')) return 'invalid_name';
  return 'host_error';
}
