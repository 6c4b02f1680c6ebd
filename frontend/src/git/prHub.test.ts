import { describe, expect, it } from 'vitest';
import { checksBadge, classifyReason, readPrs, readChecks, summariseChecks } from './prHub';

describe('pull-request card readings', () => {
  it.each([
    ['git not available', undefined, 'git'],
    ['no git', undefined, 'git'],
    ['fatal: not a git repository (or any parent)', undefined, 'repo'],
    ['gh not found on PATH', undefined, 'gh'],
    ['bash: gh: command not found', undefined, 'gh'],
    ['gh pr list failed: HTTP 401', undefined, 'list'],
    ['something odd', false, 'gh'],
    ['empty path', undefined, 'list'],
  ] as const)('reason %j reads as %s', (reason, ghFound, kind) => expect(classifyReason(reason, ghFound)).toBe(kind));

  it('counts checks by bucket', () => {
    const of = (...buckets: string[]) => summariseChecks(readChecks(buckets.map((bucket) => ({ name: 'c', bucket }))));
    expect(of()).toMatchObject({ overall: 'none' });
    expect(of('pass', 'fail')).toMatchObject({ pass: 1, fail: 1, overall: 'fail' });
    expect(of('pass', 'unknown', '')).toMatchObject({ pending: 2, overall: 'pending' });
    expect(of('cancel', 'skipping')).toMatchObject({ overall: 'mixed' });
    expect(of('pass', 'cancel')).toMatchObject({ overall: 'pass' });
    expect(checksBadge(of('pass', 'pass', 'fail', 'skipping'), 'No checks')).toBe('2 pass · 1 fail · 1 skip');
    expect(checksBadge(of(), 'No checks')).toBe('No checks');
  });

  it('reads listings with summaries, odd types and repeated numbers', () => {
    const prs = readPrs({
      prs: [
        { number: 3, title: '<b>x</b>', author: 'ann', headRefName: 'feat/a', baseRefName: 'main', isDraft: true, mergeable: 'MERGEABLE', checks: { pass: 2, fail: 1, total: 3 } },
        { number: 3, title: 'again' },
        { number: '4', title: 5, author: { login: 'bob' } },
        { number: -1 },
        null,
      ],
    });
    expect(prs.map((p) => p.number)).toEqual([3, 4]);
    expect(prs[0]).toMatchObject({ title: '<b>x</b>', author: 'ann', head: 'feat/a', base: 'main', draft: true, checks: { pass: 2, fail: 1, overall: 'fail' } });
    expect(prs[1]).toMatchObject({ title: '5', author: 'bob', checks: null });
  });
});
