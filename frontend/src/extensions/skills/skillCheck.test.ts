import { describe, expect, it } from 'vitest';
import { checkSkillMd, classifySkillFailure, normalizeSkillName } from './skillCheck';

const kinds = (text: string, folder?: string) => checkSkillMd(text, folder).issues.map((i) => i.kind);

describe('SKILL.md check', () => {
  it.each([
    ['---\nname: deploy\ndescription: Ships it\n---\nSteps\n', [], 'deploy'],
    ['\n\n---  \nname: deploy\ndescription: x\n---\nbody', [], 'deploy'],
    ['\uFEFF---\r\nname: deploy\r\ndescription: "say \\"hi\\""\r\n---\r\nbody', [], 'deploy'],
    ['# Title only\n', ['missing_frontmatter'], null],
    ['---\nname: deploy\n', ['unclosed_frontmatter'], null],
    ['---\nname: deploy\n  nested: yes\n---\nbody', ['invalid_frontmatter'], null],
    ['---\nnot a pair\n---\nbody', ['invalid_frontmatter'], null],
    ['---\ndescription: x\n---\nbody', ['missing_name'], null],
    ['---\nname: Deploy Now\ndescription: x\n---\nbody', ['invalid_name'], 'Deploy Now'],
    ['---\nname: deploy\n---\n', ['missing_description', 'empty_body'], 'deploy'],
    ['   \n', ['empty'], null],
  ])('%j', (text, expected, name) => {
    expect(kinds(text)).toEqual(expected);
    expect(checkSkillMd(text).name).toBe(name);
  });

  it('counts bytes, not characters, against the 2 MiB limit', () => {
    const body = '---\nname: ab\ndescription: x\n---\n';
    expect(kinds(body + 'x'.repeat(2097152 - body.length))).toEqual([]);
    expect(kinds(body + 'x'.repeat(2097153 - body.length))).toEqual(['too_large']);
    expect(kinds('é'.repeat(1048577))).toEqual(['too_large']);
  });

  it('flags a name that is not its folder and a long description', () => {
    expect(kinds('---\nname: deploy\ndescription: x\n---\nbody', 'ship-it')).toEqual(['name_mismatch']);
    expect(checkSkillMd(`---\nname: ab\ndescription: ${'d'.repeat(2001)}\n---\nbody`).blocking).toBe(false);
  });

  it('normalises new names', () => {
    expect(normalizeSkillName('My Skill_Name')).toBe('my-skill-name');
    expect(normalizeSkillName('a')).toBeNull();
    expect(normalizeSkillName('a'.repeat(65))).toBeNull();
    expect(normalizeSkillName('Bundled')).toBeNull();
  });
});

describe('host failure classes', () => {
  it.each([
    ['CONFLICT: file changed on disk (mtime 2, expected 1)', 'save', 'conflict'],
    ['path not allowed: bundled skills are read-only', 'load', 'bundled_readonly'],
    ['path not allowed: outside known skills roots', 'load', 'path_outside'],
    ['path not allowed: traversal', 'load', 'path_denied'],
    ['file too large to save in-app (max 2097152 bytes)', 'save', 'too_large'],
    ['not a file: /x/SKILL.md', 'save', 'not_a_file'],
    ['skill name too short (min 2 characters after sanitize)', 'create', 'invalid_name'],
    ['Command skill_read not found', 'load', 'not_found'],
    ['disk full', 'save', 'host_error'],
  ] as const)('%s', (text, phase, kind) => expect(classifySkillFailure(text, phase)).toBe(kind));
});
