// The agent home config.toml editor's form: which keys it shows, what the agent tool does
// when a key is not set, and which fields a save sends.
import { triState, triValue, type TriState } from './model';

export const editorSwitches = [
  ['yolo', '[ui] yolo', false],
  ['subagentsEnabled', '[subagents] enabled', true],
  ['memoryEnabled', '[memory] enabled', false],
  ['workflowsEnabled', '[workflows] enabled', true],
  ['autoWakeEnabled', '[features] auto_wake', true],
  ['twoPassCompactionEnabled', '[features] two_pass_compaction', false],
  ['lspToolsEnabled', '[features] lsp_tools', false],
  ['codebaseIndexing', '[features] codebase_indexing', true],
  ['remoteFetch', '[features] remote_fetch', true],
] as const;

export type EditorKey = (typeof editorSwitches)[number][0];

export interface EditorForm {
  permissionMode: string;
  switches: Record<EditorKey, TriState>;
}

export function editorForm(view: Record<string, unknown>): EditorForm {
  const switches = {} as Record<EditorKey, TriState>;
  for (const [key] of editorSwitches) switches[key] = triState(view[key]);
  return { permissionMode: typeof view.permissionMode === 'string' ? view.permissionMode : '', switches };
}

// The arguments of a save: every field null unless the form changed it; the permission
// mode only when set to a value that differs. A switch put back to "not set" is sent as
// null too, which leaves the key as it is: the editor writes only explicit values.
export function editorChanges(loaded: EditorForm, form: EditorForm): Record<string, string | boolean | null> {
  const out: Record<string, string | boolean | null> = {
    permissionMode: form.permissionMode && form.permissionMode !== loaded.permissionMode ? form.permissionMode : null,
  };
  for (const [key] of editorSwitches) out[key] = form.switches[key] !== loaded.switches[key] ? triValue(form.switches[key]) : null;
  return out;
}

export function editorDirty(loaded: EditorForm, form: EditorForm): boolean {
  return Object.values(editorChanges(loaded, form)).some((v) => v !== null);
}
