import { describe, expect, it } from 'vitest';
import { checkBranch, cleanBody, cleanReason, cleanTitle, cliWorktreesFor, defaultTitle, displayName, nameError, pathPreview, prHubHash, prNumberFromUrl, removalNeedsForce, shipResult, startPointError, type CliWorktree } from './worktreeRules';

describe('worktree names and start points', () => {
  it.each([
    ['feat-login', null],
    ['  v1.2_x  ', null],
    ['', 'worktree name is required'],
    ['.', 'invalid worktree name'],
    ['..', 'invalid worktree name'],
    ['-x', "worktree name must not start with '-'"],
    ['a/b', 'worktree name must not contain path separators'],
    ['a\\b', 'worktree name must not contain path separators'],
    ['a b', "worktree name may only contain letters, digits, '.', '_' and '-'"],
    ['x'.repeat(64), null],
    ['x'.repeat(65), 'worktree name too long (max 64)'],
  ])('name %j', (name, error) => expect(nameError(name)).toBe(error));

  it.each([
    ['', null],
    ['main', null],
    ['-x', "branch / ref must not start with '-'"],
    ['a\nb', 'invalid branch / ref'],
    ['r'.repeat(257), 'branch / ref too long'],
  ])('start point %j', (ref, error) => expect(startPointError(ref)).toBe(error));
});

describe('path preview', () => {
  it.each([
    ['cli, home unknown', { name: 'feat-login', layout: 'cli', mainPath: '/w/repo', home: null }, '~/.pelmor/worktrees/repo/feat-login'],
    ['cli, home known', { name: 'x', layout: 'cli', mainPath: 'C:\\src\\repo\\', home: '/h/.pelmor/' }, '/h/.pelmor/worktrees/repo/x'],
    ['sibling', { name: 'feat-login', layout: 'sibling', mainPath: '/w/repo', home: null }, '/w/repo-feat-login'],
    ['sibling at the root', { name: 'x', layout: 'sibling', mainPath: '/repo', home: null }, '/repo-x'],
    ['a refused name', { name: '..', layout: 'cli', mainPath: '/w/repo', home: null }, null],
    ['no main path', { name: 'x', layout: 'cli', mainPath: null, home: null }, null],
  ] as const)('%s', (_, opts, path) => expect(pathPreview(opts)).toBe(path));
});

describe('shipping a branch', () => {
  it.each([
    ['', { branch: null }],
    ['HEAD', { branch: null }],
    ['@', { error: 'branch contains invalid characters' }],
    ['feat/login', { branch: 'feat/login' }],
    ['-x', { error: "branch must not start with '-'" }],
    ['a b', { error: 'branch contains invalid characters' }],
    ['b'.repeat(257), { error: 'branch name too long' }],
  ])('branch %j', (branch, out) => expect(checkBranch(branch)).toEqual(out));

  it.each([
    ['', 'Ship changes'],
    ['HEAD', 'Ship changes'],
    ['feat/login_page', 'feat: login page'],
    ['FIX/crash--on-start', 'fix: crash on start'],
    ['wip/thing', 'wip/thing'],
    ['my-branch_x', 'my branch x'],
    ['--', 'Ship changes'],
  ])('default title of %j', (branch, title) => expect(defaultTitle(branch)).toBe(title));

  it('cleans titles and bodies', () => {
    expect(cleanTitle(' a\nb\0 ')).toEqual({ title: 'a b' });
    expect(cleanTitle(' \n ')).toEqual({ error: 'PR title is required' });
    expect(cleanTitle('t'.repeat(257))).toEqual({ error: 'PR title too long (max 256)' });
    expect(cleanBody('a\r\nb\rc\0')).toEqual({ body: 'a\nb\nc' });
    expect(cleanBody('字'.repeat(65_536))).toEqual({ body: '字'.repeat(65_536) });
    expect(cleanBody('b'.repeat(65_537))).toEqual({ error: 'PR body too long (max 65536)' });
  });

  const url = 'https://github.com/o/r/pull/7';
  it.each([
    ['push fails, PR decides', { ok: false, available: true, reason: 'rejected' }, { ok: true, url }, true, { ok: true, url, reason: null }],
    ['URL only in stdout', { ok: true }, { ok: true, stdout: `Creating…\n${url}\n` }, true, { ok: true, url, reason: null }],
    ['created without URL', { ok: true }, { ok: true, stdout: 'done' }, true, { ok: false, url: null, reason: 'PR created but URL missing' }],
    ['gh missing', { ok: true }, { ok: false, available: false }, true, { ok: false, url: null, reason: 'gh not available' }],
    ['gh failed with reason', { ok: true }, { ok: false, available: true, reason: 'no auth' }, true, { ok: false, url: null, reason: 'no auth' }],
    ['push only', { ok: true }, null, false, { ok: true, url: null, reason: null }],
    ['push only, failed', { ok: false, available: true }, null, false, { ok: false, url: null, reason: 'git push failed' }],
    ['push only, no git', { ok: false, available: false }, null, false, { ok: false, url: null, reason: 'git not available' }],
  ])('%s', (_, push, pr, wantPr, out) => expect(shipResult(push, pr, wantPr)).toMatchObject(out));

  it('summarises both steps', () => {
    expect(shipResult({ ok: false, available: false, reason: 'no remote' }, { ok: true, url }, true).summary).toBe(`push skipped (no remote) · PR ${url}`);
  });

  it.each([
    [url, 7],
    ['https://github.com/o/r/pull/0', null],
    ['https://github.com/o/r/pull/50000001', null],
    ['https://github.com/o/r/issues/3', null],
  ])('pull-request number of %s', (u, n) => expect(prNumberFromUrl(u)).toBe(n));

  it('leads to the PR hub with the number', () => {
    expect(prHubHash(12)).toBe('#/settings/runtime/tools?pr=12');
    expect(prHubHash(null)).toBe('#/settings/runtime/tools');
  });

  it('masks secrets and cuts long reasons', () => {
    expect(cleanReason('token sk-abcdefghijklmnop here')).toBe('token [REDACTED] here');
    expect(cleanReason('x'.repeat(700))).toBe(`${'x'.repeat(600)}…`);
  });
});

describe('removing and listing', () => {
  it.each([
    ["fatal: '/w/x' contains modified or untracked files, use --force to delete it", true],
    ['fatal: cannot remove a locked working tree', true],
    ['fatal: not a working tree', false],
  ])('asks again for %j: %s', (error, again) => expect(removalNeedsForce(error)).toBe(again));

  it('names detached worktrees by folder and short head', () => {
    expect(displayName({ path: '/w/repo-x/', branch: '', detached: true, head: '0123456789abcdef' })).toBe('repo-x @ 0123456');
    expect(displayName({ path: '/w/repo', branch: 'main', detached: false, head: 'x' })).toBe('main');
  });

  const cli = (over: Partial<CliWorktree>): CliWorktree => ({ id: '', name: '', path: '', pathOk: true, status: 'alive', kind: '', branch: '', head: '', repoName: '', sourceRepo: '', ...over });
  it('shows the agent tool worktrees of the project first', () => {
    const mine = cli({ id: 'a', sourceRepo: '/W/Repo/' });
    const byName = cli({ id: 'b', repoName: 'repo' });
    const other = cli({ id: 'c', sourceRepo: '/elsewhere' });
    expect(cliWorktreesFor([mine, byName, other], '/w/repo', null).map((w) => w.id)).toEqual(['a']);
    expect(cliWorktreesFor([byName, other], '/w/repo', null).map((w) => w.id)).toEqual(['b']);
    expect(cliWorktreesFor([other], '/w/repo', null).map((w) => w.id)).toEqual(['c']);
  });
});
