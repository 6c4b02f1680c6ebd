// The card of an attached file that is no picture, video or sound: its name, opened with the
// system's program on a click (desktop shell only), with the attachment menu.
import { pathOpen } from '../../../generated/commands';
import { isDesktopHost } from '../../../client/host';
import { useTexts } from '../../../app/context';
import { Icon, icons } from '../../seam/ui';
import type { Attachment } from '../../transcript';
import { useAttachmentMenu } from './cardMenu';
import { isWebAddress } from './url';
import './media.css';

export function FileCard({ a }: { a: Attachment }) {
  const { t } = useTexts();
  const { menu, open, onKeyDown } = useAttachmentMenu(a, 'file', () => {});
  const local = !isWebAddress(a.path) && isDesktopHost();
  return (
    <li className="attachment attachment--file" title={a.path} onContextMenu={open} onKeyDown={onKeyDown}>
      <button
        type="button"
        className="attachment__open"
        aria-label={t('chat.media.openNamed', { name: a.name })}
        aria-disabled={local ? undefined : true}
        onClick={() => {
          if (local) void pathOpen({ path: a.path }).catch(() => {});
        }}
      >
        <span className="attachment__icon" aria-hidden="true">
          <Icon d={a.isDir ? icons.folder : icons.attach} size={12} />
        </span>
        <span className="attachment__name">{a.name}</span>
      </button>
      {menu}
    </li>
  );
}
