// The Model layers block's reading of the auxiliary model view (models_aux_get and the three
// changing commands answer the same record): the four slots, the picker choices and the
// health line. Pure, so the rules are tested without a page.

export type SlotKey = 'imageDescription' | 'webSearch' | 'sessionSummary' | 'promptSuggestion';
export const slotKeys: readonly SlotKey[] = ['imageDescription', 'webSearch', 'sessionSummary', 'promptSuggestion'];

export interface AuxOption {
  id: string;
  label: string;
  source: string;
  hint: string;
}

export interface AuxView {
  slots: Record<SlotKey, string>;
  options: AuxOption[];
  sessionDataMode: string;
  writable: boolean;
  configPath: string;
  mainDefault: string;
  activeSource: string;
  saveDovuTarget: string | null;
  saveDovuLabel: string | null;
  saveDovuReason: string;
  healthCode: string;
  visionReady: boolean;
  mainTextOnly: boolean;
  hasOfficialApiKey: boolean;
}

const followsMain = new Set(['', 'auto', 'main', 'default']);

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

// The record as the back end sent it, with anything missing or of the wrong type read as empty.
export function readAuxView(raw: unknown): AuxView {
  const v = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const slots = (v.slots && typeof v.slots === 'object' ? v.slots : {}) as Record<string, unknown>;
  const options = Array.isArray(v.options) ? v.options : [];
  return {
    slots: Object.fromEntries(slotKeys.map((k) => [k, text(slots[k])])) as Record<SlotKey, string>,
    options: options
      .filter((o): o is Record<string, unknown> => !!o && typeof o === 'object' && typeof (o as { id?: unknown }).id === 'string')
      .map((o) => ({ id: text(o.id), label: text(o.label) || text(o.id), source: text(o.source), hint: text(o.hint) })),
    sessionDataMode: text(v.sessionDataMode) || 'independent',
    writable: v.writable === true,
    configPath: text(v.configPath),
    mainDefault: text(v.mainDefault),
    activeSource: text(v.activeSource),
    saveDovuTarget: typeof v.saveDovuTarget === 'string' ? v.saveDovuTarget : null,
    saveDovuLabel: typeof v.saveDovuLabel === 'string' ? v.saveDovuLabel : null,
    saveDovuReason: text(v.saveDovuReason),
    healthCode: text(v.healthCode),
    visionReady: v.visionReady === true,
    mainTextOnly: v.mainTextOnly === true,
    hasOfficialApiKey: v.hasOfficialApiKey === true,
  };
}

// The picker's value for a stored slot: "auto" when it follows the main model, else the id
// as stored (trimmed; unquoted already by the back end).
export function slotChoice(stored: string): string {
  const trimmed = stored.trim();
  return followsMain.has(trimmed.toLowerCase()) ? 'auto' : trimmed;
}

// The picker's choices: the view's options, and the stored value when no option names it (a
// model the file names that is no provider of it), so the picker never shows a wrong choice.
export function slotOptions(view: AuxView, key: SlotKey, notListed: (id: string) => string): [string, string][] {
  const choices: [string, string][] = view.options.map((o) => [o.id, o.label]);
  const current = slotChoice(view.slots[key]);
  if (!choices.some(([id]) => id === current)) choices.push([current, notListed(current)]);
  return choices;
}

export type HealthLine = { key: string; tone: 'ok' | 'warn' | 'muted' };

// What the block says about images in prompts.
export function healthLine(view: AuxView): HealthLine {
  if (view.healthCode === 'official_aux_incomplete') return { key: 'settings.modelLayers.health.officialIncomplete', tone: 'warn' };
  if (view.healthCode === 'text_only_no_vision') return { key: 'settings.modelLayers.health.textOnlyNoVision', tone: 'warn' };
  if (!view.mainTextOnly) return { key: 'settings.modelLayers.health.mainSees', tone: 'muted' };
  return { key: 'settings.modelLayers.health.hostVision', tone: 'ok' };
}
