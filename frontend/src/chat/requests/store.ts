// Replies to the agent's requests, and the plan state of every session. The workspace
// keeps the open permission and question of each session; this keeps, per session, what
// the plan bar shows (body, entries, the open approval, what the user closed) and the
// plan history. A failed reply leaves the request on screen so the user can try again.
import { sessionAgentPlanSnapshot, sessionPlanChromeGet, sessionPlanChromeSet, sessionResolveAskUser, sessionResolvePermission, sessionResolvePlan } from '../../generated/commands';
import { listenEvent } from '../../ipc';
import { announceBackgroundPlan, clearPendingPermission, clearPendingQuestion, clearPendingRequests } from '../live';
import { readPref, writePref } from '../../prefs/table';
import { createStore } from '../seam/store';
import {
  applyPlanEvent,
  approvedPlan,
  dismissedPlan,
  initialPlan,
  pushHistory,
  readEntries,
  restorePlan,
  withdrawPlan,
  type PermissionButton,
  type PermissionRequest,
  type PlanHistoryEntry,
  type PlanState,
  type QuestionRequest,
} from './model';

export interface RequestsState {
  plans: Record<string, PlanState>;
}

export const requests = createStore<RequestsState>({ plans: {} });

let viewed: () => string | null = () => null;
let planTitle = 'Plan ready for review';
let sessionTitle: (id: string) => string = () => '';

// The workspace tells the store which chat is on screen and how titles read.
export function configureRequests(opts: { viewedId: () => string | null; planTitle: string; sessionTitle: (id: string) => string }): void {
  viewed = opts.viewedId;
  planTitle = opts.planTitle;
  sessionTitle = opts.sessionTitle;
}

const without = <T>(map: Record<string, T>, id: string): Record<string, T> => {
  if (!(id in map)) return map;
  const { [id]: _, ...rest } = map;
  return rest;
};

export function planOf(id: string | null): PlanState {
  return (id && requests.get().plans[id]) || initialPlan(planTitle);
}

function setPlan(id: string, plan: PlanState): void {
  requests.set((r) => ({ ...r, plans: { ...r.plans, [id]: plan } }));
}

// Every change is stored with the chrome, the user's decisions included, so a dismissed plan
// stays closed after a restart.
function storePlan(id: string, plan: PlanState): void {
  setPlan(id, plan);
  void sessionPlanChromeSet({ sessionId: id, chrome: { ...plan, updatedAt: new Date().toISOString() } }).catch(() => {});
}

function addHistory(id: string, decision: PlanHistoryEntry['decision'], plan: PlanState): void {
  const text = plan.body || plan.entries.map((e) => e.content).join('\n');
  if (!text && decision === 'completed') return;
  const title = plan.title && plan.title !== planTitle ? plan.title : sessionTitle(id);
  const list = readPref<PlanHistoryEntry[]>('pelmor.planHistory');
  writePref('pelmor.planHistory', pushHistory(Array.isArray(list) ? list : [], { sessionId: id, decision, bodyPreview: text, at: new Date().toISOString(), title }));
}

function withdrawFor(id: string): void {
  requests.set((r) => {
    const plan = r.plans[id];
    return plan && plan.rpcId !== null ? { ...r, plans: { ...r.plans, [id]: withdrawPlan(plan) } } : r;
  });
}

export function dropSession(id: string): void {
  clearPendingRequests(id);
  requests.set((r) => ({ ...r, plans: without(r.plans, id) }));
}

export async function answerPermission(req: PermissionRequest, button: PermissionButton): Promise<void> {
  await sessionResolvePermission({
    rpcId: req.rpcId,
    decision: button.decision,
    optionId: button.optionId,
    scopeKey: req.scopeKey || null,
    sessionId: req.sessionId,
    options: req.options ?? null,
    toolName: req.toolName || null,
  });
  // The agent may already have sent its next request while the answer travelled: only the
  // answered one goes.
  clearPendingPermission(req.sessionId, req.rpcId);
}

export async function answerQuestion(req: QuestionRequest, answers: Record<string, string>): Promise<void> {
  await sessionResolveAskUser({ decision: 'accepted', answers, rpcId: req.rpcId, sessionId: req.sessionId });
  clearPendingQuestion(req.sessionId, req.rpcId);
}

export async function cancelQuestion(req: QuestionRequest): Promise<void> {
  await sessionResolveAskUser({ decision: 'cancelled', rpcId: req.rpcId, sessionId: req.sessionId }).catch(() => {});
  clearPendingQuestion(req.sessionId, req.rpcId);
}

export async function approvePlan(id: string): Promise<void> {
  const plan = planOf(id);
  await sessionResolvePlan({ decision: 'approved', rpcId: plan.rpcId, sessionId: id });
  addHistory(id, 'approved', plan);
  storePlan(id, approvedPlan(plan));
}

export async function requestPlanChanges(id: string, note: string, fallback: string): Promise<void> {
  const plan = planOf(id);
  await sessionResolvePlan({ decision: 'cancelled', feedback: note.trim() || fallback, rpcId: plan.rpcId, sessionId: id });
  storePlan(id, { ...plan, visible: false, rpcId: null, waiting: false });
}

export function dismissPlan(id: string): void {
  const plan = planOf(id);
  if (plan.rpcId !== null) void sessionResolvePlan({ decision: 'abandoned', rpcId: plan.rpcId, sessionId: id }).catch(() => {});
  if (plan.body || plan.entries.length || plan.rpcId !== null) addHistory(id, 'abandoned', plan);
  storePlan(id, dismissedPlan(plan));
}

// When a chat opens: its plan from the stored chrome and the agent's snapshot, unless a
// live request is already held.
export async function restorePlanFor(id: string): Promise<void> {
  if (requests.get().plans[id]?.rpcId != null) return;
  try {
    const [stored, snapshot] = await Promise.all([
      sessionPlanChromeGet({ sessionId: id }).catch(() => null),
      sessionAgentPlanSnapshot({ sessionId: id }).catch(() => null),
    ]);
    if (requests.get().plans[id]?.rpcId != null) return;
    const raw = stored as (Partial<PlanState> & { entries?: unknown }) | null;
    const plan = restorePlan(raw ? { ...raw, entries: readEntries(raw.entries) } : null, snapshot as { found?: boolean; planBody?: string; awaitingPlanApproval?: boolean } | null, planTitle);
    requests.set((r) => ({ ...r, plans: { ...r.plans, [id]: plan } }));
  } catch {
    // The plan shown stays.
  }
}

const completedKeys: string[] = [];

let started = false;
export function startRequestListeners(): () => void {
  if (started) return () => {};
  started = true;
  const offs: (() => void)[] = [];
  let disposed = false;
  const hold = (p: Promise<() => void>) => p.then((off) => (disposed ? off() : offs.push(off))).catch(() => {});
  // The workspace drops the session's permission and question on these; the plan's open
  // approval is withdrawn with them.
  hold(listenEvent('session://ask_user_cleared', (e) => e?.sessionId && withdrawFor(e.sessionId)));
  hold(listenEvent('session://turn_marker', (e) => e?.sessionId && withdrawFor(e.sessionId)));
  hold(listenEvent('session://turn_error', (e) => e?.sessionId && withdrawFor(e.sessionId)));
  hold(
    listenEvent('session://permissions_invalidated', (e) => {
      const list = Array.isArray(e?.sessions) ? e.sessions : [];
      if (list.length === 0) {
        const v = viewed();
        if (v) withdrawFor(v);
        return;
      }
      for (const s of list) if (s?.sessionId) withdrawFor(s.sessionId);
    }),
  );
  hold(
    listenEvent('session://plan', (e) => {
      const id = e?.sessionId || viewed();
      if (!id) return;
      const before = planOf(id);
      const step = applyPlanEvent(before, e);
      if (step.ignored) return;
      // This store is the plan's one keeper: what the bar shows is what the chrome holds, so
      // opening the chat later restores the same bar.
      storePlan(id, step.state);
      const rpcId = step.state.rpcId;
      if (step.state.waiting && step.state.visible && rpcId !== null && rpcId !== before.rpcId) announceBackgroundPlan(id, rpcId);
      if (step.justCompleted) {
        const key = `${id}:${step.state.toolCallId ?? ''}`;
        if (!completedKeys.includes(key)) {
          completedKeys.push(key);
          if (completedKeys.length > 80) completedKeys.shift();
          addHistory(id, 'completed', step.state);
        }
      }
    }),
  );
  return () => {
    disposed = true;
    started = false;
    offs.forEach((o) => o());
  };
}
