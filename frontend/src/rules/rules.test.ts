import { describe, expect, it } from 'vitest';
import { classifyRulesFailure, isRelativeRulePath, normalizeRuleEntries, ruleKindChip } from './rules';

describe('rules dialog answers', () => {
  it('normalises both answer forms', () => {
    const listed = normalizeRuleEntries({ rules: [{ relativePath: ' AGENTS.md ', kind: 'agents_md' }, { path: '.dovu/rules/a.md', kind: 'dovu_rules' }, { kind: 'x' }], hasAgentsMd: false });
    expect(listed.rules.map((r) => r.name)).toEqual(['AGENTS.md', 'a.md']);
    expect(listed.hasAgentsMd).toBe(false);
    expect(normalizeRuleEntries([{ absolutePath: '/p/AGENTS.md', name: 'AGENTS.md', kind: 'agents_md' }]).hasAgentsMd).toBe(true);
  });
  it('names kinds and failures', () => {
    expect(ruleKindChip('nested_agents')).toEqual({ letter: 'N', style: 'nested_agents' });
    expect(ruleKindChip('odd kind!')).toEqual({ letter: 'R', style: 'other' });
    expect(classifyRulesFailure('CONFLICT: file changed on disk')).toBe('conflict');
    expect(classifyRulesFailure('project path is not a directory: /x')).toBe('project');
    expect(classifyRulesFailure('No such file or directory (os error 2)')).toBe('notFound');
    expect(classifyRulesFailure('disk full')).toBe('failed');
    expect(isRelativeRulePath('.dovu/rules/a.md')).toBe(true);
    expect(isRelativeRulePath('C:\\x')).toBe(false);
    expect(isRelativeRulePath('/abs')).toBe(false);
  });
});
