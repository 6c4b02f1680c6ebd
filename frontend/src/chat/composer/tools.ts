// The phone's tools sheet: which page it shows, where Back and Escape lead, and how the
// model list is grouped. The sheet itself (ToolsSheet.tsx) only draws what this decides.
import type { ModelEntry } from './prefs';

export type ToolsPage = 'root' | 'project' | 'model' | 'effort' | 'access' | 'context';

// The page one step back; the effort page hangs under the model page, the rest under the root.
export function backOf(page: ToolsPage): ToolsPage | null {
  if (page === 'root') return null;
  return page === 'effort' ? 'model' : 'root';
}

// What a person does in the sheet. Opening a page, Back and Escape only move between pages;
// the rest are choices, each with the work it hands to the composer.
export type ToolsAction =
  | { kind: 'open'; page: ToolsPage }
  | { kind: 'back' }
  | { kind: 'escape' }
  | { kind: 'attach' }
  | { kind: 'project'; id: string | null }
  | { kind: 'addProject' }
  | { kind: 'model'; id: string }
  | { kind: 'effort'; id: string }
  | { kind: 'mode'; mode: 'agent' | 'plan' | 'ask' }
  | { kind: 'policy'; id: string }
  | { kind: 'compact' };

export type ToolsEffect = Exclude<ToolsAction, { kind: 'open' } | { kind: 'back' } | { kind: 'escape' }>;

// The page the sheet shows after an action (null: the sheet closes) and the work to run.
// Choosing an attachment, a project, a model or compaction closes the sheet; an effort leads
// back to the model page; mode and permission stay on their page to show the new check mark.
export function step(page: ToolsPage, action: ToolsAction): { page: ToolsPage | null; effect: ToolsEffect | null } {
  switch (action.kind) {
    case 'open':
      return { page: action.page, effect: null };
    case 'back':
      return { page: backOf(page) ?? page, effect: null };
    case 'escape':
      return { page: backOf(page), effect: null };
    case 'effort':
      return { page: 'model', effect: action };
    case 'mode':
    case 'policy':
      return { page, effect: action };
    default:
      return { page: null, effect: action };
  }
}

export interface ModelGroup {
  source: string;
  models: ModelEntry[];
}

// Models grouped by where they come from, in the host's order within a group; the official
// group comes first, the others keep the order in which they first appear.
export function modelGroups(models: readonly ModelEntry[]): ModelGroup[] {
  const groups: ModelGroup[] = [];
  for (const m of models) {
    const g = groups.find((x) => x.source === m.source);
    if (g) g.models.push(m);
    else groups.push({ source: m.source, models: [m] });
  }
  const official = groups.findIndex((g) => g.source === 'official');
  if (official > 0) groups.unshift(...groups.splice(official, 1));
  return groups;
}

// The token breakdown rows of the context page: only the roles above zero, with "~" since the
// split is always an estimate.
export function breakdownRows(b: { user: number; assistant: number; thinking: number }): { role: 'user' | 'assistant' | 'thinking'; tokens: number }[] {
  return (['user', 'assistant', 'thinking'] as const).filter((role) => b[role] > 0).map((role) => ({ role, tokens: b[role] }));
}
