// Git: the pull-request card of the settings page's diagnostics tab. The composer's worktree
// menu is mounted by the composer itself (see ./entry.tsx).
import type { Feature } from '../app/registry';

export const gitFeature: Feature = {
  id: 'git',
  settings: [{ slot: 'runtime/tools', load: () => import('./PrHubCard') }],
};
