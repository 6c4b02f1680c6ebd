// The plugins tab's two listing caches in local storage: the installed plugins (30 minutes) and
// what the marketplaces offer with their sources (6 hours). A read within the time to live
// answers from the copy (marked cached); reads made while one is on its way share it; "force"
// skips the copy. An install, uninstall or switch clears or updates the copy, so the next read
// never shows the old state.

export const pluginsListKey = 'pelmor-gui.pluginsList.v1';
export const pluginsListTtlMs = 30 * 60 * 1000;
export const marketplaceCatalogKey = 'pelmor-gui.marketplaceCatalog.v1';
export const marketplaceCatalogTtlMs = 6 * 60 * 60 * 1000;

export interface CachedRead<T> {
  value: T;
  cached: boolean;
}

interface Stored<T> {
  fetchedAt: number;
  value: T;
}

function readStored<T>(storage: Storage, key: string): Stored<T> | null {
  try {
    const parsed = JSON.parse(storage.getItem(key) ?? 'null') as { fetchedAt?: unknown } | null;
    if (!parsed || typeof parsed !== 'object' || typeof parsed.fetchedAt !== 'number') return null;
    const { fetchedAt, ...value } = parsed as Record<string, unknown>;
    return { fetchedAt: fetchedAt as number, value: value as T };
  } catch {
    return null;
  }
}

function writeStored(storage: Storage, key: string, fetchedAt: number, value: object) {
  try {
    storage.setItem(key, JSON.stringify({ fetchedAt, ...value }));
  } catch {
    /* a full storage only costs the next read a request */
  }
}

const inFlight = new Map<string, Promise<unknown>>();

// One cached listing. `fetch` answers the host's record; a record that carries an `error` is
// answered but not kept, so the next read asks again (a tool put right shows at once).
export async function cachedListing<T extends object>(
  key: string,
  ttlMs: number,
  fetch: () => Promise<T>,
  {
    storage = localStorage,
    now = () => Date.now(),
    force = false,
    valid = () => true,
  }: { storage?: Storage; now?: () => number; force?: boolean; valid?: (value: T) => boolean } = {},
): Promise<CachedRead<T>> {
  if (!force) {
    const stored = readStored<T>(storage, key);
    const at = now();
    // A copy of another shape (an older version, a hand edit) counts as none.
    if (stored && at - stored.fetchedAt >= 0 && at - stored.fetchedAt < ttlMs && valid(stored.value)) return { value: stored.value, cached: true };
    const running = inFlight.get(key) as Promise<CachedRead<T>> | undefined;
    if (running) return running;
  }
  const request = (async () => {
    const value = await fetch();
    const error = (value as { error?: unknown }).error;
    if (!error) writeStored(storage, key, now(), value);
    return { value, cached: false };
  })();
  inFlight.set(key, request);
  try {
    return await request;
  } finally {
    if (inFlight.get(key) === request) inFlight.delete(key);
  }
}

export function clearListing(key: string, storage: Storage = localStorage) {
  try {
    storage.removeItem(key);
  } catch {
    /* nothing stored */
  }
}

// Changes the stored copy in place (its time stays), when there is one.
export function updateListing<T extends object>(key: string, change: (value: T) => T, storage: Storage = localStorage) {
  const stored = readStored<T>(storage, key);
  if (stored) writeStored(storage, key, stored.fetchedAt, change(stored.value));
}
