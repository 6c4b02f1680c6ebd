// The chat workspace's live state: one small external store for everything but the
// transcripts (which have their own, see transcripts.ts). Screens read it through
// useWorkspace with a selector, so a change re-renders only those that show it.
import type { EventPayloads } from '../../generated/events';
import type { Language } from '../../texts';
import { emptyView, idleLatch, type LiveMap, type SessionFileChange, type SessionStateView, type StopLatch } from './model';
import { TranscriptStore } from './transcripts';

export type PermissionRequest = EventPayloads['session://permission'];
export type QuestionRequest = EventPayloads['session://ask_user'];
export type PlanEvent = EventPayloads['session://plan'];

export interface StallInfo {
  sessionId: string | null;
  stallSeconds: number;
  tier: string;
  sawModelOutput: boolean;
  sawToolActivity: boolean;
}

export interface StallSignal {
  id: string;
  sessionId: string | null;
  title: string;
  kind: 'active' | 'hard_end';
  stallSeconds: number;
  tier: string;
  reason: 'stall';
  at: number;
}

export interface ProcessLimitRecord {
  at: number;
  maxConcurrentAgents: number;
  sessionId: string | null;
  message: string;
  code: string;
}

export interface ToastState {
  id: number;
  text: string;
  ms: number;
}

export interface SessionMetaLite {
  id: string;
  title?: string;
  projectId?: string;
  archived?: boolean;
  [key: string]: unknown;
}

export interface ProjectLite {
  id: string;
  name?: string;
  path?: string;
  trusted?: boolean;
  pathOk?: boolean;
  system?: boolean;
  [key: string]: unknown;
}

export interface ActivityEntry {
  at: number;
  kind: string;
  sessionId: string | null;
  text: string;
}

export interface WorkspaceState {
  // The viewed session; null is a new chat that has no session yet (transcript key "__draft__").
  viewedSessionId: string | null;
  // The view of the viewed session and of the session the manager holds in front.
  view: SessionStateView;
  liveHost: SessionStateView;
  liveMap: LiveMap;
  stopLatch: StopLatch;
  // True while a session is being opened (its stored messages not loaded yet).
  opening: boolean;
  connecting: boolean;
  sendInFlight: boolean;
  turnStartedAt: number | null;
  stall: StallInfo | null;
  localError: string | null;
  toast: ToastState | null;
  pendingPermissions: Readonly<Record<string, PermissionRequest>>;
  pendingQuestions: Readonly<Record<string, QuestionRequest>>;
  changes: Readonly<Record<string, SessionFileChange[]>>;
  sessions: readonly SessionMetaLite[];
  projects: readonly ProjectLite[];
  currentProjectId: string | null;
  unread: readonly string[];
  muted: readonly string[];
  stallSignals: readonly StallSignal[];
  goalEvents: readonly EventPayloads['session://goal'][];
  processLimit: ProcessLimitRecord | null;
  activity: readonly ActivityEntry[];
  operatorErrors: readonly { at: number; code: string; text: string }[];
  language: Language;
  // Whether the session that is viewed is this window's own (secondary session windows).
  windowSessionId: string | null;
}

export const initialState: WorkspaceState = {
  viewedSessionId: null,
  view: emptyView,
  liveHost: emptyView,
  liveMap: {},
  stopLatch: idleLatch,
  opening: false,
  connecting: false,
  sendInFlight: false,
  turnStartedAt: null,
  stall: null,
  localError: null,
  toast: null,
  pendingPermissions: {},
  pendingQuestions: {},
  changes: {},
  sessions: [],
  projects: [],
  currentProjectId: null,
  unread: [],
  muted: [],
  stallSignals: [],
  goalEvents: [],
  processLimit: null,
  activity: [],
  operatorErrors: [],
  language: 'en',
  windowSessionId: null,
};

type Listener = () => void;

let state: WorkspaceState = initialState;
const listeners = new Set<Listener>();

export function getWorkspace(): WorkspaceState {
  return state;
}

export function subscribeWorkspace(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Applies a change; nothing is told when every field stays the same object.
export function updateWorkspace(change: Partial<WorkspaceState> | ((s: WorkspaceState) => Partial<WorkspaceState>)): void {
  const patch = typeof change === 'function' ? change(state) : change;
  const keys = Object.keys(patch) as (keyof WorkspaceState)[];
  if (keys.every((k) => state[k] === patch[k])) return;
  state = { ...state, ...patch };
  listeners.forEach((l) => l());
}

// The transcripts of every session, with the viewed one published to the chat view.
export const transcripts = new TranscriptStore();

// For tests: back to a fresh workspace.
export function resetWorkspaceForTests(): void {
  state = initialState;
  listeners.clear();
}
