import { describe, expect, it } from 'vitest';
import type { TranscriptMessage } from '../transcript';
import { cutAfterPrompt, forkWorktreeName, promptIndexOf, regenerableReplyId } from './turns';

const msg = (id: string, role: TranscriptMessage['role'], extra: Partial<TranscriptMessage> = {}): TranscriptMessage => ({
  id, role, content: id, isError: false, attachments: [], createdAt: '', streaming: false, ...extra,
});

// Two turns, an interjection in the second, an end-of-turn line after the last reply.
const chat = [
  msg('p0', 'user'),
  msg('r0', 'assistant'),
  msg('p1', 'user'),
  msg('steer', 'user', { marker: 'interjection' }),
  msg('r1', 'assistant'),
  msg('end', 'assistant', { marker: 'turn_end' }),
];

describe('turn positions', () => {
  it('numbers prompts the way the host does: interjections do not count', () => {
    expect(['p0', 'p1', 'steer', 'r0', 'nope'].map((id) => promptIndexOf(chat, id))).toEqual([0, 1, null, null, null]);
  });

  it.each([
    ['the last finished reply after the last prompt', chat, 'r1'],
    ['an error reply counts', [...chat.slice(0, 3), msg('err', 'assistant', { isError: true })], 'err'],
    ['a streaming reply is not regenerable', [...chat.slice(0, 3), msg('live', 'assistant', { streaming: true })], null],
    ['no reply after the last prompt', chat.slice(0, 3), null],
    ['no prompt at all', [msg('r', 'assistant')], null],
  ])('regenerable reply: %s', (_, list, want) => {
    expect(regenerableReplyId(list)).toBe(want);
  });

  it('rewinding keeps the target turn with its replies and drops every later one', () => {
    expect(cutAfterPrompt(chat, 0, null).map((m) => m.id)).toEqual(['p0', 'r0']);
    expect(cutAfterPrompt(chat, 1, null).map((m) => m.id)).toEqual(chat.map((m) => m.id));
    // A transcript that does not reach the target falls back to the host's kept count.
    expect(cutAfterPrompt(chat.slice(0, 2), 3, 1).map((m) => m.id)).toEqual(['p0']);
  });

  it.each([
    ['1234abcd-rest', 'fork-1234abcd-'],
    ['--..x', 'fork-..x-'],
    ['/ \\', 'fork-chat-'],
  ])('worktree names of %j begin %j and stay short', (id, start) => {
    const name = forkWorktreeName(id, 1_700_000_000_000, 1);
    expect(name.startsWith(start)).toBe(true);
    expect(forkWorktreeName(id, 1_700_000_000_000, 2)).toBe(`${name}-2`);
    expect(forkWorktreeName(`${id}`, Number.MAX_SAFE_INTEGER, 3).length).toBeLessThanOrEqual(64);
  });
});
