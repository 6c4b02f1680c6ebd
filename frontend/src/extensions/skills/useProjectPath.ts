// The current project's folder, for the extension screens that list per-project files.
import { useWorkspace } from '../../chat/seam/live';

export function useProjectPath(): string | null {
  return useWorkspace((s) => {
    const project = s.projects.find((p) => p.id === s.currentProjectId);
    return typeof project?.path === 'string' && project.path.trim() !== '' ? project.path : null;
  });
}

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const isDarkTheme = () => typeof document !== 'undefined' && document.documentElement.getAttribute('data-theme') === 'dark';

/** A kind word ("too_large") as the last part of a text key ("tooLarge"). */
export const keyPart = (kind: string) => kind.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
