// The agents tab of the plugins view; its screen is not in this build yet.
import { useTexts } from '../../app/context';

export default function AgentsTab() {
  const { t } = useTexts();
  return <p className="placeholder-text">{t('placeholder.plugins.agents')}</p>;
}
