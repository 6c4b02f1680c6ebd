// What the page derives from the account status: the used and remaining shares of the plan,
// the reset time, the plan's label, the name and initials shown for the account, and for a
// DeepSeek custom provider the balance shown and the kind of a failed balance query.
import type { Translator } from '../texts';

export interface AuthProfile {
  signedIn: boolean;
  expired?: boolean;
  email?: string | null;
  displayName?: string | null;
}
export interface BillingProduct {
  productId: number;
  label: string;
  usedPercent?: number | null;
  message?: string | null;
}
export interface Billing {
  available?: boolean;
  source?: string;
  message?: string | null;
  subscriptionTier?: string | null;
  creditUsagePercent?: number | null;
  remainingPercent?: number | null;
  monthlyLimit?: number | null;
  includedUsed?: number | null;
  resetsAt?: string | null;
  products?: BillingProduct[];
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
  cliFound?: boolean;
  hasOfficialKey?: boolean;
  hasRelayKey?: boolean;
  usageManageUrl?: string;
  subscribeUrl?: string;
}
export interface SavedAccount {
  id: string;
  label: string;
  email?: string | null;
  displayName?: string | null;
  updatedAt: string;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, low: number, high: number) => Math.min(high, Math.max(low, v));

export function usedPercent(billing: Billing | null | undefined): number | null {
  if (!billing) return null;
  if (finite(billing.creditUsagePercent)) return clamp(billing.creditUsagePercent, 0, 200);
  if (finite(billing.remainingPercent)) return Math.max(0, 100 - billing.remainingPercent);
  if (finite(billing.monthlyLimit) && billing.monthlyLimit > 0 && finite(billing.includedUsed))
    return clamp((billing.includedUsed / billing.monthlyLimit) * 100, 0, 100);
  return null;
}

export function remainingPercent(billing: Billing | null | undefined): number | null {
  if (!billing) return null;
  if (finite(billing.remainingPercent)) return clamp(billing.remainingPercent, 0, 100);
  const used = usedPercent(billing);
  return used == null ? null : clamp(100 - used, 0, 100);
}

// The bar's class: danger from 90 % used, warning from 70 %.
export function usageLevel(used: number): '' | 'is-warn' | 'is-danger' {
  return used >= 90 ? 'is-danger' : used >= 70 ? 'is-warn' : '';
}

// "MM-DD HH:mm" in local time; empty when missing or unreadable.
export function resetLabel(resetsAt: string | null | undefined): string {
  if (!resetsAt) return '';
  const at = new Date(resetsAt);
  if (Number.isNaN(at.getTime())) return '';
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function planLabel(billing: Billing | null | undefined, channel: string | null | undefined): string {
  const tier = billing?.subscriptionTier?.trim();
  if (tier) return tier;
  switch (channel) {
    case 'official_oauth':
      return 'Pelmor';
    case 'official_key':
      return 'API Key';
    case 'relay':
      return 'Relay';
    default:
      return '—';
  }
}

export function displayName(profile: AuthProfile | null | undefined, t: Translator): string {
  return profile?.displayName?.trim() || profile?.email?.trim() || t('common.local');
}

// From the display name, else the e-mail: an address gives its first letter, two words their
// first letters, one word its first two characters; "D" without either.
export function initialsOf(profile: AuthProfile | null | undefined): string {
  const text = profile?.displayName?.trim() || profile?.email?.trim();
  if (!text) return 'D';
  if (text.includes('@')) return [...text][0].toUpperCase();
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return ([...words[0]][0] + [...words[1]][0]).toUpperCase();
  return [...text].slice(0, 2).join('').toUpperCase();
}

// Authenticated: signed in, or an official or relay key stored, or the agent tool's own
// sign-in present.
export function isAuthenticated(status: AccountStatus | null | undefined): boolean {
  return !!status && (status.profile?.signedIn === true || status.hasOfficialKey === true || status.hasRelayKey === true || status.cliAuthPresent === true);
}

export interface BalanceEntry {
  currency: string;
  totalBalance: string;
  grantedBalance?: string;
  toppedUpBalance?: string;
}
export interface BalanceResult {
  ok: boolean;
  isAvailable?: boolean;
  balances?: BalanceEntry[];
  errorKind?: string | null;
  error?: string | null;
}

// The entry shown: the first with a total in CNY, else in USD, else the first with a total.
export function chosenBalance(balances: readonly BalanceEntry[] | undefined): BalanceEntry | null {
  const withTotal = (balances ?? []).filter((b) => (b.totalBalance ?? '').trim() !== '');
  return withTotal.find((b) => b.currency === 'CNY') ?? withTotal.find((b) => b.currency === 'USD') ?? withTotal[0] ?? null;
}

export function balanceText(entry: BalanceEntry | null): string {
  if (!entry) return '';
  return entry.currency ? `${entry.totalBalance} ${entry.currency}` : entry.totalBalance;
}

export type BalanceErrorKind = 'auth' | 'timeout' | 'network' | 'unsupported' | 'host_only' | 'other';

export function balanceErrorKind(errorKind: string | null | undefined, text: string): BalanceErrorKind {
  const lowered = text.toLowerCase();
  const has = (...words: string[]) => words.some((w) => lowered.includes(w));
  if (errorKind === 'auth' || has('401', '403', 'unauthorized', 'api_key', 'api key')) return 'auth';
  if (errorKind === 'timeout' || has('timed out', 'timeout')) return 'timeout';
  if (errorKind === 'network' || has('network', 'dns', 'connect', 'fetch failed')) return 'network';
  if (errorKind === 'unsupported' || has('unsupported', 'only supported')) return 'unsupported';
  if (errorKind === 'host_only') return 'host_only';
  return 'other';
}

export function balanceErrorText(kind: BalanceErrorKind, detail: string, t: Translator): string {
  if (kind === 'host_only') return t('prov.balance.err.hostOnly');
  if (kind === 'other') return t('prov.balance.err.other', { detail });
  return t(`prov.balance.err.${kind}`);
}

// A DeepSeek provider, by its id ("deepseek", "deepseek-…", "…-deepseek") or by the host of its
// base URL (DeepSeek's API host or a subdomain of it).
export function isDeepSeek(id: string, baseUrl: string): boolean {
  const lowered = id.trim().toLowerCase();
  if (lowered === 'deepseek' || lowered.startsWith('deepseek-') || lowered.endsWith('-deepseek')) return true;
  try {
    const host = new URL(baseUrl.trim()).hostname.toLowerCase();
    return host === 'api.deepseek.com' || host.endsWith('.api.deepseek.com');
  } catch {
    return false;
  }
}
