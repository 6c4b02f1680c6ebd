// Every feature of the page, one line each. A new screen: its folder frontend/src/<feature>/
// with a feature.ts that exports a `Feature` (see ./registry.ts for what it may declare),
// and one line here. The order of this list is the order in which host events subscribe;
// nothing else depends on it.
import { collect } from './registry';
import { frameFeature } from './frame';
import { chatFeature } from '../chat/feature';
import { settingsFeature } from '../settings/feature';
import { setupFeature } from '../setup/feature';
import { diagnosticsFeature } from '../diagnostics/feature';
import { automationsFeature } from '../automations/feature';
import { extensionsFeature } from '../extensions/feature';
import { workbenchFeature } from '../workbench/feature';
import { voiceFeature } from '../voice/feature';
import { agentsFeature } from '../agents/feature';
import { gitFeature } from '../git/feature';

export const features = [
  frameFeature,
  chatFeature,
  settingsFeature,
  setupFeature,
  diagnosticsFeature,
  automationsFeature,
  extensionsFeature,
  workbenchFeature,
  voiceFeature,
  agentsFeature,
  gitFeature,
];

export const registry = collect(features);
