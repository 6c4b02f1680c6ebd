// Pure helpers of Settings › Account › Official account: initials, the usage block and the
// heatmap levels, kept apart from the screen so that they can be tested alone.
export interface AuthProfile {
  signedIn: boolean;
  expired?: boolean;
  email?: string | null;
  displayName?: string | null;
}
export interface Billing {
  available?: boolean;
  source?: string;
  message?: string | null;
  subscriptionTier?: string | null;
  creditUsagePercent?: number | null;
  remainingPercent?: number | null;
  resetsAt?: string | null;
  products?: { productId: number; label: string; usedPercent: number }[];
}
export interface HeatmapDay {
  date: string;
  requests: number;
  tokens: number;
}
export interface CallLog {
  id: string;
  title: string;
  model?: string | null;
  projectPath?: string | null;
  startedAt?: string | null;
  turns: number;
  contextTokens: number;
}
export interface AccountStatus {
  profile: AuthProfile;
  channel: string;
  billing: Billing;
  heatmap: HeatmapDay[];
  callLogs: CallLog[];
  cliAuthPresent?: boolean;
}
export interface SavedAccount {
  id: string;
  label: string;
  email?: string | null;
  displayName?: string | null;
  updatedAt: string;
}

export function accountName(profile: AuthProfile | undefined): string | null {
  const name = profile?.displayName?.trim() || profile?.email?.trim();
  return name ? name : null;
}

export function initials(name: string | null): string {
  if (!name) return '?';
  const words = name.replace(/@.*/, '').split(/[\s._-]+/).filter(Boolean);
  const letters = words.length > 1 ? words[0][0] + words[1][0] : (words[0] ?? name).slice(0, 2);
  return letters.toUpperCase();
}

// The used and remaining shares: from the billing, the remaining one derived when only the used
// one is known; both bounded to 0..100 for the bar.
export function usageShares(billing: Billing | undefined): { used: number; remaining: number } | null {
  if (!billing) return null;
  const used = billing.creditUsagePercent ?? (billing.remainingPercent != null ? 100 - billing.remainingPercent : null);
  if (used == null || !Number.isFinite(used)) return null;
  const bounded = Math.min(100, Math.max(0, used));
  const remaining = billing.remainingPercent != null ? Math.min(100, Math.max(0, billing.remainingPercent)) : 100 - bounded;
  return { used: bounded, remaining };
}

// Colour levels: 0 for no activity, else 1 to 4 by the 25th, 50th and 75th percentiles of the
// positive values.
export function heatmapLevels(values: number[]): number[] {
  const positive = values.filter((v) => v > 0).sort((a, b) => a - b);
  const at = (p: number) => positive[Math.min(positive.length - 1, Math.floor(p * (positive.length - 1)))];
  const [q1, q2, q3] = positive.length ? [at(0.25), at(0.5), at(0.75)] : [1, 2, 3];
  return values.map((v) => (v <= 0 ? 0 : v <= q1 ? 1 : v <= q2 ? 2 : v <= q3 ? 3 : 4));
}
