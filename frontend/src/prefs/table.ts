// The page's own preferences: one local-storage key each, in one typed table. Reading never
// fails (missing, throwing or unreadable storage gives the default); every write is
// announced with a window event whose detail is the new value, so every part of the page
// follows at once. A write that the storage refuses (quota, private mode) is reported with
// the "pelmor:pref-write-failed" window event and the value is kept in memory until the
// page reloads, never silently lost.

export type PrefKind = 'bool' | 'boolOnOff' | 'enum' | 'int' | 'json' | 'text';

export interface PrefRow {
  key: string;
  kind: PrefKind;
  default: unknown;
  event?: string;
  // Enumerated values (kind "enum"), or [min, max] (kind "int").
  values?: readonly string[];
  range?: readonly [number, number];
  // Reads the stored text when the kind's own rule is not enough; undefined means default.
  parse?: (text: string) => unknown;
  // Turns a value into the stored text; null removes the key.
  format?: (value: unknown) => string | null;
  // Lists kept newest first are cut to this many entries when written.
  max?: number;
}

const hhmm = /^([01]\d|2[0-3]):[0-5]\d$/;
const validTime = (value: unknown, fallback: string) => (typeof value === 'string' && hhmm.test(value) ? value : fallback);

function jsonObject(text: string): Record<string, unknown> | undefined {
  const v = JSON.parse(text);
  return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
}

function jsonList(text: string): unknown[] | undefined {
  const v = JSON.parse(text);
  return Array.isArray(v) ? v : undefined;
}

const themeSchedule = (text: string) => {
  const v = jsonObject(text) ?? {};
  return {
    enabled: v.enabled === true,
    lightFrom: validTime(v.lightFrom, '07:00'),
    darkFrom: validTime(v.darkFrom, '19:00'),
  };
};

const quietHours = (text: string) => {
  const v = jsonObject(text) ?? {};
  return { enabled: v.enabled === true, start: validTime(v.start, '22:00'), end: validTime(v.end, '08:00') };
};

const scrim = (text: string) => {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) ? undefined : Math.min(100, Math.max(0, Math.round(n)));
};

// Seconds of an automatic time-out: blank, non-numeric or negative text is 0 (off); anything
// else is rounded and held at 3600 at most.
const timeoutSeconds = (text: string) => {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) || n <= 0 ? 0 : Math.min(3600, Math.round(n));
};

const row = (key: string, kind: PrefKind, def: unknown, event?: string, extra: Partial<PrefRow> = {}): PrefRow => ({
  key,
  kind,
  default: def,
  event,
  ...extra,
});

const list = (key: string, event: string | undefined, max?: number) => row(key, 'json', [], event, { parse: jsonList, max });
const map = (key: string, event?: string) => row(key, 'json', {}, event, { parse: jsonObject });

export const prefTable: readonly PrefRow[] = [
  row('pelmor-gui.theme', 'enum', 'system', undefined, { values: ['dark', 'light', 'system'] }),
  row('pelmor-gui.themeSchedule', 'json', { enabled: false, lightFrom: '07:00', darkFrom: '19:00' }, 'dovu-theme-schedule-change', {
    parse: themeSchedule,
  }),
  row('pelmor-gui.skin', 'enum', 'default', undefined, { values: ['default', 'rose', 'gothic', 'mist', 'ocean', 'ember'] }),
  row('pelmor-gui.wallpaper', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor-gui.wallpaper-scrim', 'int', 100, undefined, { range: [0, 100], parse: scrim }),
  row('pelmor-gui.layout', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor.zenMode', 'boolOnOff', false, 'dovu-zen-mode-change'),
  row('pelmor.zenMode.prior', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor.chatWidth', 'enum', 'medium', 'dovu-chat-width', { values: ['narrow', 'medium', 'wide', 'full'] }),
  row('pelmor.chatFontScale', 'enum', 'md', undefined, { values: ['sm', 'md', 'lg'] }),
  row('pelmor.codeFontScale', 'enum', 'md', undefined, { values: ['sm', 'md', 'lg'] }),
  row('pelmor.chatDensity', 'enum', 'comfortable', undefined, { values: ['comfortable', 'compact'] }),
  row('pelmor.sidebarDensity', 'enum', 'comfortable', 'pelmor:sidebar-density', { values: ['comfortable', 'compact'] }),
  row('pelmor.messageActionsVisibility', 'enum', 'hover', undefined, { values: ['hover', 'always'] }),
  row('pelmor.composerMinRows', 'enum', '2', undefined, { values: ['2', '3', '5', '8'] }),
  row('pelmor.windowAlwaysOnTop', 'bool', false, 'dovu-window-always-on-top-change'),
  row('pelmor.alwaysQuitWithoutAsking', 'bool', false, 'pelmor-always-quit-without-asking-change'),
  row('pelmor.trayBusyBadge', 'bool', true, 'dovu-tray-busy-badge-change'),
  row('pelmor.notifySound', 'bool', false, 'dovu-notify-sound-change'),
  row('pelmor.notifyQuietHours', 'json', { enabled: false, start: '22:00', end: '08:00' }, 'dovu-notify-quiet-hours-change', {
    parse: quietHours,
  }),
  row('pelmor.confirmExternalLinks', 'bool', false, 'dovu-confirm-external-links-change'),
  row('pelmor.settingsLastRoute', 'json', null, undefined, { parse: jsonObject }),
  map('pelmor.shortcutRemap', 'dovu:shortcutRemap'),
  row('pelmor.shortcutIgnoreCrossScopeConflicts', 'bool', false, 'dovu:shortcutIgnoreCrossScopeConflicts'),
  row('pelmor.voiceHotkeyEnabled', 'bool', true, 'dovu:voiceHotkeyEnabled'),
  row('pelmor.productTutorial.v1', 'json', false, undefined, {
    parse: (t) => (t === '1' || t === 'true' ? true : jsonObject(t)?.done === true),
    format: (v) => (v ? JSON.stringify({ version: 1, done: true }) : null),
  }),
  row('pelmor.cliUpdateNotice.v1', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor-gui.openTarget', 'text', 'finder'),
  row('pelmor-gui.welcomeBrandKind', 'enum', null, undefined, { values: ['vurevodor', 'heavy'] }),
  row('pelmor-gui.pluginDiscover.v1', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor-gui.pluginsList.v1', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor-gui.marketplaceCatalog.v1', 'json', null, undefined, { parse: jsonObject }),
  row('pelmor-gui.exportImage.skin', 'text', null),
  list('pelmor-gui.automations', undefined),
  row('pelmor.transcriptFilter', 'enum', 'conversation', 'dovu-transcript-filter-change', {
    values: ['conversation', 'all'],
    parse: (t) => ({ conversation: 'conversation', conversation_only: 'conversation', all: 'all', full: 'all' })[t],
  }),
  row('pelmor.thinkingExpanded', 'enum', 'auto-collapse', 'dovu-thinking-pref', { values: ['keep-open', 'auto-collapse'] }),
  row('pelmor.toolStepsAutoCollapse', 'bool', true, 'dovu-tool-steps-auto-collapse-change'),
  row('pelmor.codeLineNumbers', 'boolOnOff', false, 'dovu:codeLineNumbersPref'),
  row('pelmor.codeWrapDefault', 'enum', 'scroll', 'dovu:codeWrapPref', {
    values: ['wrap', 'scroll'],
    parse: (t) => ({ wrap: 'wrap', '1': 'wrap', true: 'wrap', scroll: 'scroll', '0': 'scroll', false: 'scroll' })[t],
  }),
  row('pelmor.backBottomAlways', 'bool', false, 'dovu-back-bottom-always-change'),
  row('pelmor.messageTimestamps', 'bool', true, 'dovu-message-timestamps-change'),
  row('pelmor.messageTimeFormat', 'enum', 'absolute', 'dovu-message-time-format-change', { values: ['absolute', 'relative'] }),
  row('pelmor.showReplyLength', 'bool', false, 'dovu-show-reply-length-change'),
  row('pelmor.replaceProviderBrandLogo', 'bool', false, 'dovu-replace-provider-brand-logo-change'),
  row('pelmor.sidebarShowRelativeTime', 'bool', true, 'dovu-sidebar-show-relative-time-change'),
  row('pelmor.goalOrchUiEnabled', 'bool', true, 'dovu-goal-orch-ui-change'),
  row('pelmor.composerSendKey', 'enum', 'enter', 'dovu:composerSendKey', { values: ['enter', 'mod-enter'] }),
  row('pelmor.composerSpellcheck', 'enum', false, 'dovu:composerSpellcheck', {
    parse: (t) => (t === 'true' ? true : t === 'false' ? false : undefined),
    format: (v) => (v ? 'true' : 'false'),
  }),
  row('pelmor.composerDraftStats', 'bool', true, 'dovu:composerDraftStats'),
  map('pelmor.composerProjectDrafts'),
  map('pelmor.composerSessionDrafts'),
  list('pelmor.recentPromptHistory', 'dovu-recent-prompt-history-change', 50),
  row('pelmor.permissionTimeoutSec', 'int', 0, 'pelmor-permission-timeout-change', { range: [0, 3600], parse: timeoutSeconds }),
  row('pelmor.askUserTimeoutSec', 'int', 0, 'dovu-ask-user-timeout-change', { range: [0, 3600], parse: timeoutSeconds }),
  row('pelmor.stopAllSkipConfirm', 'bool', false, 'dovu-stop-all-skip-confirm-change'),
  list('pelmor.sessionMute', 'dovu-session-mute-change'),
  list('pelmor.sessionUnread', 'pelmor-session-unread-change'),
  map('pelmor.sessionNotes', 'dovu-session-notes-change'),
  row('pelmor.sessionSearchFilters', 'json', { mode: 'all', includeArchived: false }, 'dovu-session-search-filter-change', {
    parse: (t) => {
      const v = jsonObject(t) ?? {};
      return {
        mode: ['all', 'title', 'content'].includes(v.mode as string) ? v.mode : 'all',
        includeArchived: v.includeArchived === true,
      };
    },
  }),
  row('pelmor.sessionSearchRank', 'enum', 'keyword', 'dovu-session-search-rank-change', {
    values: ['keyword', 'hybrid'],
    parse: (t) => ({ keyword: 'keyword', hybrid: 'hybrid', semantic: 'hybrid', token: 'hybrid' })[t],
  }),
  map('pelmor.sessionUsageSnapshots'),
  list('pelmor.costUsageSamples', 'dovu-cost-usage-samples-change', 400),
  list('pelmor.planHistory', 'dovu-plan-history-change', 30),
  list('pelmor.stallHistory', 'dovu-stall-history-change', 40),
  list('pelmor.traceHistory', 'dovu-trace-history-change', 20),
  list('pelmor.hookActivity', 'dovu-hook-activity-change', 30),
  list('pelmor.automationRunHistory', 'dovu-automation-run-history-change', 50),
  // Automation proposals of chat replies already created (chat id and block), newest first.
  list('pelmor.automationProposalsCreated', undefined, 200),
  list('pelmor.mirrorWriteAudit', 'dovu-mirror-write-audit-change', 50),
  list('pelmor.skillsTaskPicker.recent', 'dovu-skills-task-picker-recent-change', 12),
  row('pelmor.exportLogoDataUrl', 'text', null, 'dovu-export-logo-change', {
    parse: (t) => (/^data:image\/(png|jpeg|webp|svg\+xml);base64,/.test(t) && t.length <= 2_000_000 ? t : undefined),
  }),
  // The language chosen on this machine, kept until the settings record can be written.
  row('pelmor-gui.locale', 'text', null),
  row('pelmor.imageAspectCache.v1', 'json', { v: 1, e: {} }, undefined, { parse: jsonObject }),
];

export const prefRows: ReadonlyMap<string, PrefRow> = new Map(prefTable.map((r) => [r.key, r]));

export const prefWriteFailedEvent = 'pelmor:pref-write-failed';
// Announced after every write, whatever the key; the detail names the key.
export const prefChangeEvent = 'pelmor:pref-change';

// Values the storage refused, kept until the page reloads.
const unsaved = new Map<string, unknown>();

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function decode(r: PrefRow, text: string): unknown {
  if (r.parse) return r.parse(text);
  switch (r.kind) {
    case 'bool':
    case 'boolOnOff':
      if (text === '1' || text === 'true' || (r.kind === 'boolOnOff' && text === 'on')) return true;
      if (text === '0' || text === 'false' || (r.kind === 'boolOnOff' && text === 'off')) return false;
      return undefined;
    case 'enum':
      return r.values?.includes(text) ? text : undefined;
    case 'int': {
      const n = Number(text);
      if (text.trim() === '' || !Number.isInteger(n)) return undefined;
      const [min, max] = r.range ?? [-Infinity, Infinity];
      return n < min || n > max ? undefined : n;
    }
    case 'json':
      return JSON.parse(text);
    case 'text':
      return text;
  }
}

export function readPref<T = unknown>(key: string): T {
  const r = prefRows.get(key);
  if (!r) throw new Error(`unknown preference ${key}`);
  if (unsaved.has(key)) return unsaved.get(key) as T;
  try {
    const text = storage()?.getItem(key);
    if (text === null || text === undefined) return r.default as T;
    const value = decode(r, text);
    return (value === undefined ? r.default : value) as T;
  } catch {
    return r.default as T;
  }
}

function encode(r: PrefRow, value: unknown): string | null {
  if (r.format) return r.format(value);
  if (value === null || value === undefined) return null;
  switch (r.kind) {
    case 'bool':
    case 'boolOnOff':
      return value ? '1' : '0';
    case 'int': {
      const [min, max] = r.range ?? [-Infinity, Infinity];
      return String(Math.min(max, Math.max(min, Math.round(Number(value) || 0))));
    }
    case 'json':
      return JSON.stringify(r.max && Array.isArray(value) ? value.slice(0, r.max) : value);
    default:
      return String(value);
  }
}

// Stores the value (null removes the key) and announces it. Answers whether the storage
// took it; when not, the failure event names the key and the reason.
export function writePref(key: string, value: unknown): boolean {
  const r = prefRows.get(key);
  if (!r) throw new Error(`unknown preference ${key}`);
  const text = encode(r, value);
  let stored = true;
  try {
    const s = storage();
    if (!s) throw new Error('storage unavailable');
    if (text === null) s.removeItem(key);
    else s.setItem(key, text);
    unsaved.delete(key);
  } catch (error) {
    stored = false;
    unsaved.set(key, text === null ? r.default : decode(r, text));
    const reason = error instanceof Error ? error.name === 'QuotaExceededError' ? 'storage is full' : error.message : String(error);
    if (typeof window !== 'undefined')
      window.dispatchEvent(new CustomEvent(prefWriteFailedEvent, { detail: { key, reason } }));
  }
  if (r.event && typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(r.event, { detail: readPref(key) }));
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(prefChangeEvent, { detail: { key } }));
  return stored;
}
