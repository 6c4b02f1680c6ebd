// The custom providers tab's logic, apart from React: the route list the host answers, the
// presets, the form and how a form becomes a `providers_upsert` call.

export interface ProviderModel {
  id: string;
  name: string;
}
export interface ProviderEffort {
  id: string;
  name: string;
  isDefault: boolean;
}
export interface ProviderEntry {
  id: string;
  model: string;
  baseUrl: string;
  name: string;
  hasApiKey: boolean;
  apiBackend: ApiBackend;
  isDefault: boolean;
  models: ProviderModel[];
  efforts: ProviderEffort[];
  contextWindow?: number;
  baseUrlFullPath: boolean;
}
export interface ProviderRoutes {
  providers: ProviderEntry[];
  defaultModel: string | null;
  activeSource: 'official' | 'custom';
  activeProviderId: string | null;
  configPath: string;
  agentHome: string;
}
export type ApiBackend = 'responses' | 'chat_completions' | 'messages';

export interface ProviderForm {
  editing: boolean; // the id is fixed when editing
  id: string;
  idTouched: boolean;
  name: string;
  baseUrl: string;
  baseUrlFullPath: boolean;
  apiBackend: ApiBackend;
  apiKey: string;
  hasSavedKey: boolean;
  models: ProviderModel[];
  efforts: ProviderEffort[];
  model: string;
  contextWindow?: number;
  keyPage?: string;
}

export const defaultEfforts: ProviderEffort[] = [
  { id: 'low', name: 'low', isDefault: false },
  { id: 'medium', name: 'medium', isDefault: true },
  { id: 'high', name: 'high', isDefault: false },
  { id: 'max', name: 'max', isDefault: false },
];

const levels = (ids: string[], def: string): ProviderEffort[] => ids.map((id) => ({ id, name: id, isDefault: id === def }));

export interface ProviderPreset {
  id: string;
  name: string;
  baseUrl: string;
  apiBackend: ApiBackend;
  models: ProviderModel[];
  efforts: ProviderEffort[];
  baseUrlFullPath: boolean;
  keyPage?: string;
}

// Vendor endpoints; the user can change every field before saving.
export const providerPresets: ProviderPreset[] = [
  {
    id: 'deepseek',
    name: 'DeepSeek',
    baseUrl: 'https://api.deepseek.com/v1',
    apiBackend: 'chat_completions',
    models: [
      { id: 'deepseek-v4-flash', name: 'DeepSeek V4 Flash' },
      { id: 'deepseek-v4-pro', name: 'DeepSeek V4 Pro' },
    ],
    efforts: levels(['low', 'high', 'xhigh', 'max'], 'high'),
    baseUrlFullPath: false,
    keyPage: 'https://platform.deepseek.com/api_keys',
  },
  {
    id: 'opencode-go',
    name: 'OpenCode Go',
    baseUrl: 'https://opencode.ai/zen/go/v1',
    apiBackend: 'chat_completions',
    models: [
      { id: 'deepseek-v4-flash', name: 'DeepSeek-V4-Flash' },
      { id: 'deepseek-v4-pro', name: 'DeepSeek-V4-Pro' },
    ],
    efforts: levels(['low', 'high', 'xhigh', 'max'], 'high'),
    baseUrlFullPath: false,
    keyPage: 'https://opencode.ai/auth',
  },
  {
    id: 'volcano-ark',
    name: '火山方舟',
    baseUrl: 'https://ark.cn-beijing.volces.com/api/v3/chat/completions',
    apiBackend: 'chat_completions',
    models: [{ id: 'deepseek-v4-flash', name: 'DeepSeek V4 Flash' }],
    efforts: levels(['low', 'medium', 'high', 'max'], 'medium'),
    baseUrlFullPath: true,
  },
];

// The config id the name suggests: lower case, runs outside [a-z0-9._-] become "-", no "-" at
// either end, at most 48 characters.
export function normalizeProviderId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48)
    .replace(/-+$/g, '');
}

export function emptyForm(): ProviderForm {
  return {
    editing: false,
    id: '',
    idTouched: false,
    name: '',
    baseUrl: '',
    baseUrlFullPath: false,
    apiBackend: 'chat_completions',
    apiKey: '',
    hasSavedKey: false,
    models: [],
    efforts: defaultEfforts.map((e) => ({ ...e })),
    model: '',
  };
}

export function formFromPreset(preset: ProviderPreset): ProviderForm {
  return {
    ...emptyForm(),
    id: preset.id,
    name: preset.name,
    baseUrl: preset.baseUrl,
    baseUrlFullPath: preset.baseUrlFullPath,
    apiBackend: preset.apiBackend,
    models: preset.models.map((m) => ({ ...m })),
    efforts: preset.efforts.map((e) => ({ ...e })),
    model: preset.models[0]?.id ?? '',
    keyPage: preset.keyPage,
  };
}

export function formFromEntry(entry: ProviderEntry): ProviderForm {
  return {
    editing: true,
    id: entry.id,
    idTouched: true,
    name: entry.name,
    baseUrl: entry.baseUrl,
    baseUrlFullPath: entry.baseUrlFullPath,
    apiBackend: entry.apiBackend,
    apiKey: '',
    hasSavedKey: entry.hasApiKey,
    models: entry.models.map((m) => ({ ...m })),
    efforts: entry.efforts.length ? entry.efforts.map((e) => ({ ...e })) : defaultEfforts.map((e) => ({ ...e })),
    model: entry.model,
    contextWindow: entry.contextWindow,
    keyPage: providerPresets.find((p) => p.id === entry.id)?.keyPage,
  };
}

// Typing the display name while adding derives the id, until the id is typed itself.
export function withName(form: ProviderForm, name: string): ProviderForm {
  return { ...form, name, id: form.editing || form.idTouched ? form.id : normalizeProviderId(name) };
}

export type FormProblem = 'baseUrl' | 'apiKey' | 'models';

export function formProblem(form: ProviderForm): FormProblem | null {
  if (!form.baseUrl.trim()) return 'baseUrl';
  if (!form.editing && !form.apiKey.trim()) return 'apiKey';
  if (!form.models.some((m) => m.id.trim())) return 'models';
  return null;
}

// Whether the balance row applies: DeepSeek by its id or by its host (shared with the user menu).
export { isDeepSeek } from '../account/usage';

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// The `providers_upsert` arguments of a form: models and levels trimmed, empty ids gone, the
// default level kept or the first, the request model kept when still listed.
export function upsertArgs(form: ProviderForm, createOnly: boolean): Record<string, unknown> {
  const models = form.models.map((m) => ({ id: m.id.trim(), name: m.name.trim() || m.id.trim() })).filter((m) => m.id);
  let efforts = form.efforts.map((e) => ({ id: e.id.trim(), name: e.name.trim() || e.id.trim(), isDefault: e.isDefault })).filter((e) => e.id);
  if (!efforts.length) efforts = defaultEfforts.map((e) => ({ ...e }));
  if (!efforts.some((e) => e.isDefault)) efforts = efforts.map((e, i) => ({ ...e, isDefault: i === 0 }));
  const model = models.some((m) => m.id === form.model.trim()) ? form.model.trim() : (models[0]?.id ?? '');
  const id = form.id.trim() || normalizeProviderId(form.name) || normalizeProviderId(hostOf(form.baseUrl)) || `provider-${Date.now().toString(36)}`;
  const args: Record<string, unknown> = {
    id,
    model,
    baseUrl: form.baseUrl.trim(),
    name: form.name.trim() || id,
    apiBackend: form.apiBackend,
    setAsDefault: false,
    createOnly,
    models,
    efforts,
    baseUrlFullPath: form.baseUrlFullPath,
  };
  if (form.apiKey.trim()) args.apiKey = form.apiKey.trim();
  if (form.contextWindow && form.contextWindow > 0) args.contextWindow = form.contextWindow;
  return args;
}

// A fetched model id joins the list once; its display name is the id.
export function withModel(form: ProviderForm, id: string): ProviderForm {
  const trimmed = id.trim();
  if (!trimmed || form.models.some((m) => m.id === trimmed)) return form;
  return { ...form, models: [...form.models, { id: trimmed, name: trimmed }], model: form.model || trimmed };
}
