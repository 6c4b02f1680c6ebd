// The composer's preference values: the model list as the host gives it (or the built-in
// list when it cannot), the efforts and the permission policies.
import { builtinModels } from '../../app/logic';

export const efforts = ['high', 'medium', 'low', 'xhigh'] as const;
export const policies = ['ask', 'accept_edits', 'allow_for_session', 'auto', 'dont_ask', 'always_approve'] as const;
// A window event whose detail is a policy just applied elsewhere on the page (the settings'
// Permissions tab), so the composer shows it without reading the chat's preferences again.
export const policyAppliedEvent = 'pelmor:permission-policy-applied';

export interface ModelEntry {
  id: string;
  label: string;
  source: string;
  efforts: string[];
  contextWindow: number | null;
}

// The host lists an effort as a record ({ id, value, label, description, isDefault }); the
// value is what the agent takes. A bare text is read as the value itself.
function effortId(e: unknown): string | null {
  if (typeof e === 'string') return e || null;
  if (!e || typeof e !== 'object') return null;
  const r = e as { value?: unknown; id?: unknown };
  if (typeof r.value === 'string' && r.value) return r.value;
  return typeof r.id === 'string' && r.id ? r.id : null;
}

export function readModels(raw: unknown): ModelEntry[] {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const list = Array.isArray(raw) ? raw : Array.isArray(r.models) ? r.models : [];
  const out = list
    .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object' && typeof (m as { id?: unknown }).id === 'string')
    .map((m) => ({
      id: m.id as string,
      label: typeof m.label === 'string' && m.label ? m.label : (m.id as string),
      source: typeof m.source === 'string' ? m.source : 'official',
      efforts: Array.isArray(m.reasoningEfforts) ? m.reasoningEfforts.map(effortId).filter((e): e is string => !!e) : [],
      contextWindow: typeof m.contextWindow === 'number' && m.contextWindow > 0 ? m.contextWindow : m.source === 'custom' ? 200_000 : null,
    }));
  if (out.length) return out;
  return builtinModels.map((m) => ({ id: m.id, label: m.label, source: m.source, efforts: [], contextWindow: null }));
}

// The models whose name or id holds every word typed, in the list's order.
export function matchingModels(list: readonly ModelEntry[], query: string): ModelEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return list.slice();
  return list.filter((m) => {
    const text = `${m.label} ${m.id}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

// The model list's groups: the official models, then those of the custom provider.
export function modelGroups(list: readonly ModelEntry[]): { key: 'official' | 'custom'; entries: ModelEntry[] }[] {
  const official = list.filter((m) => m.source !== 'custom');
  const custom = list.filter((m) => m.source === 'custom');
  return [
    ...(official.length ? [{ key: 'official' as const, entries: official }] : []),
    ...(custom.length ? [{ key: 'custom' as const, entries: custom }] : []),
  ];
}
