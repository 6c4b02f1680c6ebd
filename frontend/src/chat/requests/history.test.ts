import { describe, expect, it } from 'vitest';
import { filterHistory, historyLine, historyTime, historyTitle, readHistory, type HistoryFilter } from './history';
import type { PlanHistoryEntry } from './model';

const e = (sessionId: string, decision: PlanHistoryEntry['decision'], title: string, bodyPreview: string): PlanHistoryEntry => ({ sessionId, decision, title, bodyPreview, at: '2026-03-04T05:06:00Z' });
const list = [
  e('s-1', 'approved', 'Login fix', '1. Read the form\n2. Fix the handler'),
  e('session-abcdefghij', 'abandoned', '', 'Rewrite everything'),
  e('s-3', 'completed', 'CSS tidy', 'Sort the rules'),
];

describe('plan history', () => {
  it.each<[string, string, HistoryFilter, string[]]>([
    ['everything', '', 'all', ['s-1', 'session-abcdefghij', 's-3']],
    ['by decision', '', 'completed', ['s-3']],
    ['title, case ignored', 'LOGIN', 'all', ['s-1']],
    ['preview text', 'handler', 'all', ['s-1']],
    ['the shown id of an untitled entry', 'session-', 'all', ['session-abcdefghij']],
    ['search and filter together', 'rewrite', 'approved', []],
    ['blank search is no search', '   ', 'abandoned', ['session-abcdefghij']],
  ])('%s', (_, query, filter, ids) => {
    expect(filterHistory(list, query, filter).map((x) => x.sessionId)).toEqual(ids);
  });

  it.each<[PlanHistoryEntry, string]>([
    [list[0], 'Login fix'],
    [list[1], 'session-…'],
    [e('short-id-12c', 'approved', ' ', ''), 'short-id-12c'],
  ])('title of %j', (entry, title) => {
    expect(historyTitle(entry)).toBe(title);
  });

  it('one line, at most 100 characters', () => {
    expect(historyLine('a\n\n b')).toBe('a b');
    expect(historyLine('x'.repeat(101))).toBe(`${'x'.repeat(100)}…`);
    expect(historyLine('x'.repeat(100))).toBe('x'.repeat(100));
  });

  it('reads only well-formed entries', () => {
    expect(readHistory([list[0], null, { ...list[1], decision: 'maybe' }, { sessionId: 1 }])).toEqual([list[0]]);
    expect(readHistory('nope')).toEqual([]);
  });

  it('an unparsable time is shown as stored', () => {
    expect(historyTime('yesterday')).toBe('yesterday');
    expect(historyTime('2026-03-04T05:06:00Z', 'en-US')).toMatch(/Mar 4, 2026/);
  });
});
