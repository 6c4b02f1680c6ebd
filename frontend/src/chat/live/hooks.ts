// React's view of the live state: selectors over the workspace store, and the viewed
// transcript (its content and its outline separately, so a streaming text repaints only what
// shows text).
import { useSyncExternalStore } from 'react';
import type { TranscriptMessage } from '../transcript';
import { canSend, canStop } from './model';
import { getWorkspace, subscribeWorkspace, transcripts, type WorkspaceState } from './state';
import type { TranscriptSummary } from './transcripts';

// The selector must return a value that stays the same object while nothing it reads
// changes (a field of the state, a primitive).
export function useWorkspace<T>(selector: (s: WorkspaceState) => T): T {
  return useSyncExternalStore(subscribeWorkspace, () => selector(getWorkspace()), () => selector(getWorkspace()));
}

const subscribeContent = (l: () => void) => transcripts.subscribeContent(l);
const subscribeSummary = (l: () => void) => transcripts.subscribeSummary(l);
const content = () => transcripts.content();
const summary = () => transcripts.summary();

export function useViewedTranscript(): TranscriptMessage[] {
  return useSyncExternalStore(subscribeContent, content, content);
}

export function useTranscriptSummary(): TranscriptSummary {
  return useSyncExternalStore(subscribeSummary, summary, summary);
}

export function useCanSend(): boolean {
  return useWorkspace((s) => canSend(s.view.state, s.stopLatch));
}

export function useCanStop(): boolean {
  return useWorkspace((s) => canStop(s.view.state, s.stopLatch));
}
