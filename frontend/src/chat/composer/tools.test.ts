import { describe, expect, it } from 'vitest';
import type { ModelEntry } from './prefs';
import { backOf, breakdownRows, modelGroups, step, type ToolsAction, type ToolsPage } from './tools';

describe('tools sheet pages', () => {
  const pages: ToolsPage[] = ['root', 'project', 'model', 'effort', 'access', 'context'];

  it('Back leads to the root, from effort to the model page, and the root has none', () => {
    const expected: Record<ToolsPage, ToolsPage | null> = { root: null, project: 'root', model: 'root', effort: 'model', access: 'root', context: 'root' };
    for (const p of pages) expect([p, backOf(p)]).toEqual([p, expected[p]]);
  });

  it('Escape steps back one page and closes on the root; Back never closes', () => {
    for (const p of pages) {
      expect([p, step(p, { kind: 'escape' })]).toEqual([p, { page: backOf(p), effect: null }]);
      expect([p, step(p, { kind: 'back' }).page]).toEqual([p, backOf(p) ?? p]);
    }
    // Two presses from the effort page: model, then root; the third closes.
    let at: ToolsPage | null = 'effort';
    const trail: (ToolsPage | null)[] = [];
    for (let i = 0; i < 3 && at; i++) trail.push((at = step(at, { kind: 'escape' }).page));
    expect(trail).toEqual(['model', 'root', null]);
  });

  it('each choice hands its work over and lands where the sheet should be', () => {
    const table: [ToolsPage, ToolsAction, ToolsPage | null][] = [
      ['root', { kind: 'open', page: 'context' }, 'context'],
      ['root', { kind: 'attach' }, null],
      ['project', { kind: 'project', id: null }, null],
      ['project', { kind: 'project', id: 'p2' }, null],
      ['project', { kind: 'addProject' }, null],
      ['model', { kind: 'model', id: 'pelmor-2.1-pro' }, null],
      ['model', { kind: 'open', page: 'effort' }, 'effort'],
      ['effort', { kind: 'effort', id: 'low' }, 'model'],
      ['access', { kind: 'mode', mode: 'plan' }, 'access'],
      ['access', { kind: 'policy', id: 'accept_edits' }, 'access'],
      ['context', { kind: 'compact' }, null],
    ];
    for (const [from, action, to] of table) {
      const r = step(from, action);
      expect([from, action.kind, r.page]).toEqual([from, action.kind, to]);
      expect(r.effect).toEqual(action.kind === 'open' ? null : action);
    }
  });
});

describe('tools sheet content', () => {
  const m = (id: string, source: string): ModelEntry => ({ id, label: id, source, efforts: [], contextWindow: null });

  it('groups models by source with the official group first, keeping the host order inside', () => {
    const groups = modelGroups([m('c1', 'custom'), m('o1', 'official'), m('x1', 'gateway'), m('o2', 'official'), m('c2', 'custom')]);
    expect(groups.map((g) => [g.source, g.models.map((x) => x.id)])).toEqual([
      ['official', ['o1', 'o2']],
      ['custom', ['c1', 'c2']],
      ['gateway', ['x1']],
    ]);
    expect(modelGroups([])).toEqual([]);
  });

  it('lists only the roles with tokens in the breakdown', () => {
    expect(breakdownRows({ user: 0, assistant: 0, thinking: 0 })).toEqual([]);
    expect(breakdownRows({ user: 120, assistant: 0, thinking: 40 })).toEqual([
      { role: 'user', tokens: 120 },
      { role: 'thinking', tokens: 40 },
    ]);
  });
});
