import { describe, expect, it } from 'vitest';
import { activeCustomValue, customValue, pickUpsertArgs, readCustomValue, readRoutes, readWindowTokens } from './customModels';

const provider = {
  id: 'deepseek', name: 'DeepSeek', model: 'deepseek-chat', baseUrl: 'https://api.deepseek.com/v1', apiBackend: 'chat_completions',
  models: [{ id: 'deepseek-chat', name: 'Chat' }, { id: 'deepseek-reasoner', name: 'Reasoner' }], efforts: [], baseUrlFullPath: false, contextWindow: 64000,
};

describe('custom provider models in the composer', () => {
  it('takes a context window only as a positive whole number of tokens', () => {
    const cases: [string, number | null][] = [
      ['20000', 20000], [' 1 ', 1], ['0', null], ['-5', null], ['1.5', null], ['1e5', null], ['', null], ['abc', null], ['99999999999999999999', null],
    ];
    for (const [text, tokens] of cases) expect(readWindowTokens(text), text).toBe(tokens);
  });

  it('keeps the provider and model apart in one picker value', () => {
    const value = customValue('a:b', 'm:1');
    expect(readCustomValue(value)).toEqual({ providerId: 'a:b', modelId: 'm:1' });
    expect(readCustomValue('pelmor-2.1')).toBeNull();
  });

  it('chooses the active route and stores a pick without the key', () => {
    const routes = readRoutes({ providers: [provider], activeSource: 'custom', activeProviderId: 'deepseek' });
    expect(activeCustomValue(routes)).toBe(customValue('deepseek', 'deepseek-chat'));
    expect(activeCustomValue(readRoutes({ providers: [provider], activeSource: 'official', activeProviderId: null }))).toBeNull();
    expect(readRoutes({ nope: 1 })).toBeNull();
    const args = pickUpsertArgs(provider, 'deepseek-reasoner');
    expect(args).toMatchObject({ id: 'deepseek', model: 'deepseek-reasoner', contextWindow: 64000 });
    expect(args).not.toHaveProperty('apiKey');
  });
});
