import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installPage } from '../test_support';
import { prefRows, prefTable, prefWriteFailedEvent, readPref, writePref } from './table';

let page: ReturnType<typeof installPage>;
beforeEach(() => {
  page = installPage();
});
afterEach(() => page.restore());

describe('preference table', () => {
  it('names every key once, each under the page prefixes', () => {
    expect(prefRows.size).toBe(prefTable.length);
    for (const r of prefTable) expect(r.key).toMatch(/^pelmor(-gui)?\./);
  });

  it('reads the default for every key when nothing is stored', () => {
    for (const r of prefTable) expect(readPref(r.key), r.key).toEqual(r.default);
  });

  it('reads the default for every key when the stored text is garbage', () => {
    for (const r of prefTable) {
      page.storage.items.set(r.key, '{not json');
      const value = readPref(r.key);
      if (r.kind !== 'text') expect(value, r.key).toEqual(r.default);
    }
  });

  it('reads the default when the storage itself throws', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    expect(readPref('pelmor.chatWidth')).toBe('medium');
  });
});

describe('reading stored values', () => {
  it.each([
    ['pelmor.chatWidth', 'huge', 'medium'],
    ['pelmor.chatWidth', 'wide', 'wide'],
    ['pelmor.zenMode', 'on', true],
    ['pelmor.zenMode', 'off', false],
    ['pelmor.trayBusyBadge', 'on', true],
    ['pelmor.trayBusyBadge', '0', false],
    ['pelmor.trayBusyBadge', 'maybe', true],
    ['pelmor-gui.wallpaper-scrim', '150', 100],
    ['pelmor-gui.wallpaper-scrim', 'abc', 100],
    ['pelmor-gui.wallpaper-scrim', '42.6', 43],
    ['pelmor.permissionTimeoutSec', '5000', 3600],
    ['pelmor.permissionTimeoutSec', '30', 30],
    ['pelmor.permissionTimeoutSec', '44.6', 45],
    ['pelmor.askUserTimeoutSec', '-5', 0],
    ['pelmor.askUserTimeoutSec', 'true', 0],
    ['pelmor.transcriptFilter', 'full', 'all'],
    ['pelmor.sessionSearchRank', 'semantic', 'hybrid'],
    ['pelmor.codeWrapDefault', 'true', 'wrap'],
    ['pelmor.composerSpellcheck', 'true', true],
    ['pelmor.productTutorial.v1', '1', true],
    ['pelmor.productTutorial.v1', '{"version":1,"done":true}', true],
    ['pelmor-gui.themeSchedule', '{"enabled":true,"lightFrom":"7am","darkFrom":"20:30"}', { enabled: true, lightFrom: '07:00', darkFrom: '20:30' }],
    ['pelmor.sessionSearchFilters', '{"mode":"everything","includeArchived":true}', { mode: 'all', includeArchived: true }],
    ['pelmor.sessionMute', '{"a":1}', []],
    ['pelmor.exportLogoDataUrl', 'data:text/html;base64,AA', null],
  ])('%s = %s reads as %j', (key, text, value) => {
    page.storage.items.set(key, text);
    expect(readPref(key)).toEqual(value);
  });
});

describe('writing values', () => {
  it('stores booleans as 1 and 0, announces the change, and holds integers in range', () => {
    writePref('pelmor.trayBusyBadge', false);
    writePref('pelmor-gui.wallpaper-scrim', 150);
    expect(page.storage.items.get('pelmor.trayBusyBadge')).toBe('0');
    expect(page.storage.items.get('pelmor-gui.wallpaper-scrim')).toBe('100');
    expect(page.events).toContainEqual({ type: 'dovu-tray-busy-badge-change', detail: false });
  });

  it('cuts capped lists to their length', () => {
    writePref('pelmor.planHistory', Array.from({ length: 45 }, (_, i) => i));
    expect(readPref<number[]>('pelmor.planHistory')).toHaveLength(30);
  });

  it('reports a value the storage refuses and keeps it in memory', () => {
    const quota = new Error('quota');
    quota.name = 'QuotaExceededError';
    page.storage.failWith = quota;
    expect(writePref('pelmor.sessionNotes', { s1: 'note' })).toBe(false);
    expect(page.events).toContainEqual({ type: prefWriteFailedEvent, detail: { key: 'pelmor.sessionNotes', reason: 'storage is full' } });
    expect(readPref('pelmor.sessionNotes')).toEqual({ s1: 'note' });
    page.storage.failWith = null;
    expect(writePref('pelmor.sessionNotes', { s1: 'kept' })).toBe(true);
    expect(JSON.parse(page.storage.items.get('pelmor.sessionNotes')!)).toEqual({ s1: 'kept' });
  });
});
