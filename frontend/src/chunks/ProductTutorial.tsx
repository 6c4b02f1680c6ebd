// Placeholder of the Product Tutorial screen; its contents arrive with their own screen.
import { useTexts } from '../app/context';
import { Modal } from '../app/ui';

export default function ProductTutorial({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  return (
    <Modal title={t('chunk.ProductTutorial')} onClose={onClose} testId="chunk-ProductTutorial">
      <p className="placeholder-text">{t('placeholder.dialog')}</p>
    </Modal>
  );
}
