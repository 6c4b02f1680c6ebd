import { describe, expect, it } from 'vitest';
import {
  composeText,
  controlStates,
  draftIsEmpty,
  enqueue,
  isPlaceholderTitle,
  looksLikeScheduling,
  putDraft,
  pushRecent,
  queuePreview,
  sendKeyVerdict,
  sendVerdict,
  titleSeed,
  triggerAt,
  type KeyLike,
  type QueueItem,
  type SendKeyPref,
} from './compose';

describe('send key', () => {
  it.each<[string, KeyLike, SendKeyPref, string]>([
    ['Enter sends', { key: 'Enter' }, 'enter', 'send'],
    ['Shift+Enter is a new line', { key: 'Enter', shiftKey: true }, 'enter', 'newline'],
    ['Alt+Enter is a new line', { key: 'Enter', altKey: true }, 'enter', 'newline'],
    ['Ctrl+Enter does not send by default', { key: 'Enter', ctrlKey: true }, 'enter', 'newline'],
    ['Cmd+Enter does not send by default', { key: 'Enter', metaKey: true }, 'enter', 'newline'],
    ['Enter while an input method composes', { key: 'Enter', isComposing: true }, 'enter', 'none'],
    ['the IME process key code', { key: 'Enter', keyCode: 229 }, 'enter', 'none'],
    ['other keys', { key: 'a' }, 'enter', 'none'],
    ['mod-enter: plain Enter is a new line', { key: 'Enter' }, 'mod-enter', 'newline'],
    ['mod-enter: Ctrl+Enter sends', { key: 'Enter', ctrlKey: true }, 'mod-enter', 'send'],
    ['mod-enter: Cmd+Enter sends', { key: 'Enter', metaKey: true }, 'mod-enter', 'send'],
    ['mod-enter: Ctrl+Shift+Enter is a new line', { key: 'Enter', ctrlKey: true, shiftKey: true }, 'mod-enter', 'newline'],
    ['mod-enter: composing', { key: 'Enter', ctrlKey: true, isComposing: true }, 'mod-enter', 'none'],
  ])('%s', (_, e, pref, verdict) => {
    expect(sendKeyVerdict(e, pref)).toBe(verdict);
  });
});

describe('a press of send', () => {
  it.each([
    ['ready', false, false, 'send'],
    ['idle', false, false, 'send'],
    ['disconnected', false, false, 'send'],
    ['ready', true, false, 'nothing'],
    ['awaiting_permission', false, false, 'resolvePermission'],
    ['awaiting_permission', true, false, 'nothing'],
    ['streaming', false, false, 'queue'],
    ['connecting', false, false, 'queue'],
    ['streaming', false, true, 'send'],
  ] as const)('%s, empty %s, forced idle %s → %s', (state, empty, force, verdict) => {
    expect(sendVerdict(state, empty, force)).toBe(verdict);
  });

  it.each([
    ['streaming', false, { textBox: true, send: 'hidden', queueButton: true, stop: true }],
    ['streaming', true, { textBox: true, send: 'hidden', queueButton: false, stop: true }],
    ['awaiting_permission', false, { textBox: false, send: 'hidden', queueButton: false, stop: true }],
    ['connecting', false, { textBox: true, send: 'queue', queueButton: false, stop: false }],
    ['ready', false, { textBox: true, send: 'send', queueButton: false, stop: false }],
  ] as const)('controls while %s (empty %s)', (state, empty, controls) => {
    expect(controlStates(state, empty, false)).toEqual(controls);
  });
});

describe('composed text', () => {
  const a = (path: string) => ({ path, name: path.split('/').pop()!, isDir: false });
  it.each([
    ['plain text is trimmed', { draft: '  hello  ', attachments: [], goalMode: false }, 'hello'],
    ['a skill chip, goal mode and text make three lines', { draft: ' [[skill:review]]  check this  ', attachments: [], goalMode: true }, '/goal\n/review\ncheck this'],
    ['goal mode alone', { draft: '', attachments: [], goalMode: true }, '/goal'],
    ['two chips share one line', { draft: '[[skill:a]][[skill:b.c]] x', attachments: [], goalMode: false }, '/a /b.c\nx'],
    ['attachments follow a blank line', { draft: 'look', attachments: [a('/p/a.txt'), a('/p/b.png')], goalMode: false }, 'look\n\n@/p/a.txt\n@/p/b.png'],
    ['attachments only', { draft: ' ', attachments: [a('/p/a.txt')], goalMode: false }, '@/p/a.txt'],
    [
      'a valid schema goes in front',
      { draft: 'q', attachments: [], goalMode: false, jsonSchema: '{"type":"object"}' },
      '[Structured output — experimental]\nYour final answer MUST be valid JSON that conforms to this JSON Schema.\nDo not wrap the JSON in markdown fences unless the user asks.\nJSON Schema:\n{"type":"object"}\n---\nq',
    ],
    ['an invalid schema is left out', { draft: 'q', attachments: [], goalMode: false, jsonSchema: '[1,2]' }, 'q'],
  ])('%s', (_, input, expected) => {
    expect(composeText(input)).toBe(expected);
  });

  it('automation mode wraps the request', () => {
    const text = composeText({ draft: 'every day at 9 check mail', attachments: [], goalMode: false, automation: true });
    expect(text.startsWith('[INTERNAL — automation setup mode.')).toBe(true);
    expect(text.endsWith('\n\nUser request:\nevery day at 9 check mail')).toBe(true);
  });

  it.each([
    ['remind me tomorrow', true],
    ['in 5 minutes ping me', true],
    ['每天早上 9 点', true],
    ['3分钟后提醒我', true],
    ['fix the login form', false],
  ])('scheduling words: %s', (text, expected) => {
    expect(looksLikeScheduling(text)).toBe(expected);
  });

  it('the title seed drops the goal prefix and falls back to file names', () => {
    expect(titleSeed({ draft: 'fix\nthe bug', attachments: [], goalMode: true })).toBe('fix the bug');
    expect(titleSeed({ draft: '', attachments: [a('/x/a.txt'), a('/x/b.txt')], goalMode: false })).toBe('a.txt, b.txt');
  });

  it.each([
    ['', true],
    ['  \n ', true],
    ['[[skill:x]]', false],
    ['a', false],
  ])('draft %j empty: %s', (draft, empty) => {
    expect(draftIsEmpty(draft)).toBe(empty);
  });
});

describe('queue and drafts', () => {
  const item = (n: number): QueueItem => ({ id: `q-${n}`, storedDisplay: `m${n}`, attachments: [], goalMode: false, createdAt: '' });
  it('twenty-one items keep the newest twenty and report one dropped', () => {
    let q: QueueItem[] = [];
    let dropped = 0;
    for (let i = 1; i <= 21; i++) {
      const r = enqueue(q, item(i));
      q = r.queue;
      dropped += r.dropped;
    }
    expect(q.length).toBe(20);
    expect(q[0].id).toBe('q-2');
    expect(dropped).toBe(1);
  });

  it.each([
    ['  a   b\nc ', [], 'a b c'],
    ['x'.repeat(80), [], `${'x'.repeat(72)}…`],
    ['', [{ path: '/a/f.txt', name: 'f.txt', isDir: false }], 'f.txt'],
    ['', [], '(attachment)'],
  ])('preview of %j', (text, attachments, preview) => {
    expect(queuePreview({ ...item(1), storedDisplay: text, attachments })).toBe(preview);
  });

  it('saved drafts drop empty ones and evict the oldest', () => {
    let t = {};
    for (let i = 0; i < 4; i++) t = putDraft(t, `k${i}`, { text: `t${i}`, attachments: [], goalMode: false, updatedAt: i }, 3);
    expect(Object.keys(t).sort()).toEqual(['k1', 'k2', 'k3']);
    t = putDraft(t, 'k2', { text: ' ', attachments: [], goalMode: false, updatedAt: 9 }, 3);
    expect(Object.keys(t).sort()).toEqual(['k1', 'k3']);
  });

  it('a prompt equal to the newest recent one replaces it', () => {
    const one = pushRecent([], { text: 'a', sessionId: 's', at: '1' });
    const two = pushRecent(one, { text: 'a', sessionId: 's', at: '2' });
    expect(two).toEqual([{ text: 'a', sessionId: 's', at: '2' }]);
  });

  it.each([
    ['New chat', true],
    ['新会话', true],
    ['untitled', true],
    ['', true],
    ['Fix login', false],
  ])('placeholder title %j: %s', (title, expected) => {
    expect(isPlaceholderTitle(title)).toBe(expected);
  });

  it.each([
    ['/rev', 4, '/', { start: 0, query: 'rev' }],
    ['hi ／x', 5, '/', { start: 3, query: 'x' }],
    ['a/b', 3, '/', null],
    ['see @src/ma', 11, '@', { start: 4, query: 'src/ma' }],
    ['mail@x', 6, '@', null],
    ['/', 1, '/', { start: 0, query: '' }],
    ['', 0, '/', null],
    ['go ', 3, '/', null],
    ['a\n/plan more', 7, '/', { start: 2, query: 'plan' }],
    ['x\u00a0@doc', 6, '@', { start: 2, query: 'doc' }],
    ['/a b', 2, '/', { start: 0, query: 'a' }],
    ['/a b', 4, '/', null],
    [`${'long draft '.repeat(2000)}@q`, 22002, '@', { start: 22000, query: 'q' }],
  ] as const)('picker trigger in %j', (text, caret, sign, expected) => {
    expect(triggerAt(text, caret, sign)).toEqual(expected);
    // The rule as a pattern: the sign after the start or white space, then no white space.
    const m = new RegExp(`(^|\\s)${sign === '/' ? '[/／]' : '@'}([^\\s]*)$`).exec(text.slice(0, caret));
    expect(m ? { start: m.index + m[1].length, query: m[2] } : null).toEqual(expected);
  });
});
