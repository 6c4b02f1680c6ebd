// The start-up check: decides whether the user lands in set-up or the workbench, and loads
// what the first screen needs.
import { isMirrorClient, isShellHost } from '../client/host';
import { mirrorConnect } from '../client/mirror';
import {
  accountStatus,
  composerPrefsResolve,
  generalWorkspacePath,
  modelsListAvailable,
  probeCli,
  projectsList,
  secretsGetMasked,
  sessionGetState,
  sessionsList,
  settingsGet,
  settingsSet,
  storeTakeQuarantine,
  trayRefresh,
} from '../generated/commands';
import { agentTool, builtinModels, decideGate, keptManualCliPath, pageSettings, tooOldText, type AgentTool, type Gate, type ModelOption } from './logic';

export interface BootData {
  gate: Gate;
  reason: string;
  tool: AgentTool;
  settings: Record<string, unknown>;
  page: ReturnType<typeof pageSettings>;
  manualCliPath: string;
  projects: unknown[];
  sessions: unknown[];
  models: ModelOption[];
  generalWorkspace: string | null;
  composer: unknown;
  error: string | null;
  quarantinePath: string | null;
}

export const bootTimeouts = { slowMs: 4000, detectMs: 12_000 };

const asList = (v: unknown) => (Array.isArray(v) ? v : []);
const asRecord = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function models(list: unknown): ModelOption[] {
  const out = asList(list)
    .map((m) => asRecord(m))
    .filter((m) => typeof m.id === 'string')
    .map((m) => ({
      id: m.id as string,
      label: (m.label as string) || (m.id as string),
      source: (m.source as string) || 'official',
      isDefault: m.isDefault === true,
    }));
  return out.length ? out : [...builtinModels];
}

// The settings command is not routed in every build yet; until it is, a "not found" answer
// reads as an empty record so that start-up still reaches the workbench.
async function readSettings(): Promise<Record<string, unknown>> {
  try {
    return asRecord(await settingsGet());
  } catch (error) {
    if (String((error as Error).message ?? error).includes('not found')) return {};
    throw error;
  }
}

// Without the agent tool, a program started with the built-in mock agent still answers
// chats: its state view names the mock back end, and the page takes that as the tool found.
async function mockTool(): Promise<AgentTool | null> {
  try {
    const state = asRecord(await sessionGetState());
    if (state.backend === 'mock_acp') return agentTool({ found: true, version: null, source: 'mock', versionSupported: true });
  } catch {
    // No state view: no mock agent either.
  }
  return null;
}

function blank(): BootData {
  return {
    gate: 'ready',
    reason: 'browser',
    tool: agentTool({ found: true, version: 'browser', source: 'browser' }),
    settings: {},
    page: pageSettings({}),
    manualCliPath: '',
    projects: [],
    sessions: [],
    models: [...builtinModels],
    generalWorkspace: null,
    composer: null,
    error: null,
    quarantinePath: null,
  };
}

async function mirrorBoot(): Promise<BootData> {
  const data = { ...blank(), reason: 'mirror', tool: agentTool({ found: true, version: 'mirror', source: 'mirror' }) };
  try {
    await mirrorConnect();
    const [projects, sessions, settings, list] = await Promise.all([
      projectsList().catch(() => []),
      sessionsList().catch(() => []),
      settingsGet().catch(() => ({})),
      modelsListAvailable().catch(() => []),
    ]);
    data.projects = asList(projects);
    data.sessions = asList(sessions);
    data.settings = asRecord(settings);
    data.page = pageSettings(data.settings);
    data.models = models(asRecord(list).models ?? list);
    data.composer = await composerPrefsResolve().catch(() => null);
    await accountStatus({ refreshBilling: false }).catch(() => null);
  } catch {
    // Whatever arrived is kept; the link pill tells the rest.
  }
  return data;
}

export async function startupCheck(onSlow: () => void): Promise<BootData> {
  if (isMirrorClient()) return mirrorBoot();
  if (!isShellHost()) return blank();
  const slow = setTimeout(onSlow, bootTimeouts.slowMs);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('BOOT_DETECT_TIMEOUT')), bootTimeouts.detectMs);
  });
  // Every read the first screen needs is asked at once, so that the check costs one round
  // trip to the host rather than one for each; only the writes below wait for the answers.
  const projects = projectsList().catch(() => []);
  const sessions = sessionsList().catch(() => []);
  const modelList = modelsListAvailable().catch(() => []);
  const workspace = generalWorkspacePath().catch(() => null);
  const composer = composerPrefsResolve().catch(() => null);
  const mock = mockTool();
  try {
    const [settings, probed] = await Promise.race([Promise.all([readSettings(), probeCli()]), timeout]);
    const data = blank();
    data.settings = settings;
    data.manualCliPath = keptManualCliPath(settings.manualCliPath);
    data.tool = agentTool(asRecord(probed) as Partial<AgentTool>);
    if (!data.tool.found) data.tool = (await mock) ?? data.tool;
    data.error = tooOldText(data.tool);
    const decided = decideGate(false, data.tool, settings);
    data.gate = decided.gate;
    data.reason = decided.reason;
    data.projects = asList(await projects);
    data.sessions = asList(await sessions);
    data.generalWorkspace = await workspace;
    void trayRefresh();
    const list = await modelList;
    data.models = models(asRecord(list).models ?? list);
    data.composer = await composer;
    data.page = pageSettings(settings);
    if (decided.migrate) {
      const masked = asRecord(await secretsGetMasked().catch(() => ({})));
      const authed = data.tool.cliAuthPresent || !!masked.officialApiKey || !!masked.relayApiKey;
      const deferred = settings.setupSkipped === true && !authed;
      await settingsSet({ settings: { ...settings, setupWizardCompleted: true, authSetupDeferred: deferred, setupSkipped: deferred } }).catch(
        () => null,
      );
    }
    data.quarantinePath = await storeTakeQuarantine().catch(() => null);
    return data;
  } finally {
    clearTimeout(slow);
    clearTimeout(timer);
  }
}
