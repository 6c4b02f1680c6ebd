import { describe, expect, it } from 'vitest';
import { authActionOf, authTone, compatibilityTone, parseEnvLines, sanitizeAuthUrl, serverStatusMap, toneOf } from './health';

describe('MCP health tones', () => {
  it.each([
    ['401 Unauthorized from server', 'auth_required'],
    ['AuthRequired resource_metadata="https://h/.well-known/oauth-protected-resource"', 'auth_required'],
    ['token expired at 12:00', 'auth_expired'],
    ['bearer token rejected', 'auth_required'],
    ['connection refused', null],
  ])('%s', (value, tone) => expect(authTone(value)).toBe(tone));

  it('falls back on health and warning words', () => {
    expect(toneOf(['3 tools'], true)).toBe('ok');
    expect(toneOf(['slow start'], true)).toBe('warn');
    expect(toneOf(['exited'], false)).toBe('error');
    expect(toneOf(['nothing'], null)).toBe('unknown');
    expect(compatibilityTone('Compatible', null)).toBe('ok');
    expect(compatibilityTone('unauthorized', null)).toBe('error');
    expect(compatibilityTone(null, null)).toBe('unknown');
  });
});

describe('MCP doctor report reading', () => {
  const report = {
    servers: [
      { name: 'every', healthy: true, checks: [{ label: 'connect', passed: true, detail: '11 tools' }] },
      { name: 'prot', healthy: false, checks: [{ label: 'auth', passed: false, detail: 'AuthRequired resource_metadata="http://127.0.0.1:5/.well-known/oauth-protected-resource/mcp"' }] },
    ],
  };
  it('gives each server its tone, reason and action', () => {
    const map = serverStatusMap(report);
    expect(map.get('every')?.tone).toBe('ok');
    expect(authActionOf(map.get('every'), 'every')).toBeNull();
    const prot = map.get('prot');
    expect(prot?.tone).toBe('auth_required');
    expect(prot?.needsAuthRefresh).toBe(true);
    const action = authActionOf(prot, 'prot');
    expect(action?.kind).toBe('authorize');
    expect(action?.preferredUrl).toBe('http://127.0.0.1:5/.well-known/oauth-protected-resource/mcp');
  });
  it('takes an auth summary onto the only server', () => {
    const map = serverStatusMap({ servers: [{ name: 'a', status: 'error' }], message: 'unauthorized' });
    expect(map.get('a')?.tone).toBe('auth_required');
  });
  it('retries expired and failed sign-ins', () => {
    const map = serverStatusMap({ servers: [{ name: 'x', healthy: false, error: 'oauth failed: invalid_grant' }] });
    expect(authActionOf(map.get('x'), 'x')?.kind).toBe('retry');
    const expired = serverStatusMap({ servers: [{ name: 'y', healthy: false, error: 'token expired' }] });
    expect(authActionOf(expired.get('y'), 'y')?.kind).toBe('retry');
  });
});

describe('MCP auth URL cleaning', () => {
  it.each([
    ['https://auth.example/authorize?code=abc&state=s', 'https://auth.example/authorize?state=s'],
    ['https://auth.example/login).', 'https://auth.example/login'],
    ['https://user:pw@auth.example/authorize', null],
    ['javascript:alert(1)', null],
    ['https://auth.example/cb#access_token=t', 'https://auth.example/cb'],
    ['https://auth.example/x/eyJhbGciOiJI.eyJzdWIiOiIx/y', null],
  ])('%s', (raw, clean) => expect(sanitizeAuthUrl(raw)).toBe(clean));

  it('reads environment lines', () => {
    expect(parseEnvLines('A=1\n# c\n B = "two" \n=bad\nnone')).toEqual({ A: '1', B: 'two' });
  });
});
