import { describe, expect, it } from 'vitest';
import { heatmapLevels } from './officialAccount';

describe('official account heatmap', () => {
  it('levels the heatmap by quartiles of the active days', () => {
    expect(heatmapLevels([0, 1, 2, 3, 4, 0])).toEqual([0, 1, 2, 3, 4, 0]);
    expect(heatmapLevels([0, 0])).toEqual([0, 0]);
    expect(heatmapLevels([5, 5, 5])).toEqual([1, 1, 1]);
  });
});
