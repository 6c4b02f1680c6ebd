// The plugins view: five tabs, each a screen of its own in ./tabs/, loaded when first shown.
import { Suspense, lazy, useRef, type ComponentType } from 'react';
import { useTexts } from '../app/context';
import type { ViewProps } from '../app/registry';
import { pluginsTabs as tabs, type PluginsTab } from './feature';

const tabScreens: Record<PluginsTab, ComponentType> = {
  plugins: lazy(() => import('./tabs/PluginsTab')),
  skills: lazy(() => import('./tabs/SkillsTab')),
  mcp: lazy(() => import('./tabs/McpTab')),
  agents: lazy(() => import('./tabs/AgentsTab')),
  hooks: lazy(() => import('./tabs/HooksTab')),
};

export default function KnowledgeConnectorsPage({ tab, onTab }: ViewProps) {
  const { t } = useTexts();
  const shown: PluginsTab = tabs.includes(tab as PluginsTab) ? (tab as PluginsTab) : 'plugins';
  const Screen = tabScreens[shown];
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const move = (delta: number) => {
    const next = tabs[(tabs.indexOf(tab as (typeof tabs)[number]) + delta + tabs.length) % tabs.length];
    onTab(next);
    refs.current[tabs.indexOf(next)]?.focus();
  };
  return (
    <section className="centre-view" data-testid="plugins-view" aria-labelledby="plugins-title">
      <h1 id="plugins-title" className="centre-view__title">
        {t('sidebar.plugins')}
      </h1>
      <div role="tablist" aria-label={t('sidebar.plugins')} className="tabs">
        {tabs.map((id, i) => (
          <button
            key={id}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`plugins-tab-${id}`}
            aria-selected={tab === id}
            aria-controls="plugins-panel"
            tabIndex={tab === id ? 0 : -1}
            className="tab"
            onClick={() => onTab(id)}
            onKeyDown={(e) => {
              if (e.key === 'ArrowRight') move(1);
              else if (e.key === 'ArrowLeft') move(-1);
            }}
          >
            {t(`plugins.tab.${id}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="plugins-panel" aria-labelledby={`plugins-tab-${shown}`} className="plugins-panel" tabIndex={0}>
        <Suspense fallback={null}>
          <Screen />
        </Suspense>
      </div>
    </section>
  );
}
