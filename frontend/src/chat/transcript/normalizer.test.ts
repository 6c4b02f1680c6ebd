import { describe, expect, it } from 'vitest';
import { createNormalizer, mergeStreamChunk, mergeToolStep, normalizeTranscript, storedToTranscript, type ChatMessageStored, type TranscriptMessage } from './index';

const chunk = (text: string, done = false) => ({ sessionId: 's', messageId: 'live', text, done, kind: 'assistant', thoughtPhase: 'none' });
// A stored chat of 60 messages: prompts, tool steps and replies, some with thinking.
function storedChat(): ChatMessageStored[] {
  const out: ChatMessageStored[] = [];
  const at = (i: number) => new Date(Date.parse('2026-01-01T00:00:00Z') + i * 1000).toISOString();
  for (let i = 0; out.length < 60; i++) {
    out.push({ id: `u${i}`, role: 'user', content: `Question ${i}`, thought: null, createdAt: at(i * 3), isError: false, attachments: [] } as ChatMessageStored);
    if (i % 4 === 1) out.push({ id: `tool-c${i}`, role: 'tool', content: `tool_step|completed|read|Read src/file${i}.ts\nfound`, thought: null, createdAt: at(i * 3 + 1), isError: false, attachments: [], marker: 'tool_step' } as ChatMessageStored);
    out.push({ id: `a${i}`, role: 'assistant', content: `Answer ${i}\n\n- a point`, thought: i % 3 === 0 ? 'thinking first' : null, createdAt: at(i * 3 + 2), isError: false, attachments: [] } as ChatMessageStored);
  }
  return out.slice(0, 60);
}
const base = () => storedToTranscript(storedChat());
const user = (id: string): TranscriptMessage => ({ id, role: 'user', content: `prompt ${id}`, isError: false, attachments: [], createdAt: '2026-01-01T00:00:00Z', streaming: false });

// Each case is a run of lists shown one after the other; the remembering normaliser must give
// what normalising each list from scratch gives.
describe('the remembering normaliser gives what normalising afresh gives', () => {
  it.each([
    ['a reply streaming at the end', (l: TranscriptMessage[]) => [l, mergeStreamChunk(l, chunk('a')), mergeStreamChunk(mergeStreamChunk(l, chunk('a')), chunk('b'))]],
    ['older history put in front', (l: TranscriptMessage[]) => [l.slice(30), l.slice(10), l]],
    ['a message in the middle replaced', (l: TranscriptMessage[]) => [l, l.map((m, i) => (i === 20 ? { ...m, content: `${m.content} edited` } : m))]],
    ['turns dropped from the end', (l: TranscriptMessage[]) => [l, l.slice(0, 41), l.slice(0, 40), l]],
    ['a new prompt, then a tool step and a reply', (l: TranscriptMessage[]) => {
      const asked = [...l, user('u-new')];
      const tooled = mergeToolStep(asked, { toolCallId: 'c-new', status: 'in_progress', title: 'Read', kind: 'read', detail: '', path: '/a.ts', input: '', parentId: null });
      return [l, asked, tooled, mergeStreamChunk(tooled, chunk('done it')), mergeStreamChunk(mergeStreamChunk(tooled, chunk('done it')), chunk('', true))];
    }],
  ] as [string, (l: TranscriptMessage[]) => TranscriptMessage[][]][])('%s', (_, lists) => {
    const normalize = createNormalizer();
    for (const list of lists(base())) expect(normalize(list)).toEqual(normalizeTranscript(list));
  });

  it('keeps the output of turns that did not change', () => {
    const normalize = createNormalizer();
    const l = base();
    const before = normalize(l);
    const after = normalize(mergeStreamChunk(l, chunk('more')));
    expect(after.slice(0, before.length - 1).every((m, i) => m === before[i])).toBe(true);
  });
});
