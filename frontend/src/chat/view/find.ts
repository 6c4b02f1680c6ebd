// Find in chat: the query, the matches it has in the viewed transcript and the active one.
// Matching is on the text of prompts and replies, without regard to case; occurrences in one
// message do not overlap and are numbered from 0.
import { isPrompt, type TranscriptMessage } from '../transcript';
import { createStore } from '../seam/store';

export interface FindMatch {
  messageId: string;
  occurrence: number;
}

export interface FindState {
  open: boolean;
  query: string;
  active: number;
  // Bumped by each opening request, so an open bar takes the focus again.
  focusTick: number;
}

export const findStore = createStore<FindState>({ open: false, query: '', active: 0, focusTick: 0 });

export function openFind(): void {
  findStore.set((s) => ({ ...s, open: true, focusTick: s.focusTick + 1 }));
}

export function closeFind(): void {
  findStore.set((s) => (s.open || s.query ? { ...s, open: false, query: '', active: 0 } : s));
}

export function setFindQuery(query: string): void {
  findStore.set((s) => ({ ...s, query, active: 0 }));
}

export function stepFind(by: 1 | -1, total: number): void {
  if (total <= 0) return;
  findStore.set((s) => ({ ...s, active: (((s.active + by) % total) + total) % total }));
}

// Start offsets of the non-overlapping occurrences of `needle` (already lower-cased) in `text`.
export function occurrences(text: string, needle: string): number[] {
  const out: number[] = [];
  if (!needle) return out;
  const hay = text.toLowerCase();
  for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) out.push(at);
  return out;
}

const searchable = (m: TranscriptMessage) => isPrompt(m) || (m.role === 'assistant' && !m.marker);

export function findMatches(list: readonly TranscriptMessage[], query: string): FindMatch[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [];
  const out: FindMatch[] = [];
  for (const m of list) {
    if (!searchable(m)) continue;
    const n = occurrences(m.content, needle).length;
    for (let i = 0; i < n; i++) out.push({ messageId: m.id, occurrence: i });
  }
  return out;
}

// The active match, with an index past the end falling back to the first.
export function activeMatch(matches: readonly FindMatch[], active: number): FindMatch | null {
  if (!matches.length) return null;
  return matches[active < matches.length && active >= 0 ? active : 0];
}
