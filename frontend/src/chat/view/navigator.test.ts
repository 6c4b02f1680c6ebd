import { describe, expect, it } from 'vitest';
import type { TranscriptMessage } from '../transcript';
import { chatNotices, hasNodes, messageNodes, nodePreview, type NoticeInput } from './navigator';

const msg = (id: string, role: TranscriptMessage['role'], content: string, extra: Partial<TranscriptMessage> = {}): TranscriptMessage => ({
  id, role, content, isError: false, attachments: [], createdAt: '', streaming: false, ...extra,
});

describe('message nodes', () => {
  it('one node per prompt and per reply, skipping what is no message of its own', () => {
    const list = [
      msg('u1', 'user', 'Fix   the\nlogin'),
      msg('a1', 'assistant', 'Done.'),
      msg('e1', 'assistant', '', { marker: 'turn_end', toolStatus: 'user_stop' }),
      msg('i1', 'user', 'also the tests', { marker: 'interjection' }),
      msg('c1', 'assistant', 'summary', { marker: 'context_compact' }),
      msg('t1', 'tool', 'read_file'),
      msg('u2', 'user', ''),
      msg('a2', 'assistant', '   '),
      msg('a3', 'assistant', 'Could not connect', { isError: true }),
      msg('u3', 'user', 'again'),
      msg('a4', 'assistant', '', { streaming: true }),
    ];
    expect(messageNodes(list).map((n) => [n.id, n.messageIndex, n.nodeIndex, n.role, n.preview, n.status, n.promptIndex])).toEqual([
      ['u1', 0, 0, 'user', 'Fix the login', 'done', 0],
      ['a1', 1, 1, 'assistant', 'Done.', 'done', undefined],
      ['u2', 6, 2, 'user', '…', 'done', 1],
      ['a3', 8, 3, 'assistant', 'Could not connect', 'error', undefined],
      ['u3', 9, 4, 'user', 'again', 'done', 2],
      ['a4', 10, 5, 'assistant', '…', 'pending', undefined],
    ]);
    // Whether there are enough nodes for the navigator, without building them all.
    for (let n = 0; n <= 7; n++) expect(hasNodes(list, n)).toBe(messageNodes(list).length >= n);
    expect(hasNodes(list.slice(2, 6), 1)).toBe(false);
  });

  it.each<[string, string]>([
    ['a'.repeat(72), 'a'.repeat(72)],
    ['a'.repeat(73), `${'a'.repeat(71)}…`],
    ['  \n\t ', '…'],
    [' two  words ', 'two words'],
    [`${'a'.repeat(72)}   \n`, 'a'.repeat(72)],
    [`${'a'.repeat(71)} b`, `${'a'.repeat(71)}…`],
    [`\u00a0\u2003 ${'word '.repeat(40)}`, `${'word '.repeat(15).slice(0, 71)}…`],
    [`x${' '.repeat(10_000)}y`, 'x y'],
  ])('preview of %j', (text, out) => {
    expect(nodePreview(text)).toBe(out);
    // The rule as written: white space collapsed, trimmed, cut after 72.
    const flat = text.replace(/\s+/g, ' ').trim();
    expect(out).toBe(flat ? (flat.length > 72 ? `${flat.slice(0, 71)}…` : flat) : '…');
  });
});

describe('notices above the chat', () => {
  const base: NoticeInput = { project: null, sessionId: 's1', messageCount: 3, streaming: false, connecting: false, opening: false };
  const p = { id: 'p', name: 'web', trusted: true, missing: false };
  it.each<[string, Partial<NoticeInput>, string[]]>([
    ['nothing to say', {}, []],
    ['a missing folder (trust is not asked of a folder that is gone)', { project: { ...p, missing: true, trusted: false } }, ['folderMissing']],
    ['an untrusted project', { project: { ...p, trusted: false } }, ['untrusted']],
    ['an open chat with no messages', { messageCount: 0 }, ['empty']],
    ['no chat open yet', { sessionId: null, messageCount: 0 }, []],
    ['still opening', { messageCount: 0, opening: true }, []],
    ['connecting', { messageCount: 0, connecting: true }, []],
    ['streaming', { messageCount: 0, streaming: true }, []],
    ['both, in order', { project: { ...p, trusted: false }, messageCount: 0 }, ['untrusted', 'empty']],
  ])('%s', (_, change, kinds) => {
    expect(chatNotices({ ...base, ...change }).map((n) => n.kind)).toEqual(kinds);
  });
});
