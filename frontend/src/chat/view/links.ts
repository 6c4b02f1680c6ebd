// Opening a link found in agent output: only on a click, only web addresses, outside the
// page (the system browser in the desktop shell, a new window without opener elsewhere).
import { isDesktopHost } from '../../client/host';
import { openExternalUrl } from '../../generated/commands';
import { readPref } from '../../prefs/table';
import { showChatToast } from '../live';
import { translate } from '../../texts';
import { getWorkspace } from '../live';
import { isWebLink } from './logic';

type Confirmer = (url: string) => Promise<boolean>;
let confirmer: Confirmer | null = null;

// The chat view shows its own confirmation dialog when the preference asks for one.
export function setLinkConfirmer(fn: Confirmer | null): void {
  confirmer = fn;
}

function openOutside(url: string): void {
  if (isDesktopHost()) {
    openExternalUrl({ url }).catch(() => window.open(url, '_blank', 'noopener,noreferrer'));
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export async function openLink(href: string | null | undefined): Promise<void> {
  if (!href || !isWebLink(href)) {
    showChatToast(translate(getWorkspace().language, 'chat.toast.linkBlocked'), 3200);
    return;
  }
  if (readPref<boolean>('pelmor.confirmExternalLinks') && confirmer && !(await confirmer(href))) return;
  openOutside(href);
}
