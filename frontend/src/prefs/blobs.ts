// Values too large for local storage (the wallpaper file) live in the page's IndexedDB
// database "pelmor-gui", store "wallpaper", under the key "current".
const dbName = 'pelmor-gui';
const storeName = 'wallpaper';

function open(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(dbName, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(storeName)) request.result.createObjectStore(storeName);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('indexedDB open failed'));
  });
}

async function run<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest): Promise<T> {
  const db = await open();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(storeName, mode);
      const request = act(tx.objectStore(storeName));
      tx.oncomplete = () => resolve(request.result as T);
      tx.onerror = () => reject(tx.error ?? request.error ?? new Error('indexedDB request failed'));
      tx.onabort = () => reject(tx.error ?? new Error('indexedDB transaction aborted'));
    });
  } finally {
    db.close();
  }
}

export const putWallpaperFile = (file: Blob) => run<IDBValidKey>('readwrite', (s) => s.put(file, 'current'));
export const getWallpaperFile = () => run<Blob | undefined>('readonly', (s) => s.get('current'));
export const deleteWallpaperFile = () => run<undefined>('readwrite', (s) => s.delete('current'));
