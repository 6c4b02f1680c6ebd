import { describe, expect, it } from 'vitest';
import { heatmapLevels, initials, usageShares } from './officialAccount';

describe('official account helpers', () => {
  it('makes initials from names and addresses', () => {
    expect(initials('Alice Liddell')).toBe('AL');
    expect(initials('bob@example.com')).toBe('BO');
    expect(initials(null)).toBe('?');
  });
  it('derives and bounds the usage shares', () => {
    expect(usageShares({ creditUsagePercent: 20, remainingPercent: 80 })).toEqual({ used: 20, remaining: 80 });
    expect(usageShares({ remainingPercent: 30 })).toEqual({ used: 70, remaining: 30 });
    expect(usageShares({ creditUsagePercent: 150 })).toEqual({ used: 100, remaining: 0 });
    expect(usageShares({})).toBeNull();
  });
  it('levels the heatmap by quartiles of the active days', () => {
    expect(heatmapLevels([0, 1, 2, 3, 4, 0])).toEqual([0, 1, 2, 3, 4, 0]);
    expect(heatmapLevels([0, 0])).toEqual([0, 0]);
    expect(heatmapLevels([5, 5, 5])).toEqual([1, 1, 1]);
  });
});
