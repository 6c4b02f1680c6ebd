// The text box's own context menu. The page never shows the web view's menu, so the box offers
// the editing it would have: cut, copy, paste and select all. Paste is the composer's own (text
// after the draft, else the clipboard's files, else its image; see menuPaste).
import { useState, type RefObject } from 'react';
import { useTexts } from '../../app/context';
import { chat } from '../seam/live';
import { isMenuKey, menuPoint, PopupMenu, type MenuItem } from '../seam/ui';
import { pageClipboard, pasteCommandInto, pasteFromMenu } from './menuPaste';
import { addToInput } from './send';

type Box = RefObject<HTMLTextAreaElement | null>;

// Cut or copy the box's selection. The editing command keeps the box's undo history; where the
// web view refuses it, the clipboard API copies and the selection is removed by hand, through an
// input event so the composer's state follows.
function cutOrCopy(box: Box, command: 'cut' | 'copy'): void {
  const el = box.current;
  if (!el) return;
  el.focus();
  if (document.execCommand(command)) return;
  const start = el.selectionStart;
  const end = el.selectionEnd;
  void navigator.clipboard?.writeText(el.value.slice(start, end)).catch(() => {});
  if (command === 'cut' && end > start) {
    el.setRangeText('', start, end, 'start');
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

export function useBoxMenu(box: Box, toast: (text: string, ms?: number) => void) {
  const { t } = useTexts();
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const onContextMenu = (e: React.MouseEvent<HTMLTextAreaElement>) => {
    e.preventDefault();
    setAt(menuPoint(e, e.currentTarget));
  };
  // Answers true when the key opened the menu (the composer's own key handling then stops).
  const onKey = (e: React.KeyboardEvent<HTMLTextAreaElement>): boolean => {
    if (!isMenuKey(e)) return false;
    e.preventDefault();
    setAt(menuPoint(null, e.currentTarget));
    return true;
  };
  const el = box.current;
  const selected = !!el && el.selectionEnd > el.selectionStart;
  const disabled = !el || el.disabled;
  const items: MenuItem[] = [
    { label: t('chat.composer.menu.cut'), onSelect: () => cutOrCopy(box, 'cut'), disabled: disabled || !selected },
    { label: t('chat.composer.menu.copy'), onSelect: () => cutOrCopy(box, 'copy'), disabled: !selected },
    // Started inside the click, while the page still holds the user's gesture the clipboard asks for.
    {
      label: t('chat.composer.menu.paste'),
      onSelect: () => {
        const from = (box.current && pasteCommandInto(box.current)) ?? pageClipboard();
        void pasteFromMenu(from, t, addToInput, toast, chat.setErrorLine);
      },
      disabled,
    },
    { separator: true, label: '' },
    {
      label: t('chat.composer.menu.selectAll'),
      onSelect: () => {
        box.current?.focus();
        box.current?.select();
      },
      disabled: !el?.value,
    },
  ];
  const menu = at ? <PopupMenu label={t('chat.composer.menu')} items={items} at={at} onClose={() => setAt(null)} /> : null;
  return { onContextMenu, onKey, menu };
}
