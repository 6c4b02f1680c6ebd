import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage } from '../test_support';
import { canonicalChord, chordFromEvent, chordLabel, chordMatches, listConflicts, readRemaps, resolveConflicts, setRemap } from './shortcuts';

let page: ReturnType<typeof installPage>;
beforeEach(() => {
  page = installPage();
});
afterEach(() => page.restore());

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('chords', () => {
  it.each([
    ['ctrl+cmd+x', 'mod+x'],
    ['Cmd + K', 'mod+k'],
    ['shift+alt+mod+d', 'mod+alt+shift+d'],
    ['ctrl+space', 'ctrl+space'],
    ['Esc', 'escape'],
    ['mod+comma', 'mod+,'],
    ['⌘+⇧+v', 'mod+shift+v'],
    ['mod+a+b', null],
    ['mod+shift', null],
  ])('%s is %s', (text, canon) => {
    expect(canonicalChord(text)).toBe(canon);
  });

  it.each([
    ['mod+k', key('k', { ctrlKey: true }), true],
    ['mod+k', key('K', { metaKey: true }), true],
    ['mod+k', key('k'), false],
    ['mod+k', key('k', { ctrlKey: true, shiftKey: true }), false],
    ['ctrl+space', key(' ', { ctrlKey: true }), true],
    ['ctrl+space', key(' ', { ctrlKey: true, metaKey: true }), false],
    ['j', key('j'), true],
    ['j', key('j', { ctrlKey: true }), false],
  ] as const)('%s matches %j: %s', (chord, event, hit) => {
    expect(chordMatches(event, chord)).toBe(hit);
  });

  it.each([
    ['mod+shift+c', 'mac', '⌘ ⇧ C'],
    ['mod+shift+c', 'linux', 'Ctrl Shift C'],
    ['mod+enter', 'mac', '⌘ ↵'],
    ['mod+enter', 'win', 'Ctrl Enter'],
    ['ctrl+space', 'win', 'Ctrl Space'],
    ['mod+alt+b', 'linux', 'Ctrl Alt B'],
    ['escape', 'linux', 'Esc'],
  ] as const)('%s on %s reads %s', (chord, platform, label) => {
    expect(chordLabel(chord, platform)).toBe(label);
  });

  it.each([
    [key('Control', { ctrlKey: true }), null],
    [key('k'), null],
    [key('k', { metaKey: true, shiftKey: true }), 'mod+shift+k'],
    [key(' ', { ctrlKey: true }), 'ctrl+space'],
    [key('Escape'), 'escape'],
    [key('F5'), 'f5'],
    [key('ArrowUp', { altKey: true }), 'alt+arrowup'],
  ])('records %j as %s', (event, chord) => {
    expect(chordFromEvent(event)).toBe(chord);
  });
});

describe('remaps and conflicts', () => {
  it('stores nothing for a remap equal to the default', () => {
    setRemap('search', 'Cmd + K');
    expect(page.storage.items.has('pelmor.shortcutRemap')).toBe(false);
  });

  it('ignores ids that cannot be remapped', () => {
    setRemap('send', 'mod+enter');
    expect(readRemaps()).toEqual({});
  });

  it('lists and resolves the conflict of a remapped new chat', () => {
    setRemap('newChat', 'mod+k');
    expect(listConflicts()).toEqual([{ chord: 'mod+k', ids: ['newChat', 'search'] }]);
    resolveConflicts(listConflicts());
    expect(readRemaps()).toEqual({});
    expect(listConflicts()).toEqual([]);
  });

  it('ignores conflicts across scopes when asked', () => {
    setRemap('findInChat', 'mod+k');
    expect(listConflicts(readRemaps(), false)).toHaveLength(1);
    expect(listConflicts(readRemaps(), true)).toEqual([]);
  });

  it('removes a remap set to blank', () => {
    setRemap('doctor', 'mod+shift+x');
    expect(readRemaps()).toEqual({ doctor: 'mod+shift+x' });
    setRemap('doctor', '  ');
    expect(readRemaps()).toEqual({});
  });
});
