// The chat's entries in the page: its palette actions, the composer's way to a new chat and
// to find, its keys, and the tray's new chat and open chat.
import { listen, listenEvent } from '../ipc';
import type { Feature, ShellApi } from '../app/registry';
import { readPref } from '../prefs/table';
import { chat } from './seam/live';
import { runExport, viewedExportChat } from './export/entry';
import { openChatDialog } from './settings/ChatDialogs';
import { openFind } from './view/find';
import { stopKeyApplies, viewedLastReply } from './keys';

// Stops every busy chat; asks first unless the preference says not to.
function stopAllBusy(api: ShellApi): void {
  const ids = chat.busyIds();
  if (!ids.length) return api.toast(api.t('chat.stopAll.none'), 3200);
  const stop = () => void chat.stopMany(ids);
  if (readPref<boolean>('pelmor.stopAllSkipConfirm')) return stop();
  api.confirm({
    title: api.t('chat.stopAll.title'),
    message: api.t('chat.stopAll.message', { n: ids.length }),
    confirmLabel: api.t('chat.stopAll.confirm'),
    danger: true,
    onConfirm: stop,
  });
}

export const chatFeature: Feature = {
  id: 'chat',
  palette: [
    // New chat and add project are answered by the palette itself (the sidebar's own).
    { id: 'new-chat', textKey: 'chat.palette.action.newChat', keywords: 'new start conversation', order: 10 },
    { id: 'add-project', textKey: 'chat.palette.action.addProject', keywords: 'folder', order: 20 },
    { id: 'traces', textKey: 'chat.palette.action.traces', keywords: '', order: 100, run: () => openChatDialog({ kind: 'traces' }) },
    {
      id: 'copy-conversation-md',
      textKey: 'chat.palette.action.copyMd',
      keywords: 'markdown',
      order: 140,
      run: (api) => runExport('copy-md', viewedExportChat(), api.t, api.toast),
    },
    { id: 'stop-all', textKey: 'chat.palette.action.stopAll', keywords: 'stop cancel busy running sessions 停止', order: 145, run: (api) => stopAllBusy(api) },
    { id: 'resume-with-code-restore', textKey: 'chat.palette.action.resumeRestore', keywords: 'worktree', order: 150 },
    { id: 'continue-cwd', textKey: 'chat.palette.action.continueCwd', keywords: 'cli', order: 160 },
    // Not built yet, and quiet about it: no "not in this build" line.
    { id: 'parallel-worktree-task', textKey: 'chat.palette.action.parallel', keywords: 'worktree', order: 170, run: () => {} },
  ],
  commands: [
    { id: 'new', run: (api) => api.newChat() },
    {
      id: 'find',
      run: (api) => {
        api.showChat({ keepHash: true });
        openFind();
      },
    },
  ],
  shortcuts: [
    // Escape stops the turn only while one works and nothing else on the page wants the key.
    { id: 'stop', run: () => void chat.stop(), enabled: stopKeyApplies },
    {
      id: 'copyLastReply',
      run: (api) => {
        const text = viewedLastReply();
        if (text === null) return;
        void navigator.clipboard
          ?.writeText(text)
          .then(() => api.toast(api.t('chat.action.copied'), 1600))
          .catch(() => {});
      },
    },
    { id: 'newChat', run: (api) => api.newChat(), whileTyping: false },
    {
      id: 'findInChat',
      run: (api) => {
        api.showChat({ keepHash: true });
        openFind();
      },
    },
  ],
  hostEvents: (api, place) =>
    place.desktop && place.mainWindow
      ? [
          { what: 'tray', listen: () => listenEvent('tray://new-chat', () => api.newChat()) },
          {
            what: 'tray',
            listen: () =>
              listen<{ sessionId?: string }>('tray://open-session', (p) => {
                if (!p?.sessionId) return;
                api.showChat();
                chat.open(p.sessionId);
              }),
          },
        ]
      : [],
};
