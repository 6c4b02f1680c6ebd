import { describe, expect, it } from 'vitest';
import { cleanPrompt, promptTokens, rankSkills, readRecentSkills, rememberRecentSkill, shownSkills, skillId, usableSkills } from './skillRanking';

const skills = usableSkills([
  { name: 'react-performance' },
  { name: 'perf-notes', description: 'Notes on performance work' },
  { name: 'ui-kit', description: 'Shared components' },
  { name: 'colours', description: 'A ui palette' },
  { name: 'hidden', enabled: false },
  { name: 'not mine', description: 'spaces are no id' },
]);

describe('skill ranking', () => {
  it('ranks the skill named for a React re-render prompt first', () => {
    const prompt = 'Please help me optimise React re-render performance';
    expect(promptTokens(prompt).slice(0, 6)).toEqual(['react', 'render', 'performance', 'optimise', 'optimize', 're']);
    const ranked = rankSkills(skills, prompt);
    expect(ranked[0].name).toBe('react-performance');
    expect(ranked[0].matchScore).toBe(51);
    expect(ranked.find((s) => s.name === 'perf-notes')?.matchScore).toBe(7);
  });

  it('folds Vietnamese and drops a lone short description hit', () => {
    expect(promptTokens('tối ưu hiệu năng').slice(0, 3)).toEqual(['performance', 'optimize', 'bundle']);
    expect(rankSkills(skills, 'ui').map((s) => s.name)).not.toContain('colours');
  });

  it('shows the recent-first list for short or reference-only prompts', () => {
    expect(cleanPrompt('[[skill:ui-kit]] /review  ')).toBe('');
    for (const prompt of ['abc', '[[skill:ui-kit]] /review']) {
      const shown = shownSkills(skills, prompt, '', ['ui-kit']);
      expect(shown.entries[0].name).toBe('ui-kit');
      expect(shown.entries).toHaveLength(4);
    }
  });

  it('reads skill ids and keeps usable skills only', () => {
    expect(skillId('[[SKILL: /deploy ]]')).toBe('deploy');
    expect(skillId('two words')).toBeNull();
    expect(skills.map((s) => s.id)).toEqual(['react-performance', 'perf-notes', 'ui-kit', 'colours']);
  });

  describe('recent list', () => {
    it('moves a pick to the front once and holds twelve', () => {
      const kept = new Map<string, string>();
      const store = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
      for (let i = 0; i < 14; i++) rememberRecentSkill(`s${i}`, store);
      rememberRecentSkill('s5', store);
      rememberRecentSkill('s5', store);
      const recent = readRecentSkills(store);
      expect(recent).toHaveLength(12);
      expect(recent[0]).toBe('s5');
      expect(recent.filter((r) => r === 's5')).toHaveLength(1);
    });
  });
});
