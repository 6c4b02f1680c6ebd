// The agent's requests to the user as the page holds them: the three permission answers
// picked from whatever options the agent offered, the answers of a question form, and
// the plan state of a session with its events, replies and withdrawal.
import type { EventPayloads } from '../../generated/events';

export interface PermissionOption {
  optionId: string;
  kind: string;
  name: string;
}

// The request as the host sends it in `session://permission`.
export type PermissionRequest = EventPayloads['session://permission'];

export type PermissionDecision = 'allow_once' | 'allow_session' | 'deny';

export interface PermissionButton {
  decision: PermissionDecision;
  optionId: string;
}

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function readOptions(raw: unknown): PermissionOption[] {
  return (Array.isArray(raw) ? raw : []).map(rec).map((o) => ({
    optionId: str(o.optionId) || str(o.id),
    kind: str(o.kind).toLowerCase(),
    name: (str(o.name) || str(o.label)).toLowerCase(),
  }));
}

function firstOf(options: PermissionOption[], tests: ((o: PermissionOption) => boolean)[]): PermissionOption | undefined {
  for (const test of tests) {
    const hit = options.find(test);
    if (hit) return hit;
  }
  return undefined;
}

function alwaysFallback(toolName: string): string {
  const t = toolName.trim().toLowerCase();
  if (['terminal', 'bash', 'shell', 'execute', 'run_terminal_command'].includes(t)) return 'allow-always-command';
  if (['web_fetch', 'webfetch', 'web-fetch', 'fetch'].includes(t)) return 'allow-always-domain';
  if (t === 'mcp' || t === 'use_tool' || t.startsWith('mcp_') || t.startsWith('mcp-')) return 'allow-always-mcp';
  return 'always-allow';
}

// Always exactly three answers, in the order shown: once, for the session, deny.
export function permissionButtons(rawOptions: unknown, toolName: string): PermissionButton[] {
  const options = readOptions(rawOptions);
  const once = firstOf(options, [
    (o) => o.kind === 'allow_once',
    (o) => o.optionId === 'allow-once' || o.optionId === 'allow_once',
    (o) => o.name.includes('once') && o.name.includes('allow'),
    (o) => o.kind.includes('allow') && !o.kind.includes('always'),
  ]);
  const always = firstOf(options, [
    (o) => o.kind === 'allow_always' || o.kind.startsWith('allow_always') || o.kind.startsWith('allow-always'),
    (o) =>
      ['always-allow', 'allow-always', 'allow_always'].includes(o.optionId) || o.optionId.startsWith('allow-always-') || o.optionId.startsWith('allow_always_'),
    (o) => o.name.includes('always') || o.name.includes('session'),
    (o) => (o.name.includes("don't ask again") || o.name.includes('dont ask again')) && o.name.includes('bash'),
  ]);
  const deny = firstOf(options, [
    (o) => o.kind === 'reject_once' || o.kind === 'reject_always',
    (o) => ['reject-once', 'reject-always', 'reject'].includes(o.optionId),
    (o) => o.name.includes('reject') || o.name.includes('deny'),
  ]);
  return [
    { decision: 'allow_once', optionId: once?.optionId || 'allow-once' },
    { decision: 'allow_session', optionId: always?.optionId || alwaysFallback(toolName) },
    { decision: 'deny', optionId: deny?.optionId || 'reject-once' },
  ];
}

export function permissionSummary(r: Pick<PermissionRequest, 'title' | 'toolName' | 'preview'> & { path?: string }, fallback: string): string {
  const head = r.toolName || r.title;
  if (r.preview) return `${head}: ${r.preview.length > 96 ? `${r.preview.slice(0, 96)}…` : r.preview}`;
  if (r.path) return `${r.title} · ${r.path}`;
  return r.title || fallback;
}

// Seconds left on a countdown, never below zero.
export function secondsLeft(startedAt: number, limitSec: number, now: number): number {
  return Math.max(0, Math.ceil(limitSec - (now - startedAt) / 1000));
}

// ---- Questions ----

export interface QuestionOption {
  id: string;
  label: string;
  description?: string;
}

export interface Question {
  id: string;
  question: string;
  label?: string;
  description?: string;
  multiSelect: boolean;
  options: QuestionOption[];
}

export interface QuestionRequest {
  rpcId: number;
  sessionId: string;
  toolCallId: string | null;
  questions: Question[];
}

export interface QuestionAnswer {
  selected: string[];
  typed: string;
}

export function readQuestions(raw: unknown): Question[] {
  return (Array.isArray(raw) ? raw : []).map(rec).map((q, i) => ({
    id: str(q.id) || String(i),
    question: str(q.question) || str(q.label),
    label: str(q.label) || undefined,
    description: str(q.description) || undefined,
    multiSelect: q.multiSelect === true,
    options: (Array.isArray(q.options) ? q.options : []).map(rec).map((o, j) => ({
      id: str(o.id) || String(j),
      label: str(o.label) || str(o.id),
      description: str(o.description) || undefined,
    })),
  }));
}

export function toggleOption(q: Question, a: QuestionAnswer, label: string): QuestionAnswer {
  if (!q.multiSelect) return { selected: a.selected[0] === label ? [] : [label], typed: a.typed };
  return { ...a, selected: a.selected.includes(label) ? a.selected.filter((s) => s !== label) : [...a.selected, label] };
}

export function typeAnswer(q: Question, a: QuestionAnswer, typed: string): QuestionAnswer {
  return { selected: q.multiSelect ? a.selected : typed ? [] : a.selected, typed };
}

const answered = (a: QuestionAnswer | undefined) => !!a && (a.typed.trim() !== '' || a.selected.length > 0);

export function canSubmit(questions: Question[], answers: Record<number, QuestionAnswer>): boolean {
  return questions.length > 0 && questions.every((_, i) => answered(answers[i]));
}

// The one case where a click is the whole answer: one single-choice question with options.
export function answersOnClick(questions: Question[]): boolean {
  return questions.length === 1 && !questions[0].multiSelect && questions[0].options.length > 0;
}

export function answerMap(questions: Question[], answers: Record<number, QuestionAnswer>): Record<string, string> {
  const out: Record<string, string> = {};
  questions.forEach((q, i) => {
    const a = answers[i] ?? { selected: [], typed: '' };
    const key = q.question.trim() || q.id || String(i);
    out[key] = a.typed.trim() ? a.typed.trim() : a.selected.join(', ');
  });
  return out;
}

// ---- Plans ----

export type EntryStatus = 'completed' | 'in_progress' | 'cancelled' | 'pending' | 'unknown';

export interface PlanEntry {
  content: string;
  status: EntryStatus;
  priority: string;
}

export function entryStatus(raw: unknown): EntryStatus {
  const s = str(raw).trim().toLowerCase().replace(/\s+/g, '_');
  if (['completed', 'complete', 'done', 'success'].includes(s)) return 'completed';
  if (['in_progress', 'in-progress', 'running', 'active', 'doing'].includes(s)) return 'in_progress';
  if (['cancelled', 'canceled', 'skipped', 'abandoned'].includes(s)) return 'cancelled';
  if (['pending', 'todo', 'open', 'not_started', ''].includes(s)) return 'pending';
  return 'unknown';
}

export function readEntries(raw: unknown): PlanEntry[] {
  return (Array.isArray(raw) ? raw : []).map((e) => {
    if (typeof e === 'string') return { content: e, status: 'pending' as const, priority: '' };
    const o = rec(e);
    return {
      content: str(o.content) || str(o.title) || str(o.text) || str(o.description),
      status: entryStatus(o.status),
      priority: str(o.priority),
    };
  });
}

export function entriesBody(entries: PlanEntry[]): string {
  return entries
    .map((e, i) => `${i + 1}. ${e.content}${e.priority ? ` (${e.priority})` : ''}${e.status ? ` [${e.status}]` : ''}`)
    .join('\n');
}

export interface PlanState {
  title: string;
  body: string;
  entries: PlanEntry[];
  waiting: boolean;
  visible: boolean;
  rpcId: number | null;
  toolCallId: string | null;
  barDismissed: boolean;
  userClosed: boolean;
  closedToolCallId: string | null;
  closedRpcId: number | null;
  gateStale: boolean;
  awaitingAgentApproval: boolean;
  needsResume?: boolean;
}

export const initialPlan = (title = ''): PlanState => ({
  title,
  body: '',
  entries: [],
  waiting: true,
  visible: false,
  rpcId: null,
  toolCallId: null,
  barDismissed: false,
  userClosed: false,
  closedToolCallId: null,
  closedRpcId: null,
  gateStale: false,
  awaitingAgentApproval: false,
});

export interface PlanEvent {
  rpcId?: number | null;
  toolCallId?: string | null;
  body?: string | null;
  entries?: unknown;
}

const allFinished = (entries: PlanEntry[]) =>
  entries.length > 0 && entries.every((e) => e.status === 'completed' || e.status === 'cancelled');

export interface PlanStep {
  state: PlanState;
  // A request appeared that the user has to look at.
  newRequest: boolean;
  // Every entry has just finished.
  justCompleted: boolean;
  ignored: boolean;
}

export function applyPlanEvent(prev: PlanState, ev: PlanEvent): PlanStep {
  const rpcId = typeof ev.rpcId === 'number' ? ev.rpcId : null;
  const toolCallId = ev.toolCallId || null;
  if (prev.userClosed) {
    const differentRpc = rpcId !== null && rpcId !== prev.closedRpcId;
    const differentCall = toolCallId !== null && toolCallId !== prev.closedToolCallId;
    if (!differentRpc && !differentCall) return { state: prev, newRequest: false, justCompleted: false, ignored: true };
  }
  const entries = readEntries(ev.entries);
  const keepOld = prev.visible && !prev.userClosed;
  const body = (ev.body ?? '').trim() ? (ev.body as string) : entries.length ? entriesBody(entries) : keepOld ? prev.body : '';
  const nextEntries = entries.length ? entries : keepOld ? prev.entries : [];
  const nextRpc = rpcId ?? (prev.userClosed ? null : prev.visible ? prev.rpcId : null);
  const nextCall = toolCallId ?? (prev.userClosed ? null : prev.visible ? prev.toolCallId : null);
  const state: PlanState = {
    ...prev,
    body,
    entries: nextEntries,
    rpcId: nextRpc,
    toolCallId: nextCall,
    waiting: nextRpc === null && !prev.awaitingAgentApproval,
    visible: true,
    userClosed: false,
    closedRpcId: null,
    closedToolCallId: null,
    barDismissed: false,
    needsResume: false,
    ...(nextRpc !== null ? { gateStale: false, awaitingAgentApproval: false } : {}),
  };
  const newRequest = nextRpc !== null && (!prev.visible || prev.rpcId !== nextRpc);
  const justCompleted = allFinished(nextEntries) && !allFinished(prev.entries);
  return { state, newRequest, justCompleted, ignored: false };
}

export function withdrawPlan(prev: PlanState): PlanState {
  const next = { ...prev, rpcId: null, waiting: false, gateStale: prev.rpcId !== null || prev.gateStale };
  if (!next.body && next.entries.length === 0) return { ...next, visible: false, barDismissed: true };
  return next;
}

export function approvedPlan(prev: PlanState): PlanState {
  return { ...prev, visible: false, waiting: false, rpcId: null };
}

export function dismissedPlan(prev: PlanState): PlanState {
  return { ...prev, visible: false, waiting: false, rpcId: null, userClosed: true, closedRpcId: prev.rpcId, closedToolCallId: prev.toolCallId };
}

export function restorePlan(stored: Partial<PlanState> | null, snapshot: { found?: boolean; planBody?: string; awaitingPlanApproval?: boolean } | null, title: string): PlanState {
  if (!stored && !snapshot?.found) return initialPlan(title);
  const awaiting = snapshot?.awaitingPlanApproval === true || stored?.awaitingAgentApproval === true;
  const body = stored?.body || snapshot?.planBody || '';
  const entries = stored?.entries ?? [];
  if (stored?.userClosed && !awaiting) return { ...initialPlan(title), ...stored, body, entries, rpcId: null, visible: false };
  if (!body && entries.length === 0 && !awaiting) return initialPlan(title);
  return {
    ...initialPlan(title),
    title: stored?.title || title,
    body,
    entries,
    waiting: !awaiting,
    visible: !stored?.userClosed,
    rpcId: null,
    toolCallId: stored?.toolCallId ?? null,
    barDismissed: !!stored?.barDismissed && !awaiting,
    gateStale: !!stored?.gateStale || awaiting || stored?.rpcId != null,
    awaitingAgentApproval: awaiting,
    needsResume: awaiting,
  };
}

export type PlanBarKind = 'review' | 'restored' | 'complete' | 'progress' | 'planMode' | 'readyNoRequest' | 'goal' | null;

export function planBarKind(plan: PlanState, composerPlanMode: boolean, goalMode: boolean): PlanBarKind {
  if (plan.visible && !plan.barDismissed) {
    if (plan.rpcId !== null) return 'review';
    if (plan.needsResume) return 'restored';
    if (plan.entries.length) return allFinished(plan.entries) ? 'complete' : 'progress';
    return plan.waiting ? 'planMode' : 'readyNoRequest';
  }
  if (composerPlanMode) return 'planMode';
  if (goalMode) return 'goal';
  return null;
}

export function planProgress(entries: PlanEntry[]): { done: number; total: number; percent: number; current: PlanEntry | null } {
  const total = entries.length;
  const done = entries.filter((e) => e.status === 'completed' || e.status === 'cancelled').length;
  const completed = entries.filter((e) => e.status === 'completed').length;
  const current =
    entries.find((e) => e.status === 'in_progress') ??
    entries.find((e) => e.status === 'pending' || e.status === 'unknown') ??
    [...entries].reverse().find((e) => e.status === 'completed') ??
    null;
  return { done, total, percent: total ? Math.min(100, Math.round((completed / total) * 100)) : 0, current };
}

// ---- Plan history ----

export interface PlanHistoryEntry {
  sessionId: string;
  decision: 'approved' | 'abandoned' | 'completed';
  bodyPreview: string;
  at: string;
  title: string;
}

export function pushHistory(list: PlanHistoryEntry[], e: PlanHistoryEntry): PlanHistoryEntry[] {
  if (!e.bodyPreview && e.decision === 'completed') return list;
  const entry = {
    ...e,
    bodyPreview: e.bodyPreview.length > 2000 ? `${e.bodyPreview.slice(0, 1999)}…` : e.bodyPreview,
    title: e.title.slice(0, 200),
  };
  return [entry, ...list].slice(0, 30);
}
