// What the first script holds of the worktree menu: the places that mount it (the composer's
// context row and the host of its dialogs) and the requests other screens make of it. The
// menu, its dialogs and their texts load as a chunk of their own when first shown.
import { lazy, Suspense, useEffect, useState } from 'react';
import { createStore, useStore } from '../chat/seam/store';

const Menu = lazy(() => import('./WorktreeMenu'));
const Requests = lazy(() => import('./WorktreeMenu').then((m) => ({ default: m.WorktreeRequestDialogs })));

// A dialog asked for from outside the menu (a worktree chat's menu in the sidebar).
export type WorktreeRequest = { kind: 'ship'; projectPath: string; branch: string | null } | { kind: 'remove'; worktreePath: string; branch: string | null };

export const worktreeRequests = createStore<WorktreeRequest | null>(null);

export function requestWorktreeDialog(request: WorktreeRequest): void {
  worktreeRequests.set(request);
}

// The pull request the PR hub card marks when it next shows (handed over by "Open in PR hub").
export const prHubHighlight = createStore<number | null>(null);

export function WorktreeContext(props: { toast: (text: string, ms?: number) => void }) {
  return (
    <Suspense fallback={null}>
      <Menu toast={props.toast} />
    </Suspense>
  );
}

export function WorktreeRequestHost(props: { toast: (text: string, ms?: number) => void }) {
  const request = useStore(worktreeRequests);
  // Once loaded it stays: a removal's confirmations outlive the request that opened them.
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    if (request) setLoaded(true);
  }, [request]);
  if (!request && !loaded) return null;
  return (
    <Suspense fallback={null}>
      <Requests toast={props.toast} />
    </Suspense>
  );
}
