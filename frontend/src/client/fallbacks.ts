// Answers the wrappers give without a host (browser preview), so that every screen can run
// in an ordinary browser. Each takes the command's name and the caller's argument record.
import type { SessionStateView } from '../generated/events';

type Args = Record<string, unknown>;

export class DesktopRequiredError extends Error {
  constructor(command: string) {
    super(`${command} needs the desktop application (no desktop host here)`);
    this.name = 'DesktopRequiredError';
  }
}

type Answer<T> = (command?: string, args?: Args) => T;
export const nullAnswer: Answer<null> = () => null;
export const nothing: Answer<undefined> = () => undefined;
export const emptyList: Answer<never[]> = () => [];
export const planNotFound: Answer<{ found: false }> = () => ({ found: false });

export function desktopRequired(command = 'this command', _args?: Args): never {
  throw new DesktopRequiredError(command);
}

export function desktopOnly(_command?: string, _args?: Args): never {
  throw new Error('Desktop only');
}

// The host's own record, so a fallback answer has the shape the host would give.
export type { SessionStateView };

export function defaultStateView(_command?: string, _args?: Args): SessionStateView {
  return {
    sessionId: null,
    agentSessionId: null,
    state: 'idle',
    lastError: null,
    streamingMessageId: null,
    backend: 'pelmor_agent_stdio',
    modelId: null,
    projectPath: null,
    title: '',
  };
}

export function browserStateView(_command?: string, _args?: Args): SessionStateView {
  return { ...defaultStateView(), backend: 'browser' };
}

export function browserConnect(_command?: string, _args?: Args): SessionStateView {
  return { ...defaultStateView(), sessionId: 'browser', state: 'ready', backend: 'browser', title: 'Browser preview' };
}

// The maker's pages; the desktop reads them from its settings, the preview uses these.
export const usageManageUrl = 'https://pelmor.dev/account/usage';
export const subscribeUrl = 'https://pelmor.dev/pricing';

export function signedOutAccount(_command?: string, _args?: Args) {
  return {
    profile: {
      signedIn: false,
      expired: false,
      hasRefresh: false,
      authMode: null,
      email: null,
      displayName: null,
      userId: null,
      teamId: null,
      principalType: null,
      expiresAt: null,
      oidcIssuer: null,
    },
    hasOfficialKey: false,
    hasRelayKey: false,
    relayBaseUrl: null,
    cliAuthPresent: false,
    cliFound: false,
    cliPath: null,
    channel: 'none',
    billing: {
      available: false,
      source: 'browser',
      message: 'Account details need the desktop application.',
      balance: null,
      used: null,
      limit: null,
      resetsAt: null,
      products: [],
      usageManageUrl,
      subscribeUrl,
    },
    heatmap: [],
    callLogs: [],
    usageManageUrl,
    subscribeUrl,
  };
}

export function openUsagePage(_command?: string, _args?: Args) {
  window.open(usageManageUrl, '_blank', 'noopener');
}

export function openSubscribePage(_command?: string, _args?: Args) {
  window.open(subscribeUrl, '_blank', 'noopener');
}

export function runnerStatus(_command?: string, _args?: Args) {
  return {
    running: false,
    lastTickAt: null,
    tickIntervalSecs: 30,
    windowRequired: false,
    processRequired: true,
    enabledCount: 0,
    keepTrayForSchedules: true,
    oneshotMode: false,
    honesty:
      'Schedules tick only while this app process is alive (main window or tray). There is no separate background daemon. Optional one-shot: --fire-due-schedules fires at most one due task then exits.',
  };
}

export function launchAgentStatus(_command?: string, _args?: Args) {
  return {
    supported: false,
    enabled: false,
    installed: false,
    honesty: 'Not a headless daemon. The LaunchAgent only starts the full Pelmor GUI.',
  };
}

// ---- The local automation store (browser preview only) ----

// What automation_create takes.
export interface AutomationInput {
  title: string;
  prompt: string;
  enabled: boolean;
  projectId: string | null;
  modelId: string | null;
  effort: string | null;
  frequency: string;
  time: string;
  weekdays: number[];
  notify: string;
  nextRunAt: string | null;
}

export interface Automation extends AutomationInput {
  id: string;
  createdAt: string;
  updatedAt: string;
  lastRunAt: string | null;
}

const automationsKey = 'pelmor-gui.automations';

export function loadAutomationsLocal(): Automation[] {
  try {
    const parsed = JSON.parse(localStorage.getItem(automationsKey) ?? '[]');
    return Array.isArray(parsed) ? (parsed as Automation[]) : [];
  } catch {
    return [];
  }
}

export function saveAutomationsLocal(list: Automation[]): void {
  localStorage.setItem(automationsKey, JSON.stringify(list));
}

const timePattern = /^(\d{1,2}):(\d{2})$/;

export function computeNextRunAt(
  record: Pick<Automation, 'enabled' | 'time' | 'frequency' | 'weekdays'> | Partial<Automation>,
  now: Date = new Date(),
): string | null {
  if (!record.enabled) return null;
  const m = timePattern.exec(record.time ?? '09:00');
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  const frequency = (record.frequency ?? 'daily').toLowerCase();
  const weekdays = record.weekdays ?? [];
  for (let day = 0; day < 14; day++) {
    const at = new Date(now.getFullYear(), now.getMonth(), now.getDate() + day, hour, minute, 0, 0);
    if (at.getTime() <= now.getTime()) continue;
    const wd = at.getDay();
    const fits =
      frequency === 'daily'
        ? true
        : frequency === 'weekdays'
          ? wd >= 1 && wd <= 5
          : frequency === 'weekly'
            ? weekdays.length
              ? weekdays.includes(wd)
              : wd === now.getDay()
            : true;
    if (fits) return at.toISOString();
  }
  return null;
}

export function isDue(record: Partial<Automation>, now: Date = new Date()): boolean {
  if (!record.enabled) return false;
  if (record.nextRunAt) {
    const at = Date.parse(record.nextRunAt);
    return !Number.isNaN(at) && at <= now.getTime();
  }
  const next = computeNextRunAt(record, new Date(now.getTime() - 90_000));
  if (!next) return false;
  const at = Date.parse(next);
  return at <= now.getTime() && now.getTime() - at < 90_000;
}

function newId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `a-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export function automationsList(_command?: string, _args?: Args) {
  return loadAutomationsLocal();
}

// The host's command takes the record as `input`; a bare record is read the same way.
export function automationCreate(_: string, args: Args): Automation {
  const a = args.input && typeof args.input === 'object' ? (args.input as Args) : args;
  const now = new Date().toISOString();
  const record: Automation = {
    id: newId(),
    title: text(a.title),
    prompt: text(a.prompt),
    enabled: typeof a.enabled === 'boolean' ? a.enabled : true,
    projectId: (a.projectId as string) ?? null,
    modelId: (a.modelId as string) ?? null,
    effort: (a.effort as string) ?? null,
    frequency: (a.frequency as string) ?? 'daily',
    time: (a.time as string) ?? '09:00',
    weekdays: (a.weekdays as number[]) ?? [],
    notify: (a.notify as string) ?? 'all',
    createdAt: now,
    updatedAt: now,
    lastRunAt: null,
    nextRunAt: null,
  };
  record.nextRunAt = (a.nextRunAt as string) ?? computeNextRunAt(record);
  saveAutomationsLocal([record, ...loadAutomationsLocal()]);
  return record;
}

function change(id: unknown, edit: (r: Automation) => Automation): Automation {
  const list = loadAutomationsLocal();
  const at = list.findIndex((r) => r.id === id);
  if (at < 0) throw new Error('automation not found');
  list[at] = edit(list[at]);
  saveAutomationsLocal(list);
  return list[at];
}

export function automationUpdate(_: string, a: Args): Automation {
  return change(a.id, (r) => {
    const merged = { ...r, ...a, updatedAt: new Date().toISOString() } as Automation;
    if (typeof a.title === 'string') merged.title = a.title.trim();
    if (typeof a.prompt === 'string') merged.prompt = a.prompt.trim();
    if (a.nextRunAt === undefined) merged.nextRunAt = computeNextRunAt(merged);
    return merged;
  });
}

export function automationSetEnabled(_: string, a: Args): Automation {
  return change(a.id, (r) => {
    const enabled = a.enabled === true;
    const next = { ...r, enabled, updatedAt: new Date().toISOString() };
    next.nextRunAt = enabled ? computeNextRunAt(next) : null;
    return next;
  });
}

export function automationMarkRun(_: string, a: Args): Automation {
  return change(a.id, (r) => ({
    ...r,
    lastRunAt: (a.lastRunAt as string) ?? new Date().toISOString(),
    nextRunAt: (a.nextRunAt as string) ?? null,
    updatedAt: new Date().toISOString(),
  }));
}

export function automationDelete(_: string, a: Args): null {
  saveAutomationsLocal(loadAutomationsLocal().filter((r) => r.id !== a.id));
  return null;
}
