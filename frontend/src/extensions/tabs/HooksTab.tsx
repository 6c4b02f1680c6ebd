// The hooks tab of the plugins view; its screen is not in this build yet.
import { useTexts } from '../../app/context';

export default function HooksTab() {
  const { t } = useTexts();
  return <p className="placeholder-text">{t('placeholder.plugins.hooks')}</p>;
}
