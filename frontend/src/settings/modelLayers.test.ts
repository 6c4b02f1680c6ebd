import { describe, expect, it } from 'vitest';
import { healthLine, readAuxView, slotChoice, slotOptions } from './modelLayers';

const view = readAuxView({
  slots: { imageDescription: ' Auto ', webSearch: 'zuv', sessionSummary: 'gone', promptSuggestion: 5 },
  options: [
    { id: 'auto', label: 'Auto (CLI default)', source: 'auto', hint: '' },
    { id: 'pelmor-2.1', label: 'Official · pelmor-2.1', source: 'official', hint: '' },
    { id: 'zuv', label: 'Custom · Zuv (dovu-4)', source: 'custom', hint: 'https://z/v1' },
    null,
  ],
  writable: true,
  saveDovuTarget: null,
  healthCode: '',
  mainTextOnly: true,
});

describe('model layers view', () => {
  it('reads a partial record without trusting its types', () => {
    expect(view.slots.promptSuggestion).toBe('');
    expect(view.options).toHaveLength(3);
    expect(view.saveDovuTarget).toBeNull();
    expect(view.sessionDataMode).toBe('independent');
  });

  it.each([
    [' Auto ', 'auto'],
    ['MAIN', 'auto'],
    ['', 'auto'],
    [' zuv ', 'zuv'],
    ['Pelmor-2.1', 'Pelmor-2.1'],
  ])('the picker shows %j as %j', (stored, choice) => {
    expect(slotChoice(stored)).toBe(choice);
  });

  it('keeps a stored model that no option names', () => {
    const options = slotOptions(view, 'sessionSummary', (id) => `${id} (not listed)`);
    expect(options.at(-1)).toEqual(['gone', 'gone (not listed)']);
    expect(slotOptions(view, 'webSearch', (id) => id)).toHaveLength(3);
  });

  it.each([
    [{ healthCode: 'official_aux_incomplete' }, 'settings.modelLayers.health.officialIncomplete', 'warn'],
    [{ healthCode: 'text_only_no_vision' }, 'settings.modelLayers.health.textOnlyNoVision', 'warn'],
    [{ mainTextOnly: false }, 'settings.modelLayers.health.mainSees', 'muted'],
    [{ mainTextOnly: true, visionReady: true }, 'settings.modelLayers.health.hostVision', 'ok'],
  ])('health of %j', (patch, key, tone) => {
    expect(healthLine(readAuxView({ ...patch }))).toEqual({ key, tone });
  });
});
