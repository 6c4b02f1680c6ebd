import { beforeEach, describe, expect, it } from 'vitest';
import type { TranscriptMessage } from '../transcript';
import { activeMatch, closeFind, findMatches, findStore, occurrences, openFind, setFindQuery, stepFind } from './find';

const msg = (id: string, role: TranscriptMessage['role'], content: string, extra: Partial<TranscriptMessage> = {}): TranscriptMessage => ({
  id, role, content, isError: false, attachments: [], createdAt: '', streaming: false, ...extra,
});

describe('find in chat', () => {
  beforeEach(() => closeFind());

  it.each([
    ['aaaa', 'aa', [0, 2]],
    ['Login LOGIN login', 'login', [0, 6, 12]],
    ['nothing here', 'x', []],
    ['anything', '', []],
  ])('occurrences of %j in %j do not overlap', (text, needle, want) => {
    expect(occurrences(text, needle)).toEqual(want);
  });

  it('matches prompts and replies in transcript order, trimmed and without regard to case', () => {
    const list = [
      msg('p', 'user', 'Fix the Login form'),
      msg('tool', 'tool', 'login.ts', { marker: 'tool_step' }),
      msg('steer', 'user', 'also login', { marker: 'interjection' }),
      msg('r', 'assistant', 'Login fixed; login works'),
      msg('end', 'assistant', 'turn_end|login', { marker: 'turn_end' }),
    ];
    expect(findMatches(list, '  LOGIN ')).toEqual([
      { messageId: 'p', occurrence: 0 },
      { messageId: 'r', occurrence: 0 },
      { messageId: 'r', occurrence: 1 },
    ]);
    expect(findMatches(list, '   ')).toEqual([]);
  });

  it('walks the matches with wrap-around; typing goes back to the first; an index past the end reads as the first', () => {
    openFind();
    setFindQuery('a');
    stepFind(-1, 3);
    expect(findStore.get().active).toBe(2);
    stepFind(1, 3);
    expect(findStore.get().active).toBe(0);
    stepFind(1, 0);
    expect(findStore.get().active).toBe(0);
    stepFind(1, 3);
    setFindQuery('ab');
    expect(findStore.get().active).toBe(0);
    const matches = [{ messageId: 'x', occurrence: 0 }];
    expect(activeMatch(matches, 5)).toEqual(matches[0]);
    expect(activeMatch([], 0)).toBeNull();
    closeFind();
    expect(findStore.get()).toMatchObject({ open: false, query: '' });
  });
});
