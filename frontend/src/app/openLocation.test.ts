import { describe, expect, it } from 'vitest';
import { currentTarget, fileManagerLabelKey, openCommand, readEditorList, repoProbePath, shownEditors, type EditorEntry } from './openLocation';

const list: EditorEntry[] = [
  { id: 'vscode', label: 'VS Code', available: true },
  { id: 'zed', label: 'Zed', available: false },
  { id: 'fork', label: 'Fork', available: true },
  { id: 'github-desktop', label: 'GitHub Desktop', available: true },
  { id: 'kitty', label: 'kitty' },
];

describe('open-location choices', () => {
  it.each([
    [false, ['vscode', 'kitty']],
    [true, ['vscode', 'fork', 'github-desktop', 'kitty']],
  ])('inside a repository %s the menu offers %j', (isRepo, ids) => {
    expect(shownEditors(list, isRepo).map((e) => e.id)).toEqual(ids);
  });

  it.each([
    // stored, isRepo, platform, target
    [undefined, false, 'linux', 'finder'],
    ['', false, 'win', 'finder'], // the default choice names the file manager on every platform
    ['System', false, 'linux', 'system'],
    ['default', false, 'linux', 'default'],
    ['explorer', false, 'linux', 'explorer'],
    ['VSCode', false, 'linux', 'vscode'],
    ['zed', false, 'linux', 'finder'], // not available
    ['fork', false, 'win', 'explorer'], // git client outside a repository
    ['fork', true, 'win', 'fork'],
    ['sublime', true, 'mac', 'finder'], // not listed at all
  ] as const)('stored %j (repo %s, %s) opens with %s', (stored, isRepo, platform, target) => {
    expect(currentTarget(stored, shownEditors(list, isRepo), isRepo, platform)).toBe(target);
  });

  it.each([
    ['finder', { command: 'path_reveal', args: { path: '/p' } }],
    ['explorer', { command: 'path_reveal', args: { path: '/p' } }],
    ['system', { command: 'path_open', args: { path: '/p' } }],
    ['default', { command: 'path_open', args: { path: '/p' } }],
    ['vscode', { command: 'open_in_editor', args: { path: '/p', editor: 'vscode' } }],
  ])('%s runs %j', (target, command) => {
    expect(openCommand(target, '/p')).toEqual(command);
  });

  it.each([
    ['win', 'main.openInExplorer'],
    ['mac', 'main.openInFinder'],
    ['linux', 'main.openInFileManager'],
    ['other', 'main.openInFileManager'],
  ] as const)('the file manager on %s is labelled %s', (platform, key) => {
    expect(fileManagerLabelKey(platform)).toBe(key);
  });

  it.each([
    ['/home/me/project', '/home/me/project'],
    ['/home/me/project/', '/home/me/project/'],
    ['/home/me/notes.md', '/home/me'],
    ['/home/me/.config', '/home/me/.config'],
    ['C:\\work\\app.sln', 'C:\\work'],
    ['/file.txt', '/'],
  ])('the git state of %s is asked of %s', (path, probe) => {
    expect(repoProbePath(path)).toBe(probe);
  });

  it('reads the list as the host sends it, dropping entries without an id', () => {
    expect(readEditorList({ editors: [{ id: 'vscode' }, { label: 'x' }, null], finderIcon: 'data:a', systemIcon: '' })).toEqual({
      editors: [{ id: 'vscode' }],
      finderIcon: 'data:a',
      systemIcon: null,
    });
    expect(readEditorList('nonsense')).toEqual({ editors: [], finderIcon: null, systemIcon: null });
  });
});
