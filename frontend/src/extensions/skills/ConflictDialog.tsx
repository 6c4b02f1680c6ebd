// "File changed on disk": the file was changed by another program while it was being edited;
// the user reloads the disk version or overwrites it with the buffer.
import { Modal } from '../../app/ui';

export function ConflictDialog({ title, body, reloadLabel, overwriteLabel, onReload, onOverwrite, onClose }: { title: string; body: string; reloadLabel: string; overwriteLabel: string; onReload: () => void; onOverwrite: () => void; onClose: () => void }) {
  return (
    <Modal title={title} onClose={onClose} className="modal--confirm" testId="conflict-dialog">
      <p className="confirm__message">{body}</p>
      <div className="modal__actions">
        <button
          type="button"
          className="button"
          onClick={() => {
            onClose();
            onReload();
          }}
        >
          {reloadLabel}
        </button>
        <button
          type="button"
          className="button button--danger"
          onClick={() => {
            onClose();
            onOverwrite();
          }}
        >
          {overwriteLabel}
        </button>
      </div>
    </Modal>
  );
}
