// The side workbench at the right edge; its Skills tab ranks skills for the prompt being typed.
import type { Feature } from '../app/registry';

export const workbenchFeature: Feature = {
  id: 'workbench',
  aside: () => import('./SideWorkbench'),
};
