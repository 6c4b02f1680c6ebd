// The context menu of an attachment card (on prompts and replies): view or open, reveal in the
// file manager, copy the picture, copy the path, and add the file to the composer's draft.
// Opened by a right click or from the keyboard (the menu key, Shift+F10). Failures of these
// actions are ignored: the card stays as it is.
import { useState } from 'react';
import { clipboardWriteImage, clipboardWriteImagePath, pathOpen, pathReveal } from '../../../generated/commands';
import { isDesktopHost } from '../../../client/host';
import { platformOf } from '../../../app/logic';
import { useTexts } from '../../../app/context';
import { bytesToBase64 } from '../../composer/attach';
import { composerTakesAttachments, deliver } from '../../composer/drop';
import { isMenuKey, menuPoint, PopupMenu, type MenuItem } from '../../seam/ui';
import type { Attachment } from '../../transcript';
import { isWebAddress, localMediaUrl, mediaEndpoint, type MediaKind } from './url';

async function fetchImage(path: string): Promise<Blob> {
  const url = localMediaUrl(path, 'image', await mediaEndpoint(), isDesktopHost());
  if (!url) throw new Error('no address for the picture');
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`picture: HTTP ${answer.status}`);
  return answer.blob();
}

// The page's clipboard takes pictures as PNG only.
async function asPng(blob: Blob): Promise<Blob> {
  if (blob.type === 'image/png') return blob;
  const bitmap = await createImageBitmap(blob);
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('png encode'))), 'image/png'));
}

// In the desktop shell the host puts the picture on the system clipboard: from the file itself,
// or, for a file outside the folders it may read directly and for a web picture, from the bytes
// the card loads. Elsewhere the page's own clipboard takes it.
export async function copyImage(path: string): Promise<void> {
  if (isDesktopHost()) {
    if (!isWebAddress(path)) {
      try {
        await clipboardWriteImagePath({ path });
        return;
      } catch {
        // Tried again through the bytes below.
      }
    }
    const bytes = new Uint8Array(await (await fetchImage(path)).arrayBuffer());
    await clipboardWriteImage({ bytesBase64: bytesToBase64(bytes) });
    return;
  }
  // The item is given a promise so the write starts inside the click that asked for it.
  await navigator.clipboard.write([new ClipboardItem({ 'image/png': fetchImage(path).then(asPng) })]);
}

export type CardKind = MediaKind | 'file';

// The menu of one card. `view` opens the picture viewer (pictures only).
export function useAttachmentMenu(a: Attachment, kind: CardKind, view: () => void) {
  const { t } = useTexts();
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const web = isWebAddress(a.path);
  const local = !web && isDesktopHost();
  const platform = platformOf(navigator.userAgent);
  const items: MenuItem[] = [
    kind === 'image'
      ? { label: t('chat.media.view'), onSelect: view }
      : { label: t('chat.media.open'), onSelect: () => void pathOpen({ path: a.path }).catch(() => {}), disabled: !local },
    {
      label: t(platform === 'mac' ? 'main.openInFinder' : platform === 'win' ? 'main.openInExplorer' : 'main.openInFileManager'),
      onSelect: () => void pathReveal({ path: a.path }).catch(() => {}),
      disabled: !local,
    },
  ];
  // A local picture can be copied only where the page can load it: in the desktop shell.
  if (kind === 'image') items.push({ label: t('chat.media.copyImage'), onSelect: () => void copyImage(a.path).catch(() => {}), disabled: !local && !web });
  items.push({ label: t('attach.copyPath'), onSelect: () => void navigator.clipboard?.writeText(a.path).catch(() => {}) });
  // A web address is no file to attach; and the entry is there only while the composer is.
  if (!web && composerTakesAttachments()) items.push({ label: t('chat.media.addToInput'), onSelect: () => deliver([{ path: a.path, name: a.name, isDir: a.isDir }]) });
  const menu = at ? <PopupMenu label={t('chat.media.menu', { name: a.name })} items={items} at={at} onClose={() => setAt(null)} /> : null;
  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    // The card's menu, not the transcript's selection menu around it.
    e.stopPropagation();
    setAt(menuPoint(e, e.currentTarget));
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (!isMenuKey(e)) return;
    e.preventDefault();
    e.stopPropagation();
    setAt(menuPoint(null, e.currentTarget));
  };
  return { menu, open: onContextMenu, onKeyDown };
}
