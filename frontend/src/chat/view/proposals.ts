// Automation proposals in replies: an agent helping to set up a scheduled task ends its reply
// with a fenced "dovu-automation" (or "json") block holding the task. This reads the last such
// block of a reply into the record that automation_create takes.
import { computeNextRunAt, type AutomationInput } from '../../client/fallbacks';
import { proposalFence, type TranscriptMessage } from '../transcript';

type Frequency = 'daily' | 'weekdays' | 'weekly' | 'once';

export interface Proposal {
  // The block's body as written, which names the proposal within its chat.
  block: string;
  input: AutomationInput;
}

const frequencies: readonly Frequency[] = ['daily', 'weekdays', 'weekly', 'once'];

// Words of a frequency written out, tried in this order: "every weekday" is not daily, and
// "每天一次" (once a day) is.
const frequencyWords: readonly [Frequency, RegExp][] = [
  ['weekdays', /工作日|weekday|workday|business day/i],
  ['weekly', /每周|每星期|每礼拜|weekly|(every|each|a|per) week/i],
  ['daily', /每天|每日|daily|everyday|(every|each|a|per) day/i],
  ['once', /一次|单次|once|one[- ]?(time|off)/i],
];

const notifyValues = ['all', 'failures', 'none'];
const clock = /^(\d{1,2}):(\d{2})$/;
const isoInstant = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/i;

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

function frequencyOf(v: unknown): Frequency {
  const said = text(v).toLowerCase();
  if ((frequencies as readonly string[]).includes(said)) return said as Frequency;
  return frequencyWords.find(([, words]) => words.test(said))?.[0] ?? 'daily';
}

function timeOf(v: unknown): string {
  const m = clock.exec(text(v));
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return '09:00';
  return `${m[1].padStart(2, '0')}:${m[2]}`;
}

function normalise(raw: Record<string, unknown>, now: Date): AutomationInput {
  const enabled = raw.enabled !== false;
  const frequency = frequencyOf(raw.frequency);
  const time = timeOf(raw.time);
  const weekdays = Array.isArray(raw.weekdays) ? raw.weekdays.filter((d): d is number => Number.isInteger(d) && d >= 0 && d <= 6) : [];
  const given = text(raw.nextRunAt);
  const nextRunAt = isoInstant.test(given) && !Number.isNaN(Date.parse(given)) ? given : computeNextRunAt({ enabled, frequency, time, weekdays }, now);
  return {
    title: text(raw.title),
    prompt: text(raw.prompt),
    enabled,
    projectId: text(raw.projectId) || null,
    modelId: text(raw.modelId) || null,
    effort: text(raw.effort) || null,
    frequency,
    time,
    weekdays,
    notify: notifyValues.includes(text(raw.notify)) ? text(raw.notify) : 'all',
    nextRunAt,
  };
}

function readBlock(block: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(block);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    return text(v.title) && text(v.prompt) ? v : null;
  } catch {
    return null;
  }
}

// The last block of the text that reads as a task with a title and a prompt, or none.
export function findProposal(reply: string, now: Date = new Date()): Proposal | null {
  let found: { block: string; raw: Record<string, unknown> } | null = null;
  for (const m of reply.matchAll(proposalFence)) {
    const block = m[1].trim();
    const raw = readBlock(block);
    if (raw) found = { block, raw };
  }
  return found && { block: found.block, input: normalise(found.raw, now) };
}

// FNV-1a over the text: a short, stable name for a block.
function hash(s: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193);
  return (h >>> 0).toString(36);
}

// A proposal is created once per chat and block.
export function proposalKey(sessionId: string, block: string): string {
  return `${sessionId}:${hash(block)}`;
}

// The reply a proposal is read from: the last finished reply that is not an error.
export function lastFinishedReply(list: readonly TranscriptMessage[]): TranscriptMessage | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.role === 'assistant' && !m.streaming && !m.isError && !m.marker) return m;
  }
  return null;
}
