// What the composer sends and when: the draft's token model, the text the agent receives,
// the send key, the decision a press of send leads to, the per-session queue and the
// saved drafts. Pure functions; the component holds the state.

export interface Attachment {
  path: string;
  name: string;
  isDir: boolean;
}

export type DraftToken = { type: 'text'; text: string } | { type: 'skill'; name: string };

const skillName = /^[A-Za-z0-9_.:-]+$/;
const chipPattern = /\[\[skill:([A-Za-z0-9_.:-]+)\]\]/g;

export const reservedCommands = new Set([
  'goal', 'plan', 'compact', 'status', 'mcp', 'doctor', 'new', 'newchat', 'automations', 'settings', 'yolo', 'always-approve',
  'loop', 'model', 'effort', 'help', 'clear', 'resume', 'export', 'copy', 'find', 'history', 'feedback', 'live-voice', 'livevoice',
]);

// The stored text form: a chip is written "[[skill:name]]" between the text runs.
export function parseDraft(stored: string): DraftToken[] {
  const out: DraftToken[] = [];
  let at = 0;
  for (const m of stored.matchAll(chipPattern)) {
    if (m.index! > at) out.push({ type: 'text', text: stored.slice(at, m.index) });
    out.push({ type: 'skill', name: m[1] });
    at = m.index! + m[0].length;
  }
  if (at < stored.length) out.push({ type: 'text', text: stored.slice(at) });
  return out;
}

export function draftText(tokens: DraftToken[]): string {
  return tokens.map((t) => (t.type === 'skill' ? `[[skill:${t.name}]]` : t.text)).join('');
}

export function draftIsEmpty(stored: string): boolean {
  return !parseDraft(stored).some((t) => t.type === 'skill' || t.text.trim() !== '');
}

export function isSkillName(name: string): boolean {
  return skillName.test(name);
}

export interface ComposeInput {
  draft: string;
  attachments: Attachment[];
  goalMode: boolean;
  jsonSchema?: string | null;
  automation?: boolean;
}

export const automationInstructions = [
  '[INTERNAL — automation setup mode. Never quote this block or mention JSON/schema/fields to the user.]',
  'You help the user create a scheduled task for this app shell (not only Pelmor CLI scheduler).',
  'Ask briefly only if schedule is ambiguous: what to run, how often (daily / weekdays / weekly / once), local time.',
  'When you have enough, confirm in natural language (title, when, what will run).',
  'Then end with EXACTLY one fenced block (nothing after it):',
  '```dovu-automation',
  '{"title":"short title","prompt":"standalone instructions each run","frequency":"daily|weekly|weekdays|once","time":"HH:MM","weekdays":[],"enabled":true,"nextRunAt":null}',
  '```',
  'Rules:',
  '- weekdays: 0=Sun … 6=Sat only when frequency is weekly; else [].',
  '- prompt: actionable standalone instructions (not a chat reply).',
  '- For relative delays (e.g. in 3 minutes / 一小时后): set frequency to once, time to local HH:MM of that moment, AND nextRunAt to ISO-8601 UTC of that instant.',
  '- For wall-clock recurring (daily 09:00): nextRunAt may be null (shell computes).',
  '- Do not explain field names. Do not put the fence mid-sentence.',
].join('\n');

const schedulingWords = /定时|周期|每隔|每天|每日|每周|工作日|安排任务|已安排|分钟后|小时后|明天|每晚|(早上|下午|晚上)\s*\d|every day|\bdaily\b|\bweekly\b|\bschedule|remind me|\bin\s+\d+\s*(min|minute|hour)|every morning|\d+\s*(分钟|小时)后|过\s*\d+\s*(分钟|小时)/i;

export function looksLikeScheduling(text: string): boolean {
  return schedulingWords.test(text);
}

// A schema is used only when it is one JSON object of at most 262,144 characters.
export function validSchema(schema: string | null | undefined): string | null {
  if (!schema || schema.trim() === '' || schema.length > 262_144) return null;
  try {
    const v = JSON.parse(schema);
    return v && typeof v === 'object' && !Array.isArray(v) ? schema : null;
  } catch {
    return null;
  }
}

// The text that goes to the agent, built in a fixed order: skills and text, goal prefix,
// attachment lines, the structured-output block, then the automation wrapper.
export function composeText(input: ComposeInput): string {
  const tokens = parseDraft(input.draft);
  const skills = tokens.filter((t): t is { type: 'skill'; name: string } => t.type === 'skill').map((t) => `/${t.name}`);
  const body = tokens
    .filter((t): t is { type: 'text'; text: string } => t.type === 'text')
    .map((t) => t.text)
    .join('')
    .trim();
  let text = skills.length && body ? `${skills.join(' ')}\n${body}` : skills.length ? skills.join(' ') : body;
  if (input.goalMode) text = text ? `/goal\n${text}` : '/goal';
  if (input.attachments.length) {
    const lines = input.attachments.map((a) => `@${a.path}`).join('\n');
    text = text ? `${text}\n\n${lines}` : lines;
  }
  const schema = validSchema(input.jsonSchema);
  if (schema)
    text = [
      '[Structured output — experimental]',
      'Your final answer MUST be valid JSON that conforms to this JSON Schema.',
      'Do not wrap the JSON in markdown fences unless the user asks.',
      'JSON Schema:',
      schema,
      '---',
      text,
    ].join('\n');
  if (input.automation) text = `${automationInstructions}\n\nUser request:\n${text}`;
  return text;
}

// The seed for the automatic title: the text without the goal prefix on one line, or the
// attachment names.
export function titleSeed(input: ComposeInput): string {
  const line = composeText({ ...input, goalMode: false, attachments: [], jsonSchema: null, automation: false })
    .replace(/\s+/g, ' ')
    .trim();
  return line || input.attachments.map((a) => a.name).join(', ');
}

// ---- Keys ----

export type SendKeyPref = 'enter' | 'mod-enter';
export type KeyVerdict = 'send' | 'newline' | 'none';

export interface KeyLike {
  key: string;
  shiftKey?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

// Enter (or Ctrl/Cmd+Enter with the alternative preference) sends; Shift+Enter is a new
// line; nothing typed while an input method is composing counts.
export function sendKeyVerdict(e: KeyLike, pref: SendKeyPref): KeyVerdict {
  if (e.isComposing || e.keyCode === 229) return 'none';
  if (e.key !== 'Enter') return 'none';
  const mod = !!(e.ctrlKey || e.metaKey);
  if (pref === 'mod-enter') return mod && !e.shiftKey && !e.altKey ? 'send' : 'newline';
  if (e.shiftKey || e.altKey || mod) return 'newline';
  return 'send';
}

// ---- What a press of send does ----

export type ViewState = 'idle' | 'connecting' | 'ready' | 'streaming' | 'awaiting_permission' | 'disconnected';
export type SendVerdict = 'nothing' | 'resolvePermission' | 'queue' | 'send';

export function sendVerdict(state: ViewState, empty: boolean, forceIdle = false): SendVerdict {
  if (empty) return 'nothing';
  if (forceIdle) return 'send';
  if (state === 'awaiting_permission') return 'resolvePermission';
  if (state === 'connecting' || state === 'streaming') return 'queue';
  return 'send';
}

export interface ControlStates {
  textBox: boolean;
  send: 'send' | 'queue' | 'hidden';
  queueButton: boolean;
  stop: boolean;
}

export function controlStates(state: ViewState, empty: boolean, forceIdle: boolean): ControlStates {
  if (forceIdle) return { textBox: true, send: 'send', queueButton: false, stop: false };
  switch (state) {
    case 'streaming':
      return { textBox: true, send: 'hidden', queueButton: !empty, stop: true };
    case 'awaiting_permission':
      return { textBox: false, send: 'hidden', queueButton: false, stop: true };
    case 'connecting':
      return { textBox: true, send: 'queue', queueButton: false, stop: false };
    default:
      return { textBox: true, send: 'send', queueButton: false, stop: false };
  }
}

// ---- Queue ----

export interface QueueItem {
  id: string;
  storedDisplay: string;
  attachments: Attachment[];
  goalMode: boolean;
  createdAt: string;
}

export const queueMax = 20;

export function enqueue(queue: QueueItem[], item: QueueItem, max = queueMax): { queue: QueueItem[]; dropped: number } {
  const next = [...queue, item];
  const dropped = Math.max(0, next.length - max);
  return { queue: dropped ? next.slice(dropped) : next, dropped };
}

export function moveItem(queue: QueueItem[], id: string, by: -1 | 1): QueueItem[] {
  const i = queue.findIndex((q) => q.id === id);
  const j = i + by;
  if (i < 0 || j < 0 || j >= queue.length) return queue;
  const next = [...queue];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

export function queuePreview(item: QueueItem): string {
  const text = item.storedDisplay.replace(/\[\[skill:([^\]]+)\]\]/g, '/$1').replace(/\s+/g, ' ').trim();
  if (text) return text.length > 72 ? `${text.slice(0, 72)}…` : text;
  if (item.attachments.length === 1) return item.attachments[0].name;
  if (item.attachments.length > 1) return `{n} files`;
  return '(attachment)';
}

// ---- Saved drafts ----

export interface SavedDraft {
  text: string;
  attachments: Attachment[];
  goalMode: boolean;
  updatedAt: number;
}

export function putDraft(table: Record<string, SavedDraft>, key: string, draft: SavedDraft, max: number): Record<string, SavedDraft> {
  const next = { ...table };
  if (draftIsEmpty(draft.text) && draft.attachments.length === 0 && !draft.goalMode) delete next[key];
  else next[key] = draft;
  const keys = Object.keys(next);
  if (keys.length > max) {
    keys
      .sort((a, b) => next[a].updatedAt - next[b].updatedAt)
      .slice(0, keys.length - max)
      .forEach((k) => delete next[k]);
  }
  return next;
}

// ---- Prompt history ----

export interface RecentPrompt {
  text: string;
  sessionId: string | null;
  at: string;
}

export function pushRecent(list: RecentPrompt[], entry: RecentPrompt): RecentPrompt[] {
  const e = { ...entry, text: entry.text.slice(0, 8000) };
  const rest = list.length && list[0].text === e.text ? list.slice(1) : list;
  return [e, ...rest].slice(0, 50);
}

// A title that the first send replaces with an automatic one.
const placeholderTitles = ['new chat', 'new conversation', '新会话', '新对话', '新對話', '新建会话', 'untitled', '未命名', '新聊天'];
export function isPlaceholderTitle(title: string | null | undefined, own: string[] = []): boolean {
  const t = (title ?? '').trim().toLowerCase();
  return t === '' || placeholderTitles.includes(t) || own.some((o) => o.trim().toLowerCase() === t);
}

// The host says the agent went away between connect and send; one forced reconnect helps.
export function agentGone(error: string): boolean {
  return error.includes('CONNECT_FAILED') && (error.includes('no live agent process') || error.includes('lost focus before send'));
}

// The "/" and "@" pickers open on a word that starts the draft or follows white space.
const space = /\s/;

// The word that ends at the caret, when it begins with the sign: read back from the caret to
// the white space before it, so a long draft costs no more per keystroke than a short one.
export function triggerAt(text: string, caret: number, sign: '/' | '@'): { start: number; query: string } | null {
  const end = Math.max(0, Math.min(caret, text.length));
  let start = end;
  while (start > 0 && !space.test(text[start - 1])) start--;
  if (start === end) return null;
  const first = text[start];
  if (sign === '/' ? first !== '/' && first !== '／' : first !== '@') return null;
  return { start, query: text.slice(start + 1, end) };
}
