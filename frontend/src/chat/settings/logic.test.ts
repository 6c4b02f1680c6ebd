import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage } from '../../test_support';
import { addPluginDir, addTrace, draftStatus, normalizeTurns, promptFailureText, readNotes, readTraces, removeTraces, traceRowTitle, traceSize, typedTurns, writeNote } from './logic';

describe('draft status of the text dialogs', () => {
  it.each([
    ['NULs in the draft', 'a\0b', 'prompt', false, 'chat.settings.status.nul'],
    ['blank, with a stored value', '   ', 'prompt', true, 'chat.settings.status.clearStored'],
    ['blank note, with a stored note', ' ', 'note', true, 'chat.settings.status.clearStoredNote'],
    ['blank, nothing stored', '', 'prompt', false, 'chat.settings.status.emptyPrompt'],
    ['blank note, nothing stored', '', 'note', false, 'chat.settings.status.emptyNote'],
    ['40,000 characters', 'x'.repeat(40_000), 'prompt', false, 'chat.settings.status.limit'],
    ['exactly the limit', 'x'.repeat(32_768), 'prompt', false, 'chat.settings.status.limit'],
    ['29,491 characters', 'x'.repeat(29_491), 'prompt', false, 'chat.settings.status.near'],
    ['29,490 characters', 'x'.repeat(29_490), 'prompt', false, null],
    ['a note of 1,800', 'n'.repeat(1800), 'note', false, 'chat.settings.status.near'],
  ] as const)('%s', (_n, draft, kind, stored, key) => {
    const s = draftStatus(draft, kind === 'note' ? 2000 : 32768, kind, stored);
    expect(s?.key ?? null).toBe(key);
  });
});

describe('failures, turns and plugin folders', () => {
  const t = (k: string) => k;
  it.each([
    ['CONFLICT: file changed', 'chat.settings.fail.conflict: CONFLICT: file changed'],
    ['Command session_set_extra_rules requires the desktop app', 'chat.settings.fail.desktop: Command session_set_extra_rules requires the desktop app'],
    ['permission denied', 'chat.settings.fail.rejected: permission denied'],
    ['session not found: x', 'chat.settings.fail.rejected: session not found: x'],
    ['weird', 'chat.settings.fail.generic: weird'],
    ['', 'chat.settings.fail.generic'],
  ])('%j', (error, text) => {
    expect(promptFailureText(error, t)).toBe(text);
  });

  it.each([
    [null, null],
    ['', null],
    ['abc', null],
    [0, null],
    [-3, null],
    [2.5, 3],
    [250, 200],
    ['7', 7],
  ])('turns %j normalise to %j', (v, n) => {
    expect(normalizeTurns(v)).toBe(n);
  });

  it.each([
    ['', ''],
    ['250', '200'],
    ['-4', '0'],
    ['3.4', '3'],
    ['x', null],
  ])('typing %j in the turns box shows %j', (v, shown) => {
    expect(typedTurns(v)).toBe(shown);
  });

  it('adding a folder keeps order, drops blanks and repeats, and adds nothing twice', () => {
    expect(addPluginDir([' /a ', '', '/b', '/a'], '/b')).toEqual(['/a', '/b']);
    expect(addPluginDir(['/a'], ' /c ')).toEqual(['/a', '/c']);
  });
});

describe('local stores', () => {
  let page: ReturnType<typeof installPage>;
  beforeEach(() => {
    page = installPage();
  });
  afterEach(() => page.restore());

  it('notes: blank removes, long notes are cut, ids are trimmed and sorted', () => {
    writeNote('b', 'two');
    writeNote('a', 'x'.repeat(2500));
    expect(Object.keys(readNotes())).toEqual(['a', 'b']);
    expect(readNotes().a).toHaveLength(2000);
    writeNote('a', '   ');
    writeNote('b', '');
    expect(readNotes()).toEqual({});
    expect(localStorage.getItem('pelmor.sessionNotes')).toBeNull();
    expect(page.events.filter((e) => e.type === 'dovu-session-notes-change')).toHaveLength(4);
  });

  it('traces: repeats by path show once, 25 records show 20, invalid ones are skipped', () => {
    const many = Array.from({ length: 25 }, (_, i) => ({ sessionId: `s${i}`, path: `/t/${i}.zip`, size_bytes: '2048.7', uploaded: i === 0 ? 'YES' : 'no' }));
    localStorage.setItem('pelmor.traceHistory', JSON.stringify([{ sessionId: '', path: '/x' }, { sessionId: 's', path: ' \u0001 ' }, many[0], { ...many[0], sessionId: 'other' }, ...many.slice(1)]));
    const list = readTraces();
    expect(list).toHaveLength(20);
    expect(list[0]).toEqual({ sessionId: 's0', path: '/t/0.zip', exportedAt: '1970-01-01T00:00:00.000Z', sizeBytes: 2048, uploaded: true });
    expect(list[1].uploaded).toBeUndefined();
    addTrace({ sessionId: 'n', path: '/t/5.zip', exportedAt: 'now' });
    expect(readTraces()[0].sessionId).toBe('n');
    expect(readTraces().filter((r) => r.path === '/t/5.zip')).toHaveLength(1);
    removeTraces({ sessionId: 'n' });
    expect(readTraces().some((r) => r.sessionId === 'n')).toBe(false);
  });

  it.each([
    [512, '512 B'],
    [5 * 1024, '5.0 KB'],
    [50 * 1024, '50 KB'],
    [3 * 1024 ** 2, '3.0 MB'],
    [5 * 1024 ** 3, '5.00 GB'],
  ])('trace size %i reads %s', (n, s) => {
    expect(traceSize(n)).toBe(s);
  });

  it('a row without a title shows the session id, shortened when long', () => {
    expect(traceRowTitle({ sessionId: '0123456789abcdef', path: '/p', exportedAt: '' })).toBe('01234567…');
    expect(traceRowTitle({ sessionId: 'short', path: '/p', exportedAt: '' })).toBe('short');
  });
});
