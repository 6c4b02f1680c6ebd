// The heatmap's colour levels of Settings › Account › Official account, kept apart from the
// screen so that they can be tested alone (the usage figures are in account/usage.ts).

// Colour levels: 0 for no activity, else 1 to 4 by the 25th, 50th and 75th percentiles of the
// positive values.
export function heatmapLevels(values: number[]): number[] {
  const positive = values.filter((v) => v > 0).sort((a, b) => a - b);
  const at = (p: number) => positive[Math.min(positive.length - 1, Math.floor(p * (positive.length - 1)))];
  const [q1, q2, q3] = positive.length ? [at(0.25), at(0.5), at(0.75)] : [1, 2, 3];
  return values.map((v) => (v <= 0 ? 0 : v <= q1 ? 1 : v <= q2 ? 2 : v <= q3 ? 3 : 4));
}
