// The application update state shared by every screen that shows updates (the settings
// page's update row, the doctor view): one AppUpdater for the whole page.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { isDesktopHost } from '../client/host';
import { invokeCommand } from '../ipc';
import { AppUpdater, RELEASE_PAGE, type ChannelInfo, type UpdateStatus } from './updater';

export interface UpdaterContextValue {
  status: UpdateStatus;
  channelInfo: ChannelInfo;
  checkForUpdates: () => void;
  installAndRelaunch: () => void;
  releasePage: string;
}

const UpdaterContext = createContext<UpdaterContextValue | null>(null);

export function UpdaterProvider({ children }: { children: ReactNode }) {
  const updater = useMemo(
    () =>
      new AppUpdater({
        desktop: () => isDesktopHost(),
        call: (name, args) => invokeCommand(name, args ?? {}),
        log: (text) => console.info(text),
      }),
    [],
  );
  useEffect(() => {
    updater.start();
    return () => updater.stop();
  }, [updater]);
  const snapshot = useSyncExternalStore(
    (listener) => updater.subscribe(listener),
    () => updater.status,
  );
  const channelInfo = useSyncExternalStore(
    (listener) => updater.subscribe(listener),
    () => updater.channelInfo,
  );
  const value = useMemo<UpdaterContextValue>(
    () => ({
      status: snapshot,
      channelInfo,
      checkForUpdates: () => void updater.check(true),
      installAndRelaunch: () => void updater.installAndRelaunch(),
      releasePage: RELEASE_PAGE,
    }),
    [snapshot, channelInfo, updater],
  );
  return <UpdaterContext.Provider value={value}>{children}</UpdaterContext.Provider>;
}

export function useUpdaterContext(): UpdaterContextValue {
  const value = useContext(UpdaterContext);
  if (!value) throw new Error('useUpdaterContext must be used within an UpdaterProvider');
  return value;
}
