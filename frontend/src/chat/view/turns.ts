// What the per-message actions do to a turn: edit and resend the last prompt, regenerate the
// last reply, rewind the chat to a prompt, fork it from one. Each refuses while the chat is
// working, since the agent is still writing the turn they would change.
import * as cmd from '../../generated/commands';
import { translate, type TextValues } from '../../texts';
import { sendOutgoing } from '../composer/send';
import { getWorkspace, patchTranscript, showChatToast, transcripts, ensureConnected, dropPendingStoreReads } from '../live';
import { isBusy } from '../live/model';
import { isPrompt, lastPromptIndex, normalizeTranscript, storedToTranscript, type Attachment, type ChatMessageStored, type TranscriptMessage } from '../transcript';
import { reloadChats } from '../sidebar/data';
import { chat } from '../seam/live';

function t(key: string, values?: TextValues): string {
  return translate(getWorkspace().language, key, values);
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error:\s*/, '');

function busyNow(): boolean {
  const s = getWorkspace();
  return isBusy(s.view.state) || s.sendInFlight;
}

// The reply that "Regenerate" replaces: the last finished reply after the last prompt.
export function regenerableReplyId(list: readonly TranscriptMessage[]): string | null {
  const at = lastPromptIndex(list);
  if (at < 0) return null;
  for (let i = list.length - 1; i > at; i--) {
    const m = list[i];
    if (m.role === 'assistant' && !m.streaming && !['turn_end', 'turn_cancelled', 'stream_stall', 'end_of_turn'].includes(m.marker ?? '')) return m.id;
  }
  return null;
}

// Position of a prompt among the chat's prompts (interjections do not count), as the host
// counts them for rewinding and forking.
export function promptIndexOf(list: readonly TranscriptMessage[], id: string): number | null {
  let n = 0;
  for (const m of list) {
    if (!isPrompt(m)) continue;
    if (m.id === id) return n;
    n++;
  }
  return null;
}

export function preview(text: string): string {
  return text.replace(/\s+/g, ' ').trim().slice(0, 80);
}

// Sends the last prompt again, edited or as it was, after dropping the turn it started: the
// view keeps what came before the prompt, the agent forgets the old turn, and a different
// model, when one was picked, is set first.
export async function resendLastPrompt(input: { draft: string; attachments: Attachment[]; modelId?: string | null; kind: 'edit' | 'regenerate'; messageId: string }): Promise<boolean> {
  const sessionId = getWorkspace().viewedSessionId;
  if (!sessionId) return false;
  const list = transcripts.get(sessionId);
  const at = lastPromptIndex(list);
  if (input.kind === 'edit' && (at < 0 || list[at].id !== input.messageId)) {
    showChatToast(t('chat.edit.notLast'), 3200);
    return false;
  }
  if (input.kind === 'regenerate' && regenerableReplyId(list) !== input.messageId) {
    showChatToast(t('chat.regen.notLast'), 3200);
    return false;
  }
  if (busyNow()) {
    showChatToast(t(input.kind === 'edit' ? 'chat.edit.busy' : 'chat.regen.busy'), 3200);
    return false;
  }
  patchTranscript(sessionId, (l) => l.slice(0, lastPromptIndex(l)));
  const projectId = getWorkspace().sessions.find((m) => m.id === sessionId)?.projectId ?? null;
  return sendOutgoing(
    { draft: input.draft, attachments: input.attachments, goalMode: false },
    {
      newChatTitle: t('chat.newChatTitle'),
      beforeSend: async (id) => {
        await cmd.sessionRewindDropLastUser({ sessionId: id }).catch((e) => console.warn('dropping the last turn failed', e));
        if (input.modelId)
          await cmd.sessionSetModel({ modelId: input.modelId, projectId, sessionId: id }).catch((e) => console.warn('setting the model failed', e));
      },
    },
  );
}

// Rewinds the viewed chat to a prompt: everything after that turn goes, on the host and, when
// the agent supports it, in the agent's own history.
export async function rewindTo(promptIndex: number, restoreFiles: boolean): Promise<boolean> {
  const sessionId = getWorkspace().viewedSessionId;
  if (!sessionId) return false;
  if (busyNow()) {
    showChatToast(t('chat.rewind.busy'), 3200);
    return false;
  }
  try {
    if (getWorkspace().view.state !== 'ready') await ensureConnected();
    const outcome = (await cmd.sessionRewindExecute({ sessionId, targetPromptIndex: promptIndex, restoreFiles })) as { keptCount?: number; agentOk?: boolean } | null;
    // A read of the store begun before the cut would bring the dropped turns back.
    dropPendingStoreReads(sessionId);
    if (getWorkspace().viewedSessionId === sessionId) {
      const raw = (await cmd.sessionMessages({ id: sessionId, reconcile: false })) as ChatMessageStored[];
      const stored = normalizeTranscript(storedToTranscript(Array.isArray(raw) ? raw : []));
      transcripts.set(sessionId, cutAfterPrompt(stored, promptIndex, outcome?.keptCount ?? null));
    }
    if (outcome && outcome.agentOk === false) showChatToast(t('chat.rewind.localOnly'), 4200);
    return true;
  } catch (e) {
    showChatToast(`${t('chat.rewind.failed')}: ${errText(e)}`, 4500);
    return false;
  }
}

// The transcript through the turn of prompt `index` (its replies included); when no such
// prompt is found, the first `kept` messages.
export function cutAfterPrompt(list: readonly TranscriptMessage[], index: number, kept: number | null): TranscriptMessage[] {
  let n = -1;
  for (let i = 0; i < list.length; i++) {
    if (!isPrompt(list[i])) continue;
    n++;
    if (n === index + 1) return list.slice(0, i);
  }
  if (n >= index) return list.slice();
  return kept !== null ? list.slice(0, kept) : list.slice();
}

export function forkTitle(title: string): string {
  if (/^fork of/i.test(title) || /^分叉[：:]/.test(title)) return title;
  return t('chat.sidebar.forkOf', { name: title || 'chat' });
}

const worktreeTaken = /already exists|already registered|already checked out|is already used by worktree|duplicate|collision/i;

export function forkWorktreeName(sessionId: string, now: number, attempt: number): string {
  const head = sessionId.slice(0, 8).replace(/[^A-Za-z0-9._-]/g, '').replace(/^-+/, '') || 'chat';
  return `fork-${head}-${now.toString(36)}${attempt > 1 ? `-${attempt}` : ''}`.slice(0, 64);
}

// A clean linked worktree of the chat's project at its current HEAD, as a project of its own;
// a failure is the text to show.
async function restoreWorktree(sessionId: string): Promise<{ projectId: string } | { error: string; ms: number }> {
  const s = getWorkspace();
  const meta = s.sessions.find((m) => m.id === sessionId);
  const project = s.projects.find((p) => p.id === meta?.projectId);
  if (!project?.path) return { error: t('chat.fork.needsFolder'), ms: 4500 };
  type GitStatus = { available?: boolean; files?: unknown[] } | null;
  let status: GitStatus = null;
  try {
    status = (await cmd.gitStatus({ projectPath: project.path })) as GitStatus;
  } catch {
    status = null;
  }
  if (!status?.available) return { error: t('chat.fork.needsGit'), ms: 4500 };
  if (Array.isArray(status.files) && status.files.length) return { error: t('chat.fork.dirty'), ms: 5200 };
  const now = Date.now();
  for (let attempt = 1; attempt <= 3; attempt++) {
    try {
      const made = (await cmd.gitWorktreeAdd({ projectPath: project.path, name: forkWorktreeName(sessionId, now, attempt) })) as { path?: string } | null;
      if (!made?.path) return { error: t('chat.fork.worktreeFailed'), ms: 4500 };
      const known = getWorkspace().projects.find((p) => p.path === made.path);
      if (known) return { projectId: known.id };
      const added = (await cmd.projectAdd({ path: made.path, trust: project.trusted ?? false })) as { id?: string } | null;
      return added?.id ? { projectId: added.id } : { error: t('chat.fork.worktreeFailed'), ms: 4500 };
    } catch (e) {
      if (!worktreeTaken.test(errText(e))) return { error: t('chat.fork.worktreeFailed'), ms: 4500 };
    }
  }
  return { error: t('chat.fork.worktreeTaken'), ms: 5200 };
}

// Forks the viewed chat through a prompt into a new chat and opens it.
export async function forkFrom(promptIndex: number | null, options: { restoreFiles: boolean; forkAgentSession: boolean }): Promise<boolean> {
  const s = getWorkspace();
  const sessionId = s.viewedSessionId;
  if (!sessionId) return false;
  const meta = s.sessions.find((m) => m.id === sessionId);
  let projectId: string | null = null;
  if (options.restoreFiles) {
    const made = await restoreWorktree(sessionId);
    if ('error' in made) {
      showChatToast(made.error, made.ms);
      return false;
    }
    projectId = made.projectId;
  }
  let forkId: string;
  try {
    const copy = await cmd.sessionFork({ sourceId: sessionId, throughUserPromptIndex: promptIndex, title: forkTitle(meta?.title ?? ''), forkAgentSession: options.forkAgentSession });
    forkId = String(copy.id);
  } catch (e) {
    const text = errText(e);
    showChatToast(text.length < 200 ? `${t('chat.sidebar.forkFailed')}: ${text}` : t('chat.sidebar.forkFailed'), 4500);
    return false;
  }
  let onWorktree = projectId !== null;
  if (projectId)
    await cmd.sessionSetProject({ id: forkId, projectId }).catch(() => {
      onWorktree = false;
      showChatToast(t('chat.fork.bindFailed'), 4500);
    });
  await reloadChats();
  chat.open(forkId);
  const key = options.forkAgentSession ? (onWorktree ? 'chat.fork.doneAgentWorktree' : 'chat.sidebar.forkedAgent') : onWorktree ? 'chat.fork.doneWorktree' : 'chat.sidebar.forked';
  showChatToast(t(key), 2800);
  return true;
}
