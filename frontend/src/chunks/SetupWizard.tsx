// Placeholder of the set-up wizard: until the wizard exists it names the agent that was
// found (the mock agent counts) and offers the way on to the workbench.
import { useTexts } from '../app/context';
import type { AgentTool } from '../app/logic';
import { ProductMark } from '../app/ui';

export interface SetupWizardProps {
  tool: AgentTool;
  platform: string;
  customFrame: boolean;
  error: string | null;
  onComplete: (tool: AgentTool) => void;
}

export default function SetupWizard({ tool, error, onComplete }: SetupWizardProps) {
  const { t } = useTexts();
  return (
    <main className="setup-gate" data-testid="setup-wizard" aria-labelledby="setup-title">
      <div className="setup-gate__card">
        <div className="boot-logo boot-logo--still">
          <ProductMark />
        </div>
        <h1 id="setup-title">{t('setup.placeholderTitle')}</h1>
        <p className="setup-gate__body">{t('setup.placeholderBody')}</p>
        <p className="setup-gate__agent" data-testid="setup-agent">
          {tool.found ? t('setup.agentFound', { source: tool.source, version: tool.version }).trim() : t('setup.agentMissing')}
        </p>
        {error ? (
          <p className="setup-gate__error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="button" className="button button--primary" onClick={() => onComplete(tool)} autoFocus>
          {t('setup.continue')}
        </button>
      </div>
    </main>
  );
}
