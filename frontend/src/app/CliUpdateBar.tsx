// The bar above the chat that offers a newer agent tool, a few seconds after the workbench
// opens (the start-up work comes first). "Later" hides it for a day for that version.
import { useEffect, useRef, useState } from 'react';
import { isDesktopHost } from '../client/host';
import { invokeCommand } from '../ipc';
import { readPref, writePref } from '../prefs/table';
import { useTexts } from './context';
import './cliUpdateBar.css';
import { dismissal, dismissedRecently, noticeOf, type CliUpdateNotice, type NoticeDismissal } from './cliUpdateNotice';

export const cliUpdateCheckDelayMs = 4500;

export function CliUpdateBar({ toast }: { toast: (text: string, ms?: number) => void }) {
  const { t } = useTexts();
  const [notice, setNotice] = useState<CliUpdateNotice | null>(null);
  const [installing, setInstalling] = useState(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    if (!isDesktopHost()) return;
    const timer = setTimeout(() => {
      invokeCommand('cli_update_check')
        .then((answer) => {
          const found = noticeOf(answer);
          if (!found || !live.current) return;
          if (dismissedRecently(readPref<NoticeDismissal | null>('pelmor.cliUpdateNotice.v1'), found.latest, Date.now())) return;
          setNotice(found);
        })
        .catch(() => {
          // No answer, no bar: the settings page's row reports check failures.
        });
    }, cliUpdateCheckDelayMs);
    return () => clearTimeout(timer);
  }, []);

  if (!notice) return null;
  const dismiss = () => {
    writePref('pelmor.cliUpdateNotice.v1', dismissal(notice.latest, Date.now()));
    setNotice(null);
  };
  const install = async () => {
    setInstalling(true);
    try {
      const answer = (await invokeCommand<{ ok?: boolean; message?: string }>('cli_update_install', { channel: null, version: null, force: null })) ?? {};
      if (answer.ok === false) throw new Error(answer.message || 'update failed');
      if (!live.current) return;
      dismiss();
      await invokeCommand('agents_recycle_all').catch(() => null);
    } catch (e) {
      if (live.current) toast(t('settings.cliUpdateInstallFailed', { detail: e instanceof Error ? e.message : String(e) }), 6000);
    } finally {
      if (live.current) setInstalling(false);
    }
  };
  return (
    <div className="cli-update-bar" role="region" aria-label={t('cliUpdate.action')} data-testid="cli-update-bar">
      <span className="cli-update-bar__text">{t('cliUpdate.notice', { current: notice.current, latest: notice.latest })}</span>
      <button type="button" className="button button--primary" onClick={() => void install()} disabled={installing}>
        {installing ? t('settings.cliUpdateInstalling') : t('cliUpdate.action')}
      </button>
      <button type="button" className="button" onClick={dismiss} disabled={installing}>
        {t('cliUpdate.later')}
      </button>
    </div>
  );
}
