import { describe, expect, it } from 'vitest';
import { translator } from '../texts';
import { balanceErrorKind, balanceText, chosenBalance, displayName, initialsOf, planLabel, remainingPercent, resetLabel, usageLevel, usedPercent, type Billing } from './usage';

describe('account usage figures', () => {
  it.each<[string, Billing, number | null, number | null]>([
    ['over the plan', { creditUsagePercent: 150, remainingPercent: 40 }, 150, 40],
    ['far over the plan', { creditUsagePercent: 900 }, 200, 0],
    ['only the remaining share', { remainingPercent: 30 }, 70, 30],
    ['only the monthly limit', { monthlyLimit: 200, includedUsed: 50 }, 25, 75],
    ['a limit of zero', { monthlyLimit: 0, includedUsed: 50 }, null, null],
    ['nothing known', {}, null, null],
    ['not a number', { creditUsagePercent: Number.NaN, remainingPercent: 120 }, 0, 100],
  ])('%s', (_, billing, used, remaining) => {
    expect(usedPercent(billing)).toBe(used);
    expect(remainingPercent(billing)).toBe(remaining);
  });

  it('marks the bar from 70 and 90 percent used', () => {
    expect([50, 70, 89.9, 90, 150].map(usageLevel)).toEqual(['', 'is-warn', 'is-warn', 'is-danger', 'is-danger']);
  });

  it('labels the reset in local time and the plan by its tier or channel', () => {
    const at = new Date(2027, 0, 5, 7, 3);
    expect(resetLabel(at.toISOString())).toBe('01-05 07:03');
    expect(resetLabel('soon')).toBe('');
    expect(resetLabel(null)).toBe('');
    expect(planLabel({ subscriptionTier: '  Pro ' }, 'official_oauth')).toBe('Pro');
    expect(['official_oauth', 'official_key', 'relay', 'none'].map((c) => planLabel({ subscriptionTier: ' ' }, c))).toEqual(['Pelmor', 'API Key', 'Relay', '—']);
  });

  it('names the account and takes its initials', () => {
    const t = translator('en');
    expect(initialsOf({ signedIn: true, displayName: 'alice liddell' })).toBe('AL');
    expect(initialsOf({ signedIn: true, email: 'bob@example.com' })).toBe('B');
    expect(initialsOf({ signedIn: true, displayName: 'carol' })).toBe('CA');
    expect(initialsOf({ signedIn: false })).toBe('D');
    expect(initialsOf(null)).toBe('D');
    expect(displayName({ signedIn: true, email: 'bob@example.com' }, t)).toBe('bob@example.com');
    expect(displayName({ signedIn: false }, t)).toBe('Local');
  });

  it('shows the CNY balance first, then USD, then any with a total', () => {
    const usd = { currency: 'USD', totalBalance: '3.10' };
    const cny = { currency: 'CNY', totalBalance: '22.00' };
    expect(chosenBalance([usd, { currency: 'CNY', totalBalance: '' }, cny])).toBe(cny);
    expect(chosenBalance([{ currency: 'EUR', totalBalance: '1' }, usd])).toBe(usd);
    expect(balanceText({ currency: '', totalBalance: '5' })).toBe('5');
    expect(chosenBalance([])).toBeNull();
  });

  it.each([
    [null, 'HTTP 401 from provider', 'auth'],
    [null, 'api_key is required to query balance', 'auth'],
    ['timeout', '', 'timeout'],
    [null, 'connect failed', 'network'],
    ['unsupported', 'Balance probe is only supported for DeepSeek', 'unsupported'],
    [null, 'something odd', 'other'],
  ])('classifies a failed balance (%s, %s) as %s', (kind, text, expected) => {
    expect(balanceErrorKind(kind, text)).toBe(expected);
  });
});
