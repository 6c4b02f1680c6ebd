// The text being typed in the composer of the viewed chat (or the current project's new
// chat), as its saved draft gives it, followed with a delay after the last change.
import { useEffect, useState } from 'react';
import { getWorkspace } from '../../chat/seam/live';
import { prefChangeEvent, readPref } from '../../prefs/table';

function currentDraft(): string {
  const w = getWorkspace();
  const key = w.viewedSessionId ? 'pelmor.composerSessionDrafts' : 'pelmor.composerProjectDrafts';
  const table = readPref<Record<string, { text?: string }> | null>(key);
  return table?.[w.viewedSessionId ?? w.currentProjectId ?? '__orphan__']?.text ?? '';
}

export function useComposerPrompt(delayMs = 400): string {
  const [prompt, setPrompt] = useState(currentDraft);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const changed = (e: Event) => {
      const key = (e as CustomEvent<{ key?: string }>).detail?.key;
      if (key && key !== 'pelmor.composerSessionDrafts' && key !== 'pelmor.composerProjectDrafts') return;
      clearTimeout(timer);
      timer = setTimeout(() => setPrompt(currentDraft()), delayMs);
    };
    window.addEventListener(prefChangeEvent, changed);
    // A draft saved between the first render and this subscription is not missed.
    setPrompt(currentDraft());
    return () => {
      clearTimeout(timer);
      window.removeEventListener(prefChangeEvent, changed);
    };
  }, [delayMs]);
  return prompt;
}
