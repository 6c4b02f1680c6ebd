// The side workbench at the right edge. Its one tab so far is Skills: the skills ranked for the
// prompt being typed.
import { lazy, Suspense } from 'react';
import { useTexts } from '../app/context';

const SkillsPanel = lazy(() => import('./skills/SkillsPanel'));

export default function SideWorkbench({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  return (
    <aside className="side-panel" data-testid="side-workbench" aria-labelledby="side-title">
      <header className="side-panel__head">
        <h2 id="side-title">{t('side.title')}</h2>
        <button type="button" className="icon-button" aria-label={t('common.close')} onClick={onClose}>
          <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
            <path d="M2 2l10 10M12 2L2 12" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
          </svg>
        </button>
      </header>
      <div role="tablist" aria-label={t('side.title')} className="tabs">
        <button type="button" role="tab" id="side-tab-skills" aria-selected="true" aria-controls="side-panel-skills" className="tab">
          {t('side.tab.skills')}
        </button>
      </div>
      <div role="tabpanel" id="side-panel-skills" aria-labelledby="side-tab-skills" className="side-panel__body">
        <Suspense fallback={null}>
          <SkillsPanel />
        </Suspense>
      </div>
    </aside>
  );
}
