// The input area under the chat: skill chips and text, attachments, the "/" panel, send,
// queue and stop, the per-chat queue with steer, drafts kept per chat and per project,
// and the prompt history on Arrow Up.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { isDesktopHost, isMirrorClient } from '../../client/host';
import { pickAttachFiles, pickAttachFolder, projectCodebaseSearch, sessionInterject, skillsList } from '../../generated/commands';
import { prefChangeEvent, readPref, writePref } from '../../prefs/table';
import { wordCount } from '../view/logic';
import { setDraftRestorer } from '../live';
import { chat, draftKey, getWorkspace, isBusy, transcripts, useWorkspace } from '../seam/live';
import { createStore, useStore, type Store } from '../seam/store';
import { Icon, icons } from '../seam/ui';
import { ContextRing } from '../status/Status';
import {
  composeText,
  controlStates,
  draftIsEmpty,
  draftText,
  isSkillName,
  moveItem,
  parseDraft,
  putDraft,
  queuePreview,
  reservedCommands,
  sendKeyVerdict,
  sendVerdict,
  triggerAt,
  type Attachment,
  type DraftToken,
  type QueueItem,
  type SavedDraft,
  type SendKeyPref,
  type RecentPrompt,
} from './compose';
import { mergeAttachments, rankHits, removeTrigger, type FileHit } from './attach';
import { attachPaths, pasteIntoComposer, setAttachmentSink } from './drop';
import { useBoxMenu } from './BoxMenu';
import { skillsChangedEvent } from '../../extensions/skills/skillEvents';
import { Pickers, usePickers } from './Pickers';
import { ToolsSheet } from './ToolsSheet';
import { usePhoneLayout } from '../../app/phone';
import { WorktreeContext } from '../../git/entry';
import { SchemaButton, SchemaDialog, structured } from '../structured/Structured';
import { PromptHistory, type HistoryTab } from './PromptHistory';
import { addToQueue, appendDraft, composerModes, holdQueue, queues, sendOutgoing, setComposerAppender, setQueue } from './send';
import { later } from './typing';
import './composer.css';

interface Props {
  toast: (text: string, ms?: number) => void;
  onCommand: (id: string) => void;
}

interface SlashEntry {
  kind: 'command' | 'skill';
  name: string;
  title: string;
  description: string;
}

const noItems: QueueItem[] = [];

// The panel's own entries first (attach files, the JSON schema), then the commands.
const leadIds = ['upload', 'schema'];
const commandIds = ['goal', 'goal-clear', 'plan', 'compact', 'status', 'new', 'settings', 'copy', 'find', 'history', 'doctor', 'mcp', 'tutorial', 'automations', 'export', 'extensions', 'clear', 'yolo'];

const camel = (id: string) => id.replace(/-(\w)/g, (_, c: string) => c.toUpperCase());

function splitDraft(stored: string): { skills: string[]; text: string } {
  const tokens = parseDraft(stored);
  return {
    skills: tokens.filter((t): t is { type: 'skill'; name: string } => t.type === 'skill').map((t) => t.name),
    text: tokens
      .filter((t): t is { type: 'text'; text: string } => t.type === 'text')
      .map((t) => t.text)
      .join(''),
  };
}

const joinDraft = (skills: string[], text: string) => draftText([...skills.map((name): DraftToken => ({ type: 'skill', name })), { type: 'text', text }]);

function loadDraft(sessionId: string | null, projectId: string | null): SavedDraft | null {
  const table = sessionId ? readPref<Record<string, SavedDraft> | null>('pelmor.composerSessionDrafts') : readPref<Record<string, SavedDraft> | null>('pelmor.composerProjectDrafts');
  return table?.[sessionId ?? projectId ?? '__orphan__'] ?? null;
}

function saveDraft(sessionId: string | null, projectId: string | null, d: SavedDraft): void {
  const key = sessionId ? 'pelmor.composerSessionDrafts' : 'pelmor.composerProjectDrafts';
  const table = readPref<Record<string, SavedDraft> | null>(key) ?? {};
  writePref(key, putDraft(table, sessionId ?? projectId ?? '__orphan__', d, sessionId ? 120 : 80));
}

export function Composer(props: Props) {
  const { t } = useTexts();
  const viewed = useWorkspace((s) => s.viewedSessionId);
  const projectId = useWorkspace((s) => s.currentProjectId);
  const state = useWorkspace((s) => s.view.state);
  const connecting = useWorkspace((s) => s.connecting);
  const stopPhase = useWorkspace((s) => s.stopLatch.phase);
  const inFlight = useWorkspace((s) => s.sendInFlight);
  const permissionOpen = useWorkspace((s) => !!(s.viewedSessionId && s.pendingPermissions[s.viewedSessionId]));
  const projects = useWorkspace((s) => s.projects);
  const currentPath = useWorkspace((s) => (s.projects.find((p) => p.id === s.currentProjectId)?.path as string | undefined) ?? null);
  const q = useStore(queues);
  const [skills, setSkills] = useState<string[]>([]);
  // The draft's text lives in the text box while the user types: a keystroke renders the
  // composer only when what it shows changes (the send button on the first character, the "/"
  // and "@" lists), so a key costs the box's own work. Everything else reads `textNow`; a change
  // the program makes goes into the box through `setText`.
  const box = useRef<HTMLTextAreaElement>(null);
  const textNow = useRef('');
  const [textBlank, setTextBlank] = useState(true);
  // The text the draft's count shows, which follows the typing once it pauses.
  const [counted] = useState<Store<string>>(() => createStore(''));
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [goalMode, setGoalMode] = useState(false);
  const [mode, setMode] = useState<'agent' | 'plan' | 'ask'>('agent');
  const [slash, setSlash] = useState<{ start: number; query: string } | null>(null);
  const [slashActive, setSlashActive] = useState(0);
  const [skillList, setSkillList] = useState<SlashEntry[]>([]);
  // The "@" list: where its word starts, what it found, or why it has nothing.
  const [at, setAt] = useState<{ start: number; query: string } | null>(null);
  const [atHits, setAtHits] = useState<FileHit[]>([]);
  const [atReason, setAtReason] = useState<string | null>(null);
  const [atActive, setAtActive] = useState(0);
  const atSeq = useRef(0);
  const [historyAt, setHistoryAt] = useState(-1);
  const [editing, setEditing] = useState<QueueItem | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [sendKey, setSendKey] = useState<SendKeyPref>(() => readPref<SendKeyPref>('pelmor.composerSendKey'));
  const steering = useRef(false);
  const pickers = usePickers(props.toast);
  const boxMenu = useBoxMenu(box, props.toast);
  // Stable across keystrokes, so the context ring beside the box is not rendered again.
  const onCommand = useRef(props.onCommand);
  onCommand.current = props.onCommand;
  const compact = useCallback(() => onCommand.current('compact'), []);
  // On a phone the add button opens the tools sheet in place of the bar's pickers.
  const phone = usePhoneLayout(isMirrorClient());
  const [tools, setTools] = useState(false);
  useEffect(() => {
    if (!phone) setTools(false);
  }, [phone]);

  const key = viewed ?? draftKey;
  const queue = q.items[key] ?? noItems;
  // A skill chip is never empty, so the draft is empty when the text is blank and nothing else
  // is there (the same verdict as draftIsEmpty on the stored draft).
  const empty = textBlank && skills.length === 0 && attachments.length === 0;
  const forceIdle = stopPhase === 'force_idle';
  const controls = controlStates(connecting ? 'connecting' : state, empty, forceIdle);

  // The draft is saved 280 ms after the last change, to the chat it was typed in; the count
  // follows 150 ms after the typing pauses (at least once a second while it goes on).
  const where = useRef({ viewed, projectId });
  where.current = { viewed, projectId };
  const current = useRef({ skills, attachments, goalMode });
  current.current = { skills, attachments, goalMode };
  const [typed] = useState(() => {
    let target = { viewed: null as string | null, projectId: null as string | null };
    const save = later(() => {
      const c = current.current;
      saveDraft(target.viewed, target.projectId, { text: joinDraft(c.skills, textNow.current), attachments: c.attachments, goalMode: c.goalMode, updatedAt: Date.now() });
    }, 280);
    const count = later(() => counted.set(textNow.current), 150, 1000);
    return {
      save,
      count,
      changed() {
        target = where.current;
        save.note();
        count.note();
      },
    };
  });
  const setText = useCallback(
    (next: string | ((prev: string) => string)) => {
      const value = typeof next === 'function' ? next(textNow.current) : next;
      textNow.current = value;
      if (box.current && box.current.value !== value) box.current.value = value;
      setTextBlank(!/\S/.test(value));
      counted.set(value);
      typed.changed();
    },
    [counted, typed],
  );
  // A draft still waiting for its save is saved when the composer goes or the page is left
  // (a reload keeps what was typed just before it).
  useEffect(() => {
    const flush = () => typed.save.flush();
    window.addEventListener('pagehide', flush);
    return () => {
      window.removeEventListener('pagehide', flush);
      flush();
      typed.count.cancel();
    };
  }, [typed]);

  useEffect(() => {
    composerModes.set({ planMode: mode === 'plan', goalMode, clearGoal: () => setGoalMode(false) });
  }, [mode, goalMode]);

  const newChatTitle = t('chat.composer.newChat');

  // A prompt that never reached the agent comes back into the box.
  useEffect(() => {
    setDraftRestorer((restored) => {
      const parts = splitDraft(restored);
      setSkills(parts.skills);
      setText(parts.text);
    });
    return () => setDraftRestorer(null);
  }, [setText]);

  useEffect(() => {
    setComposerAppender((added) => {
      setText((prev) => appendDraft(prev, added));
      // After the menu that asked has closed and handed its focus back.
      requestAnimationFrame(() => box.current?.focus());
    });
    return () => setComposerAppender(null);
  }, [setText]);

  // Files dropped on the window, pasted or picked arrive here.
  useEffect(() => {
    setAttachmentSink((adds) => setAttachments((a) => mergeAttachments(a, adds)));
    return () => setAttachmentSink(null);
  }, []);

  useEffect(() => {
    const changed = (e: Event) => setSendKey(((e as CustomEvent).detail as SendKeyPref) ?? 'enter');
    window.addEventListener('dovu:composerSendKey', changed);
    return () => window.removeEventListener('dovu:composerSendKey', changed);
  }, []);

  // Switching chats saves the outgoing draft and restores the target's.
  const shown = useRef<{ sessionId: string | null; projectId: string | null }>({ sessionId: null, projectId: null });
  useEffect(() => {
    const prev = shown.current;
    if (prev.sessionId === viewed && prev.projectId === projectId) return;
    const c = current.current;
    // The outgoing draft is saved here, now, so a save still waiting for it is dropped.
    typed.save.cancel();
    // A chat created by the first send keeps the text typed meanwhile.
    const created = prev.sessionId === null && viewed !== null && getWorkspace().view.sessionId === viewed && inFlight;
    if (created) typed.changed();
    else {
      saveDraft(prev.sessionId, prev.projectId, { text: joinDraft(c.skills, textNow.current), attachments: c.attachments, goalMode: c.goalMode, updatedAt: Date.now() });
      const d = loadDraft(viewed, projectId);
      const parts = splitDraft(d?.text ?? '');
      setSkills(parts.skills);
      setText(parts.text);
      setAttachments(d?.attachments ?? []);
      setGoalMode(d?.goalMode ?? false);
      setHistoryAt(-1);
    }
    shown.current = { sessionId: viewed, projectId: projectId };
  }, [viewed, projectId, getWorkspace().view.sessionId, inFlight]);

  // Chips, attachments and goal mode are part of the saved draft too.
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) firstRender.current = false;
    else typed.changed();
  }, [skills, attachments, goalMode, typed]);

  const projectPath = projectId ? ((projects.find((p) => p.id === projectId)?.path as string | undefined) ?? null) : null;
  // The viewed chat's own project, else the current one, is where "@" looks for files.
  const chatProjectId = useWorkspace((s) => (s.viewedSessionId ? ((s.sessions.find((m) => m.id === s.viewedSessionId)?.projectId as string | undefined) ?? null) : null));
  const filesRoot = ((projects.find((p) => p.id === (chatProjectId || projectId))?.path as string | undefined) ?? null) || null;
  // A switch turned in Extensions › Skills lists the skills again.
  const [skillsChanged, setSkillsChanged] = useState(0);
  useEffect(() => {
    const changed = () => setSkillsChanged((n) => n + 1);
    window.addEventListener(skillsChangedEvent, changed);
    return () => window.removeEventListener(skillsChangedEvent, changed);
  }, []);
  useEffect(() => {
    if (!isDesktopHost() && !isMirrorClient()) return;
    let live = true;
    skillsList({ projectPath })
      .then((r) => {
        if (!live) return;
        const list = ((r as { skills?: unknown[] } | null)?.skills ?? []) as { name?: string; description?: string; userInvocable?: boolean; enabled?: boolean }[];
        const seen = new Set<string>();
        setSkillList(
          list
            .filter((s) => typeof s.name === 'string' && isSkillName(s.name) && s.enabled !== false && s.userInvocable !== false)
            .filter((s) => !seen.has(s.name!.toLowerCase()) && !!seen.add(s.name!.toLowerCase()))
            .map((s) => ({ kind: 'skill', name: s.name!, title: s.name!, description: s.description ?? '' })),
        );
      })
      .catch(() => live && setSkillList([]));
    return () => {
      live = false;
    };
  }, [projectPath, skillsChanged]);

  // The project's files for the "@" word, asked 180 ms after the last keystroke (80 ms for
  // the bare "@"); an answer to an older query is dropped.
  const atQuery = at?.query ?? null;
  useEffect(() => {
    if (atQuery === null) return;
    const seq = ++atSeq.current;
    if (!isDesktopHost()) {
      setAtHits([]);
      setAtReason(t('chat.composer.atDesktopOnly'));
      return;
    }
    if (!filesRoot) {
      setAtHits([]);
      setAtReason(t('chat.composer.atNoProject'));
      return;
    }
    const timer = setTimeout(() => {
      projectCodebaseSearch({ projectPath: filesRoot, query: atQuery, mode: 'name', limit: 40 })
        .then((r) => {
          if (seq !== atSeq.current) return;
          const answer = (r ?? {}) as { hits?: unknown[]; softFail?: unknown };
          const hits = rankHits(Array.isArray(answer.hits) ? answer.hits : [], atQuery);
          setAtHits(hits);
          setAtActive(0);
          setAtReason(hits.length ? null : typeof answer.softFail === 'string' && answer.softFail ? t('chat.composer.atFailed', { reason: answer.softFail }) : t('chat.composer.atNone'));
        })
        .catch((e) => {
          if (seq !== atSeq.current) return;
          setAtHits([]);
          setAtReason(t('chat.composer.atFailed', { reason: e instanceof Error ? e.message : String(e) }));
        });
    }, atQuery === '' ? 80 : 180);
    return () => clearTimeout(timer);
  }, [atQuery, filesRoot, t]);

  const closeAt = () => {
    atSeq.current++;
    setAt(null);
    setAtHits([]);
    setAtReason(null);
  };

  const chooseAt = (hit: FileHit) => {
    if (!at) return;
    const next = removeTrigger(textNow.current, at.start, at.query);
    setText(next.text);
    closeAt();
    setAttachments((a) => mergeAttachments(a, [{ path: hit.path, name: hit.name, isDir: false }]));
    requestAnimationFrame(() => {
      box.current?.focus();
      box.current?.setSelectionRange(next.caret, next.caret);
    });
  };

  const clear = () => {
    setSkills([]);
    setText('');
    setAttachments([]);
    setHistoryAt(-1);
    saveDraft(viewed, projectId, { text: '', attachments: [], goalMode, updatedAt: Date.now() });
  };

  const send = useCallback(() => {
    const stored = joinDraft(skills, textNow.current);
    const empty = draftIsEmpty(stored) && attachments.length === 0;
    const verdict = sendVerdict(connecting ? 'connecting' : state, empty, forceIdle);
    if (verdict === 'nothing') return;
    if (verdict === 'resolvePermission' || permissionOpen) return props.toast(t('chat.composer.resolvePermission'), 2800);
    const out = { draft: stored, attachments, goalMode, jsonSchema: structured.get().schema };
    if (verdict === 'queue' || inFlight) {
      const dropped = addToQueue(out);
      if (dropped) props.toast(t('chat.composer.queueFull', { max: 20, n: dropped }), 3200);
      clear();
      return;
    }
    clear();
    void sendOutgoing(out, { newChatTitle, mode });
    // clear() is recreated every render; the values it reads are the ones below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connecting, state, forceIdle, permissionOpen, skills, attachments, goalMode, inFlight, newChatTitle, mode, props, t]);

  // The queue's head goes out 40 ms after the chat is free again.
  useEffect(() => {
    const free = (state === 'ready' || state === 'idle') && !connecting && !inFlight && !q.held[key] && queue.length > 0;
    if (!free) return;
    const timer = setTimeout(() => {
      const head = queue[0];
      setQueue(key, queue.slice(1));
      void sendOutgoing({ draft: head.storedDisplay, attachments: head.attachments, goalMode: head.goalMode, jsonSchema: structured.get().schema }, { newChatTitle, fromQueue: true, mode }).then((ok) => {
        if (ok) return;
        setQueue(key, [head, ...(queues.get().items[key] ?? [])]);
        holdQueue(key, true);
        props.toast(t('chat.composer.queueNotSent'), 3500);
      });
    }, 40);
    return () => clearTimeout(timer);
  }, [state, connecting, inFlight, q.held, key, queue, newChatTitle, mode, props, t]);

  // A busy chat releases a held queue.
  useEffect(() => {
    if (isBusy(state) && q.held[key]) holdQueue(key, false);
  }, [state, key, q.held]);

  const steer = async (item: QueueItem) => {
    if (state !== 'streaming' || steering.current || !viewed) return props.toast(t('chat.composer.steerOnlyStreaming'), 3200);
    steering.current = true;
    try {
      const body = composeText({ draft: item.storedDisplay, attachments: item.attachments, goalMode: item.goalMode });
      await Promise.race([
        sessionInterject({ text: body, displayText: item.storedDisplay, attachments: item.attachments.length ? item.attachments : null, sessionId: viewed }),
        new Promise((_, reject) => setTimeout(() => reject(new Error('timeout')), 55_000)),
      ]);
      setQueue(key, (queues.get().items[key] ?? []).filter((x) => x.id !== item.id));
    } catch {
      props.toast(t('chat.composer.steerFailed'), 3600);
    } finally {
      steering.current = false;
    }
  };

  const attach = async (folder: boolean) => {
    if (!isDesktopHost()) return props.toast(t('chat.sidebar.desktopOnly'), 3200);
    try {
      const picked = await (folder ? pickAttachFolder() : pickAttachFiles());
      const paths = (Array.isArray(picked) ? picked : typeof picked === 'string' ? [picked] : []).filter((p): p is string => typeof p === 'string');
      if (paths.length) await attachPaths(paths, t);
    } catch (e) {
      chat.setErrorLine(e instanceof Error ? e.message : String(e));
    }
  };

  // Text the box's own paste would have put at the caret, when that paste was cancelled for
  // an image the host then did not find.
  const insertAtCaret = (added: string) => {
    const el = box.current;
    const sel = el ? [el.selectionStart, el.selectionEnd] : null;
    setText((prev) => {
      const start = Math.min(sel?.[0] ?? prev.length, prev.length);
      const end = Math.max(start, Math.min(sel?.[1] ?? start, prev.length));
      return prev.slice(0, start) + added + prev.slice(end);
    });
  };

  // Pasted files are attached; pasted text goes into the box as usual. Clipboard media the
  // page cannot read, or a paste that carries nothing the page can see, is asked of the host.
  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    if (pasteIntoComposer(e.clipboardData, t, insertAtCaret)) e.preventDefault();
  };

  const slashEntries = useMemo(() => {
    if (!slash) return [];
    const all: SlashEntry[] = [
      ...[...leadIds, ...commandIds].map((id) => ({ kind: 'command' as const, name: id, title: t(`chat.composer.cmd.${camel(id)}`), description: t(`chat.composer.cmd.${camel(id)}.hint`) })),
      ...skillList,
    ];
    const query = slash.query.toLowerCase();
    const longEnough = /^[\x00-\x7f]*$/.test(query) ? query.length >= 4 : query.length >= 2;
    return all.filter((e) => !query || e.name.toLowerCase().includes(query) || e.title.toLowerCase().includes(query) || (longEnough && e.description.toLowerCase().includes(query))).slice(0, 30);
  }, [slash, skillList, t]);

  const chooseSlash = (e: SlashEntry) => {
    if (!slash) return;
    const text = textNow.current;
    const before = text.slice(0, slash.start);
    const after = text.slice(slash.start + 1 + slash.query.length);
    setSlash(null);
    if (e.kind === 'skill') {
      setSkills((s) => (s.includes(e.name) ? s : [...s, e.name]));
      setText((before + after).replace(/^\s+/, ''));
      return;
    }
    setText(before + after);
    if (e.name === 'goal') {
      setGoalMode(true);
      if (mode === 'plan') setMode('agent');
    } else if (e.name === 'goal-clear') setGoalMode(false);
    else if (e.name === 'plan') {
      setMode('plan');
      setGoalMode(false);
    } else if (e.name === 'history') openHistory();
    else if (e.name === 'upload') void attach(false);
    else if (e.name === 'schema') structured.set((s) => ({ ...s, dialog: true }));
    else if (e.name === 'clear') clearDraft();
    else props.onCommand(e.name);
  };

  // The prompt history panel opens on this chat's prompts, or on the recent ones when this
  // chat has none; with neither, a line says so.
  const [historyPanel, setHistoryPanel] = useState<HistoryTab | null>(null);
  const openHistory = () => {
    const recent = readPref<RecentPrompt[]>('pelmor.recentPromptHistory');
    const anyRecent = Array.isArray(recent) && recent.length > 0;
    if (!promptsOf().length && !anyRecent) return props.toast(t('chat.composer.noPrompts'), 2400);
    setHistoryPanel(promptsOf().length ? 'chat' : 'recent');
  };
  const putDraft = (stored: string) => {
    const parts = splitDraft(stored);
    setSkills(parts.skills);
    setText(parts.text);
  };

  // Clearing the draft asks first when there is much to lose.
  const clearDraft = () => {
    const clear = () => {
      setText('');
      setSkills([]);
      setAttachments([]);
      setEditing(null);
      setHistoryAt(-1);
    };
    if (textNow.current.length <= 200) return clear();
    setConfirm({ title: t('chat.composer.clearDraft.title'), message: t('chat.composer.clearDraft.body'), confirmLabel: t('chat.composer.clearDraft.confirm'), danger: true, onConfirm: clear });
  };

  // This chat's prompts, newest first, read when the history is stepped through.
  const promptsOf = () =>
    transcripts
      .get(key)
      .filter((m) => m.role === 'user' && m.marker !== 'interjection' && m.content.trim())
      .map((m) => m.content)
      .reverse();

  function stepHistory(by: 1 | -1) {
    const prompts = promptsOf();
    const next = historyAt + by;
    if (next < 0) {
      setHistoryAt(-1);
      setText('');
      return;
    }
    if (next >= prompts.length) {
      if (prompts.length === 0) props.toast(t('chat.composer.noPrompts'), 2400);
      return;
    }
    setHistoryAt(next);
    const parts = splitDraft(prompts[next]);
    setSkills(parts.skills);
    setText(parts.text);
  }

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (boxMenu.onKey(e)) return;
    if (at) {
      if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && atHits.length) {
        e.preventDefault();
        setAtActive((a) => (a + (e.key === 'ArrowDown' ? 1 : atHits.length - 1)) % atHits.length);
        return;
      }
      if ((e.key === 'Enter' || e.key === 'Tab') && atHits.length && !e.nativeEvent.isComposing) {
        e.preventDefault();
        chooseAt(atHits[Math.min(atActive, atHits.length - 1)]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        closeAt();
        return;
      }
    }
    if (slash && slashEntries.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        setSlashActive((a) => (a + (e.key === 'ArrowDown' ? 1 : slashEntries.length - 1)) % slashEntries.length);
        return;
      }
      if ((e.key === 'Enter' || e.key === 'Tab') && !e.nativeEvent.isComposing) {
        e.preventDefault();
        chooseSlash(slashEntries[Math.min(slashActive, slashEntries.length - 1)]);
        return;
      }
    }
    if (e.key === 'Escape' && slash) {
      e.preventDefault();
      setSlash(null);
      return;
    }
    if (e.key === 'ArrowUp' && (textNow.current === '' || historyAt >= 0) && skills.length === 0 && !e.shiftKey) {
      if (historyAt >= 0 || promptsOf().length) {
        e.preventDefault();
        stepHistory(1);
      }
      return;
    }
    if (e.key === 'ArrowDown' && historyAt >= 0) {
      e.preventDefault();
      stepHistory(-1);
      return;
    }
    if (e.key === 'Backspace' && textNow.current === '' && skills.length) {
      setSkills((s) => s.slice(0, -1));
      return;
    }
    const verdict = sendKeyVerdict(e.nativeEvent, sendKey);
    if (verdict === 'send') {
      e.preventDefault();
      send();
    }
  };

  // A keystroke: the box holds the text already; only what the composer shows is set, and only
  // when it changes.
  const onChange = (value: string, caret: number) => {
    textNow.current = value;
    typed.changed();
    const blank = !/\S/.test(value);
    if (blank !== textBlank) setTextBlank(blank);
    if (historyAt !== -1) setHistoryAt(-1);
    const trig = triggerAt(value, caret, '/');
    if (trig && !reservedCommands.has(trig.query) && /^[^\s]*$/.test(trig.query)) {
      if (!slash || slash.start !== trig.start || slash.query !== trig.query) setSlash(trig);
      if (slashActive !== 0) setSlashActive(0);
    } else if (slash) setSlash(null);
    const atWord = trig ? null : triggerAt(value, caret, '@');
    if (atWord) {
      if (!at || at.start !== atWord.start || at.query !== atWord.query) setAt(atWord);
    } else if (at) closeAt();
  };

  const placeholder = viewed ? t('chat.composer.placeholder') : t('chat.composer.placeholderNew');
  // The context row: on a new chat's welcome screen in a project, in the desktop window.
  const contextRow = !phone && isDesktopHost() && !viewed && !!currentPath && state !== 'streaming';

  return (
    <div className="composer" data-testid="composer">
      {contextRow ? <WorktreeContext toast={props.toast} /> : null}
      {queue.length ? (
        <section className="send-queue" aria-label={t('chat.composer.queue')}>
          <header className="send-queue__head">
            <span>{t('chat.composer.queuedN', { n: queue.length })}</span>
            <button
              type="button"
              className="link-button"
              onClick={() =>
                setConfirm({
                  title: t('chat.composer.clearQueueTitle'),
                  message: t('chat.composer.clearQueueMessage', { n: queue.length }),
                  confirmLabel: t('chat.composer.clearQueue'),
                  danger: true,
                  onConfirm: () => setQueue(key, []),
                })
              }
            >
              {t('chat.composer.clearAll')}
            </button>
          </header>
          <ol className="send-queue__list">
            {queue.map((item, i) => {
              const raw = queuePreview(item);
              const preview = raw === '{n} files' ? t('chat.composer.nFiles', { n: item.attachments.length }) : raw === '(attachment)' ? t('chat.composer.attachmentOnly') : raw;
              return (
                <li key={item.id} className="send-queue__item" title={item.storedDisplay.slice(0, 200)}>
                  <span className="send-queue__pos">{i + 1}</span>
                  <span className="send-queue__text">{preview}</span>
                  <button type="button" className="mini-button" aria-label={t('chat.composer.moveUp')} disabled={i === 0} onClick={() => setQueue(key, moveItem(queue, item.id, -1))}>
                    <Icon d={icons.up} size={12} />
                  </button>
                  <button type="button" className="mini-button" aria-label={t('chat.composer.moveDown')} disabled={i === queue.length - 1} onClick={() => setQueue(key, moveItem(queue, item.id, 1))}>
                    <Icon d={icons.down} size={12} />
                  </button>
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      holdQueue(key, true);
                      setEditing(item);
                    }}
                  >
                    {t('chat.composer.edit')}
                  </button>
                  <button type="button" className="link-button" onClick={() => void steer(item)}>
                    {t('chat.composer.steer')}
                  </button>
                  <button type="button" className="mini-button" aria-label={t('chat.composer.removeFromQueue')} onClick={() => setQueue(key, queue.filter((x) => x.id !== item.id))}>
                    <Icon d={icons.close} size={12} />
                  </button>
                </li>
              );
            })}
          </ol>
        </section>
      ) : null}
      {historyPanel ? (
        <PromptHistory
          thisChat={promptsOf()}
          initialTab={historyPanel}
          onHighlight={putDraft}
          onPick={(stored) => {
            putDraft(stored);
            setHistoryPanel(null);
            box.current?.focus();
          }}
          onClose={() => {
            setHistoryPanel(null);
            box.current?.focus();
          }}
          confirm={setConfirm}
        />
      ) : null}
      <div className={`composer__box ${!controls.textBox ? 'composer__box--disabled' : ''}`}>
        {slash && slashEntries.length ? (
          <div className="slash-panel" role="listbox" id="slash-panel" aria-label={t('chat.composer.slashPanel')}>
            {slashEntries.map((e, i) => (
              <div
                key={`${e.kind}:${e.name}`}
                id={`slash-${i}`}
                role="option"
                aria-selected={i === slashActive}
                className={`slash-panel__row ${i === slashActive ? 'slash-panel__row--active' : ''}`}
                onMouseDown={(ev) => {
                  ev.preventDefault();
                  chooseSlash(e);
                }}
              >
                <span className="slash-panel__name">/{e.name}</span>
                <span className="slash-panel__title">{e.title}</span>
                {e.description ? <span className="slash-panel__desc">{e.description}</span> : null}
              </div>
            ))}
          </div>
        ) : null}
        {at ? (
          <div className="slash-panel at-panel" role="listbox" id="at-panel" aria-label={t('chat.composer.atPanel')}>
            {atHits.map((h, i) => (
              <div
                key={h.path}
                id={`at-${i}`}
                role="option"
                aria-selected={i === atActive}
                className={`slash-panel__row ${i === atActive ? 'slash-panel__row--active' : ''}`}
                onMouseDown={(ev) => {
                  ev.preventDefault();
                  chooseAt(h);
                }}
              >
                <span className="slash-panel__name">{h.name}</span>
                <span className="slash-panel__desc">{h.relativePath || h.path}</span>
              </div>
            ))}
            {!atHits.length ? <div className="slash-panel__empty">{atReason ?? t('chat.composer.atSearching')}</div> : null}
          </div>
        ) : null}
        {skills.length || attachments.length || goalMode ? (
          <div className="composer__chips">
            {goalMode ? (
              <span className="chip chip--goal">
                {t('chat.composer.goalActive')}
                <button type="button" className="chip__x" aria-label={t('chat.composer.cmd.goalClear')} onClick={() => setGoalMode(false)}>
                  <Icon d={icons.close} size={10} />
                </button>
              </span>
            ) : null}
            {skills.map((s) => (
              <span key={s} className="chip chip--skill">
                /{s}
                <button type="button" className="chip__x" aria-label={t('chat.composer.removeSkill', { name: s })} onClick={() => setSkills((x) => x.filter((y) => y !== s))}>
                  <Icon d={icons.close} size={10} />
                </button>
              </span>
            ))}
            {attachments.map((a) => (
              <span key={a.path} className={`chip chip--file ${a.isDir ? 'chip--dir' : ''}`} title={a.path}>
                <Icon d={a.isDir ? icons.folder : icons.attach} size={11} />
                <span className="chip__name">{a.name}</span>
                <button type="button" className="chip__x" aria-label={t('chat.composer.removeAttachment', { name: a.name })} onClick={() => setAttachments((x) => x.filter((y) => y.path !== a.path))}>
                  <Icon d={icons.close} size={10} />
                </button>
              </span>
            ))}
          </div>
        ) : null}
        {/* The box stands in a frame of its own size, so a keystroke lays out the frame alone and
            not the page around it (composer.css). */}
        <div className="composer__field">
          <div className="composer__frame">
            <textarea
              ref={box}
              className="composer__input"
              aria-label={t('chat.composer.label')}
              // Only while the box is blank: the browser otherwise restyles its hidden placeholder on
              // every keystroke.
              placeholder={textBlank ? placeholder : undefined}
              disabled={!controls.textBox}
              rows={Number(readPref<string>('pelmor.composerMinRows')) || 2}
              spellCheck={readPref<boolean>('pelmor.composerSpellcheck')}
              role="combobox"
              aria-expanded={!!(slash && slashEntries.length) || !!at}
              aria-controls={at ? 'at-panel' : 'slash-panel'}
              aria-autocomplete="list"
              aria-activedescendant={at && atHits.length ? `at-${atActive}` : slash && slashEntries.length ? `slash-${slashActive}` : undefined}
              onChange={(e) => onChange(e.target.value, e.target.selectionStart ?? e.target.value.length)}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
              onContextMenu={boxMenu.onContextMenu}
              onBlur={() => {
                setSlash(null);
                if (at) closeAt();
              }}
            />
          </div>
        </div>
        {boxMenu.menu}
        <div className="composer__bar">
          {phone ? (
            <button
              type="button"
              className="mini-button"
              aria-label={t('composer.add')}
              title={t('composer.add')}
              aria-haspopup="dialog"
              aria-expanded={tools}
              onClick={() => setTools((open) => !open)}
            >
              <Icon d={icons.plus} size={15} />
            </button>
          ) : (
            <>
              <button type="button" className="mini-button" aria-label={t('chat.composer.attach')} title={t('chat.composer.attach')} onClick={() => void attach(false)}>
                <Icon d={icons.attach} size={15} />
              </button>
              <button type="button" className="mini-button" aria-label={t('chat.composer.attachFolder')} title={t('chat.composer.attachFolder')} onClick={() => void attach(true)}>
                <Icon d={icons.folder} size={15} />
              </button>
            </>
          )}
          <SchemaButton />
          {phone ? null : (
            <>
              <ModeSelect mode={mode} onMode={setMode} />
              <Pickers state={pickers} />
            </>
          )}
          {pickers.confirmNode}
          <SchemaDialog toast={props.toast} />
          <span className="composer__spacer" />
          <DraftStats source={counted} />
          <ContextRing onCompact={compact} />
          {controls.queueButton ? (
            <button
              type="button"
              className="icon-circle"
              aria-label={t('chat.composer.queueButton')}
              title={t('chat.composer.queueButton')}
              onClick={() => {
                const dropped = addToQueue({ draft: joinDraft(skills, textNow.current), attachments, goalMode });
                if (dropped) props.toast(t('chat.composer.queueFull', { max: 20, n: dropped }), 3200);
                clear();
              }}
            >
              <Icon d={icons.queue} size={15} />
            </button>
          ) : null}
          {controls.stop ? (
            <button type="button" className="icon-circle icon-circle--stop" aria-label={t('chat.composer.stop')} title={t('chat.composer.stop')} onClick={() => void chat.stop()}>
              <Icon d={icons.stop} size={14} />
            </button>
          ) : null}
          {controls.send !== 'hidden' ? (
            <button
              type="button"
              className="icon-circle icon-circle--send"
              aria-label={controls.send === 'queue' ? t('chat.composer.queueButton') : t('chat.composer.send')}
              title={controls.send === 'queue' ? t('chat.composer.queueButton') : t('chat.composer.send')}
              disabled={empty}
              onClick={send}
            >
              <Icon d={icons.send} size={15} />
            </button>
          ) : null}
        </div>
      </div>
      {editing ? (
        <EditQueued
          item={editing}
          onClose={(value) => {
            holdQueue(key, false);
            setEditing(null);
            if (value === null) return;
            const items = queues.get().items[key] ?? [];
            if (!items.some((x) => x.id === editing.id)) return;
            if (!value.trim() && editing.attachments.length === 0) return props.toast(t('chat.composer.emptyMessage'), 2800);
            setQueue(
              key,
              items.map((x) => (x.id === editing.id ? { ...x, storedDisplay: value.trim() } : x)),
            );
          }}
        />
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
      {tools ? (
        <ToolsSheet
          pickers={pickers}
          mode={mode}
          onMode={(m) => {
            setMode(m);
            if (m === 'plan') setGoalMode(false);
          }}
          onAttach={() => void attach(false)}
          onCompact={() => props.onCommand('compact')}
          onClose={() => setTools(false)}
          toast={props.toast}
        />
      ) : null}
    </div>
  );
}

type Mode = 'agent' | 'plan' | 'ask';

// Memoised, like the other pickers of the bar: a controlled select sets its options again
// whenever it renders, and the composer renders on every keystroke.
const ModeSelect = memo(function ModeSelect({ mode, onMode }: { mode: Mode; onMode: (m: Mode) => void }) {
  const { t } = useTexts();
  return (
    <label className="composer__mode">
      <span className="visually-hidden">{t('chat.composer.mode')}</span>
      <select aria-label={t('chat.composer.mode')} value={mode} onChange={(e) => onMode(e.target.value as Mode)}>
        {(['agent', 'plan', 'ask'] as const).map((m) => (
          <option key={m} value={m} title={t(`chat.composer.mode.${m}.hint`)}>
            {t(`chat.composer.mode.${m}`)}
          </option>
        ))}
      </select>
    </label>
  );
});

function EditQueued({ item, onClose }: { item: QueueItem; onClose: (value: string | null) => void }) {
  const { t } = useTexts();
  const [value, setValue] = useState(item.storedDisplay);
  return (
    <Modal title={t('chat.composer.editQueued')} onClose={() => onClose(null)} testId="edit-queued">
      <textarea
        className="text-field text-field--area"
        aria-label={t('chat.composer.editQueued')}
        rows={6}
        spellCheck={false}
        value={value}
        autoFocus
        onFocus={(e) => e.currentTarget.select()}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            onClose(value);
          }
        }}
      />
      <div className="modal__actions">
        <button type="button" className="button" onClick={() => onClose(null)}>
          {t('common.cancel')}
        </button>
        <button type="button" className="button button--primary" onClick={() => onClose(value)}>
          {t('common.save')}
        </button>
      </div>
    </Modal>
  );
}

// The muted count of the draft, shown while it holds text and the preference is on.
function DraftStats({ source }: { source: Store<string> }) {
  const { t } = useTexts();
  const text = useStore(source);
  const [on, setOn] = useState(() => readPref<boolean>('pelmor.composerDraftStats'));
  useEffect(() => {
    const reread = () => setOn(readPref<boolean>('pelmor.composerDraftStats'));
    window.addEventListener(prefChangeEvent, reread);
    window.addEventListener('storage', reread);
    return () => {
      window.removeEventListener(prefChangeEvent, reread);
      window.removeEventListener('storage', reread);
    };
  }, []);
  if (!on || !text.trim()) return null;
  const chars = [...text].length;
  const words = wordCount(text);
  return (
    <span className="composer__stats" data-testid="draft-stats">
      {t('chat.composer.draftStats', { chars, words })}
    </span>
  );
}
