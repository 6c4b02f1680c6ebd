import { describe, expect, it } from 'vitest';
import { canTry, matchHook, outputOf, resultKind, sampleStdin, stdinForRun, summaryOf, timeoutToSend, validateStdin, stdinLimit, type TryResult } from './tryRun';

const result = (over: Partial<TryResult>): TryResult => ({ ok: false, refused: false, timedOut: false, stdout: '', stderr: '', durationMs: 12, path: '/h/a.sh', scope: 'user', timeoutSecs: 2, ...over });

describe('the try run', () => {
  it('checks the stdin before it is sent', () => {
    expect(validateStdin(sampleStdin).kind).toBe('ok');
    expect(validateStdin('  ').kind).toBe('stdin_empty');
    expect(validateStdin('[]').kind).toBe('stdin_not_object');
    expect(stdinForRun('[]')).toMatchObject({ ok: false, kind: 'invalid_json' });
    expect(stdinForRun('')).toEqual({ ok: true, stdin: null });
    expect(validateStdin('{"a": 1} x').kind).toBe('invalid_json');
    const exact = `{"a":"${'x'.repeat(stdinLimit - 8)}"}`;
    expect(exact.length).toBe(stdinLimit);
    expect(validateStdin(exact).kind).toBe('ok');
    expect(validateStdin(`${exact} `).kind).toBe('stdin_too_large');
  });

  it('sends a time limit between 1 and 60 seconds', () => {
    expect(['0', '90', '', 'x', '2.7'].map(timeoutToSend)).toEqual([1, 60, 5, 5, 2]);
  });

  it('offers Try for scripts only', () => {
    expect(canTry({ kind: 'file', ext: '', name: 'pre-commit' })).toBe(true);
    expect(canTry({ kind: 'file', ext: 'md', name: 'README.md' })).toBe(false);
    expect(canTry({ kind: 'dir', ext: '', name: 'lib' })).toBe(false);
  });

  it('searches hooks by name, scope, extension, path and the type shown', () => {
    const hook = { name: 'pre-commit', scope: 'project', kind: 'file', ext: '', path: '/w/.dovu/hooks/pre-commit' };
    expect(['PRE', 'project', 'file', '/w/.dovu', ' ', ''].map((q) => matchHook(hook, q))).toEqual([true, true, true, true, true, true]);
    expect(matchHook({ ...hook, kind: 'dir', name: 'lib', path: '/w/lib' }, 'dir')).toBe(true);
    expect(matchHook(hook, 'py')).toBe(false);
  });

  it('summarises each outcome', () => {
    expect(summaryOf(result({ ok: true, exitCode: 0 }))).toEqual({ key: 'ext.hooks.try.summaryOk', tail: ' · 12 ms' });
    expect(summaryOf(result({ timedOut: true, reason: 'timeout' })).tail).toBe(' after 2s');
    expect(summaryOf(result({ refused: true, reason: 'path_outside_hooks', message: 'refused: outside' })).tail).toBe(' (path_outside_hooks) — refused: outside');
    expect(resultKind(result({ exitCode: 3, reason: 'exit_nonzero' }))).toBe('exit_nonzero');
    expect(resultKind(result({ refused: true, reason: 'odd' }))).toBe('refused');
    expect(outputOf(result({ stdout: 'a', stderr: 'b' }))).toBe('a\n--- stderr ---\nb');
  });
});
