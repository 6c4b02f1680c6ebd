// The models of the custom providers in the composer's model picker: each provider's models
// as their own group, the active route's model chosen, and what picking one asks the host.

export interface CustomRouteProvider {
  id: string;
  name: string;
  model: string;
  baseUrl: string;
  apiBackend: string;
  models: { id: string; name: string }[];
  efforts: { id: string; name: string; isDefault: boolean }[];
  contextWindow?: number;
  baseUrlFullPath: boolean;
}
export interface CustomRoutes {
  providers: CustomRouteProvider[];
  activeSource: string;
  activeProviderId: string | null;
}

const prefix = 'custom:';

// The picker value of a provider's model: one text, so it cannot collide with an official id.
export function customValue(providerId: string, modelId: string): string {
  return `${prefix}${providerId}\u0000${modelId}`;
}

export function readCustomValue(value: string): { providerId: string; modelId: string } | null {
  if (!value.startsWith(prefix)) return null;
  const rest = value.slice(prefix.length);
  const cut = rest.indexOf('\u0000');
  if (cut < 0) return null;
  return { providerId: rest.slice(0, cut), modelId: rest.slice(cut + 1) };
}

export function readRoutes(raw: unknown): CustomRoutes | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.providers)) return null;
  return {
    providers: (r.providers as CustomRouteProvider[]).filter((p) => p && typeof p.id === 'string'),
    activeSource: typeof r.activeSource === 'string' ? r.activeSource : 'official',
    activeProviderId: typeof r.activeProviderId === 'string' ? r.activeProviderId : null,
  };
}

// The picker value that stands for the route in force, or null on the official route.
export function activeCustomValue(routes: CustomRoutes | null): string | null {
  if (!routes || routes.activeSource !== 'custom' || !routes.activeProviderId) return null;
  const provider = routes.providers.find((p) => p.id === routes.activeProviderId);
  return provider ? customValue(provider.id, provider.model) : null;
}

// The upsert that makes `modelId` the provider's request model, everything else as stored
// (no key: the stored one stays).
export function pickUpsertArgs(provider: CustomRouteProvider, modelId: string): Record<string, unknown> {
  const args: Record<string, unknown> = {
    id: provider.id,
    model: modelId,
    baseUrl: provider.baseUrl,
    name: provider.name,
    apiBackend: provider.apiBackend,
    models: provider.models,
    efforts: provider.efforts,
    baseUrlFullPath: provider.baseUrlFullPath,
  };
  if (provider.contextWindow) args.contextWindow = provider.contextWindow;
  return args;
}

// The tokens typed for a custom route's context window: a positive whole number, else null.
export function readWindowTokens(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

// What the settings page tells the rest of the page about the routes: a route used, a provider
// saved, deleted or imported (with the list as it now is), and a balance checked. The composer's picker
// and the account state listen; the detail is the host's answer as it came.
export const providerRoutesChangedEvent = 'pelmor:provider-routes-changed';
export const providerBalanceEvent = 'pelmor:provider-balance';

export interface RoutesChange {
  routes: unknown;
  reason: 'use' | 'save' | 'delete' | 'import';
  // The agents were reloaded: the next message takes the new route.
  respawned: boolean;
}
export interface BalanceReport {
  providerId: string;
  result: unknown;
  fetchedAt: number;
}

export function announceRoutes(change: RoutesChange): void {
  window.dispatchEvent(new CustomEvent<RoutesChange>(providerRoutesChangedEvent, { detail: change }));
}

export function announceBalance(report: BalanceReport): void {
  window.dispatchEvent(new CustomEvent<BalanceReport>(providerBalanceEvent, { detail: report }));
}
