// What the rules dialog makes of the host's answers: the entries, the kind chips and the
// failure messages.

export interface RuleEntry {
  name: string;
  relativePath: string;
  absolutePath: string;
  kind: string;
}

const chips: Record<string, string> = { agents_md: 'A', claude_md: 'C', dovu_rules: 'D', nested_agents: 'N' };

export function ruleKindChip(kind: string): { letter: string; style: string } {
  const style = kind.replace(/[^A-Za-z0-9_]/g, '') || 'other';
  return { letter: chips[kind] ?? 'R', style: chips[kind] ? style : 'other' };
}

export function normalizeRuleEntries(answer: unknown): { rules: RuleEntry[]; hasAgentsMd: boolean } {
  const list = Array.isArray(answer) ? answer : ((answer as { rules?: unknown[] } | null)?.rules ?? []);
  const rules: RuleEntry[] = [];
  for (const raw of list as Record<string, unknown>[]) {
    const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
    const relativePath = str(raw?.relativePath) || str(raw?.path);
    const absolutePath = str(raw?.absolutePath);
    if (!relativePath && !absolutePath) continue;
    const name = str(raw?.name) || relativePath.split('/').pop() || relativePath || absolutePath;
    rules.push({ name, relativePath, absolutePath, kind: str(raw?.kind) });
  }
  const hasAgentsMd = Array.isArray(answer) ? rules.some((r) => r.kind === 'agents_md') : !!(answer as { hasAgentsMd?: boolean } | null)?.hasAgentsMd;
  return { rules, hasAgentsMd };
}

export function isRelativeRulePath(path: string): boolean {
  return path.trim() !== '' && !path.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(path);
}

export type RulesFailure = 'conflict' | 'desktop' | 'project' | 'denied' | 'notFound' | 'truncated' | 'noPath' | 'failed';

export function classifyRulesFailure(text: string): RulesFailure {
  const t = text.toLowerCase();
  const has = (...w: string[]) => w.some((x) => t.includes(x));
  if (has('conflict:')) return 'conflict';
  if (has('requires the desktop', 'desktop app')) return 'desktop';
  if (has('no project', 'need project', 'select a project', 'project path')) return 'project';
  if (has('permission denied', 'access denied', 'eacces', 'not trusted', 'untrusted')) return 'denied';
  if (has('not found', 'enoent', 'no such file')) return 'notFound';
  if (has('truncated')) return 'truncated';
  if (has('empty path', 'no path', 'missing path')) return 'noPath';
  return 'failed';
}
