// How the viewed session is doing, as figures: the connection label, the context record fed
// by usage events and compactions, the estimate from the visible chat when the agent
// reports nothing, and the short number form the ring and the menu show.

export type Tone = 'ok' | 'warn' | 'err' | 'muted';

export function connectionLabel(state: string, connecting: boolean): { key: string; tone: Tone } {
  if (connecting || state === 'connecting') return { key: 'chat.conn.connecting', tone: 'warn' };
  switch (state) {
    case 'ready':
      return { key: 'chat.conn.ready', tone: 'ok' };
    case 'streaming':
      return { key: 'chat.conn.working', tone: 'ok' };
    case 'awaiting_permission':
      return { key: 'chat.conn.needsPermission', tone: 'warn' };
    case 'disconnected':
      return { key: 'chat.conn.disconnected', tone: 'err' };
    default:
      return { key: 'chat.conn.idle', tone: 'muted' };
  }
}

export interface Usage {
  inputTokens?: number;
  outputTokens?: number;
  totalTokens?: number;
  systemTokens?: number;
  toolsTokens?: number;
  historyTokens?: number;
  cachedReadTokens?: number;
  cacheCreationTokens?: number;
  reasoningTokens?: number;
  costUsdTicks?: number;
  contextWindow?: number;
  percentage?: number;
  source?: string;
}

export interface LastCompact {
  trigger: string;
  tokensBefore?: number;
  tokensAfter?: number;
  summaryPreview?: string;
  note?: string;
  messageId?: string;
}

export interface ContextRecord {
  knownTokens: number | null;
  lastCompactMessageId: string | null;
  lastCompact: LastCompact | null;
  knownUsage: Usage | null;
  agentContextWindow: number | null;
  agentPercentage: number | null;
}

export const emptyContext: ContextRecord = {
  knownTokens: null,
  lastCompactMessageId: null,
  lastCompact: null,
  knownUsage: null,
  agentContextWindow: null,
  agentPercentage: null,
};

const tokenFields = [
  'inputTokens', 'outputTokens', 'totalTokens', 'systemTokens', 'toolsTokens', 'historyTokens', 'cachedReadTokens',
  'cacheCreationTokens', 'reasoningTokens', 'costUsdTicks', 'contextWindow', 'percentage',
] as const;

const count = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v) : undefined);

export function readUsage(raw: unknown): Usage {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const u: Usage = { source: typeof r.source === 'string' ? r.source : '' };
  for (const f of tokenFields) {
    const n = f === 'percentage' ? (typeof r[f] === 'number' && (r[f] as number) >= 0 ? (r[f] as number) : undefined) : count(r[f]);
    if (n !== undefined) u[f] = n;
  }
  return u;
}

const contextSources = new Set(['context_size', 'stream_meta', 'compact', 'contextusage', 'context_usage', 'tokens_used', 'auto_compact_started']);
const turnSources = new Set(['turn_completed', 'response_completed', 'turn_usage', 'turnusage']);

export function usageTotal(u: Usage): number | null {
  if (u.totalTokens !== undefined) return u.totalTokens;
  if (u.inputTokens !== undefined || u.outputTokens !== undefined) return (u.inputTokens ?? 0) + (u.outputTokens ?? 0);
  return null;
}

// Numbers that add up a whole turn are not a context size.
export function isTurnTotal(u: Usage): boolean {
  const s = (u.source ?? '').toLowerCase();
  if (turnSources.has(s) || s.includes('turn_completed')) return true;
  const cached = u.cachedReadTokens ?? 0;
  const input = u.inputTokens ?? 0;
  const total = usageTotal(u) ?? 0;
  return cached > 50_000 && input > 0 && cached >= 0.4 * input && total > 200_000;
}

export function looksLikeContext(u: Usage): boolean {
  if (isTurnTotal(u)) return false;
  if (contextSources.has((u.source ?? '').toLowerCase())) return true;
  const io = u.inputTokens !== undefined || u.outputTokens !== undefined;
  if (!io) return true;
  if (u.systemTokens !== undefined || u.toolsTokens !== undefined || u.historyTokens !== undefined) return true;
  return u.cachedReadTokens === undefined;
}

export function applyUsage(prev: ContextRecord, u: Usage): ContextRecord {
  const total = usageTotal(u);
  if (total === null && tokenFields.every((f) => u[f] === undefined)) return prev;
  const known = total !== null && looksLikeContext(u);
  if (
    known &&
    contextSources.has((u.source ?? '').toLowerCase()) &&
    prev.knownTokens === total &&
    prev.knownUsage?.source === u.source &&
    u.contextWindow === undefined &&
    u.percentage === undefined
  )
    return prev;
  return {
    ...prev,
    knownTokens: known ? total : prev.knownTokens,
    lastCompactMessageId: known ? null : prev.lastCompactMessageId,
    knownUsage: u,
    agentContextWindow: u.contextWindow ?? prev.agentContextWindow,
    agentPercentage: known ? (u.percentage ?? null) : prev.agentPercentage,
  };
}

export function applyCompaction(prev: ContextRecord, c: LastCompact): ContextRecord {
  const after = c.tokensAfter ?? null;
  return {
    ...prev,
    knownTokens: after,
    lastCompactMessageId: c.messageId ?? null,
    lastCompact: c,
    knownUsage: after !== null ? { totalTokens: after, source: 'compact' } : prev.knownUsage,
    agentPercentage: null,
  };
}

// ---- Estimates ----

const cjk = (cp: number) =>
  (cp >= 13312 && cp <= 19903) || (cp >= 19968 && cp <= 40959) || (cp >= 63744 && cp <= 64255) || (cp >= 131072 && cp <= 173791);

// Below the first CJK block there are no wide characters and no surrogates: every character
// counts a quarter, and the engine's own scan finds the first one that does not.
const beyondNarrow = /[\u3400-\uffff]/;

export function estimateTokens(text: string): number {
  if (!beyondNarrow.test(text)) return text.length > 0 ? Math.ceil(text.length / 4 - 1e-9) : 0;
  let n = 0;
  // Code point by code point (a surrogate pair is one character), without the string
  // iterator: a long chat's estimate reads megabytes of text.
  for (let i = 0; i < text.length; i++) {
    let cp = text.charCodeAt(i);
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        cp = (cp - 0xd800) * 0x400 + (low - 0xdc00) + 0x10000;
        i++;
      }
    }
    n += cjk(cp) ? 1 / 1.5 : 1 / 4;
  }
  return n > 0 ? Math.ceil(n - 1e-9) : 0;
}

export interface EstimateMessage {
  id: string;
  role: string;
  content: string;
  thought?: string;
  marker?: string;
}

const skipped = (m: EstimateMessage) => m.marker === 'turn_end' || m.marker === 'turn_cancelled' || m.marker === 'context_compact';

// The estimate of one message, kept with the message: transcript messages are never changed
// in place (a change makes a new record), so a long chat's estimate only reads its new ones.
const estimates = new WeakMap<EstimateMessage, { content: string; thought: string | undefined; tokens: number }>();

function messageEstimate(m: EstimateMessage): number {
  const known = estimates.get(m);
  if (known && known.content === m.content && known.thought === m.thought) return known.tokens;
  const tokens = estimateTokens(m.content) + (m.thought ? estimateTokens(m.thought) : 0);
  estimates.set(m, { content: m.content, thought: m.thought, tokens });
  return tokens;
}

// Works out the estimates of messages ahead of the figure that adds them up.
export function prepareEstimates(messages: readonly EstimateMessage[]): void {
  for (const m of messages) if (!skipped(m)) messageEstimate(m);
}

export function estimateTranscript(messages: readonly EstimateMessage[], afterId: string | null = null): number {
  let start = 0;
  if (afterId !== null) {
    const i = messages.findIndex((m) => m.id === afterId);
    start = i < 0 ? messages.length : i + 1;
  }
  let n = 0;
  for (let i = start; i < messages.length; i++) if (!skipped(messages[i])) n += messageEstimate(messages[i]);
  return n;
}

export interface Breakdown {
  user: number;
  assistant: number;
  thinking: number;
  system: number;
  tools: number;
  estimated: boolean;
}

export function roleBreakdown(messages: readonly EstimateMessage[], usage: Usage | null): Breakdown {
  const b = { user: 0, assistant: 0, thinking: 0, system: 0, tools: 0 };
  for (const m of messages) {
    if (skipped(m)) continue;
    const c = Math.ceil(m.content.length / 4);
    if (m.role === 'user') b.user += c;
    else if (m.role === 'assistant') b.assistant += c;
    else b.tools += c;
    if (m.thought) b.thinking += Math.ceil(m.thought.length / 4);
  }
  return {
    ...b,
    system: usage?.systemTokens ?? b.system,
    tools: usage?.toolsTokens ?? b.tools,
    estimated: usage?.systemTokens === undefined && usage?.toolsTokens === undefined && usage?.historyTokens === undefined,
  };
}

export type FigureSource = 'reported' | 'estimated' | 'unknown';

export interface ContextFigure {
  tokens: number | null;
  source: FigureSource;
  percent: number | null;
  window: number | null;
}

export function contextFigure(rec: ContextRecord, messages: readonly EstimateMessage[], modelWindow: number | null): ContextFigure {
  let tokens: number | null = null;
  let source: FigureSource = 'unknown';
  if (rec.knownTokens !== null) {
    const extra = rec.lastCompactMessageId !== null ? estimateTranscript(messages, rec.lastCompactMessageId) : 0;
    tokens = rec.knownTokens + extra;
    source = extra > 0 ? 'estimated' : 'reported';
  } else if (rec.knownUsage && usageTotal(rec.knownUsage) !== null && looksLikeContext(rec.knownUsage) && rec.lastCompactMessageId === null) {
    tokens = usageTotal(rec.knownUsage);
    source = 'reported';
  } else if (rec.lastCompact) {
    tokens = null;
  } else {
    const est = estimateTranscript(messages);
    if (est > 0) {
      tokens = est;
      source = 'estimated';
    }
  }
  const window = rec.agentContextWindow ?? modelWindow;
  let percent: number | null = null;
  if (tokens !== null) {
    if (source === 'reported' && rec.agentPercentage !== null) percent = Math.min(100, rec.agentPercentage);
    else if (window) {
      const raw = Math.min(100, (tokens / window) * 100);
      percent = source === 'reported' ? Math.round(raw) : Math.max(0.01, Math.round(raw * 100) / 100);
    }
  }
  return { tokens, source, percent, window };
}

export function cacheHitRate(u: Usage | null): number | null {
  if (!u || !u.inputTokens || u.cachedReadTokens === undefined) return null;
  return Math.round((u.cachedReadTokens / u.inputTokens) * 100);
}

// A token count in the units of the page's language: Chinese reads 亿 from 100 million, 万 from
// 10,000, 千 and 百 (Traditional 億 and 萬); every other language k, M and B, a decimal only
// below 100 of the unit ("~780", "~1.5k", "~196k").
export function shortNumber(n: number, language: string): string {
  const chinese = language.startsWith('zh');
  const traditional = language === 'zh-TW';
  const units: [number, string][] = chinese
    ? [
        [100_000_000, traditional ? '億' : '亿'],
        [10_000, traditional ? '萬' : '万'],
        [1_000, '千'],
        [100, '百'],
      ]
    : [
        [1_000_000_000, 'B'],
        [1_000_000, 'M'],
        [1_000, 'k'],
      ];
  for (const [size, unit] of units)
    if (n >= size) {
      const q = n / size;
      const v = chinese || q < 99.95 ? (Math.round(q * 10) / 10).toFixed(1).replace(/\.0$/, '') : String(Math.round(q));
      return `${v}${unit}`;
    }
  return String(Math.round(n));
}

export function figureLabel(f: ContextFigure, language: string): string {
  if (f.tokens === null) return '—';
  return `${f.source === 'estimated' ? '~' : ''}${shortNumber(f.tokens, language)}`;
}

// ---- Stall banner ----

export type StallPhase = 'pre_first_token' | 'working_tools' | 'post_output' | 'maybe_done';

export function stallPhase(s: { tier?: string; sawModelOutput?: boolean; sawToolActivity?: boolean; liveTool?: boolean }): StallPhase {
  const t = s.tier ?? '';
  if (t === 'pre_first_token' || t === 'working_tools' || t === 'maybe_done') return t;
  if (t === 'post_output' || t === 'post_first_token') return 'post_output';
  if (s.sawModelOutput && !s.liveTool) return 'maybe_done';
  if (s.sawModelOutput) return 'post_output';
  if (s.sawToolActivity) return 'working_tools';
  return 'pre_first_token';
}

// ---- The goal chip ----

export interface GoalEventLike {
  sessionId: string;
  currentSubagentRole: string | null;
  currentDeliverableTitle: string | null;
  completedDeliverables: number | null;
  totalDeliverables: number | null;
  lastClassifierVerdict?: string | null;
}

export type GoalChip = { kind: 'phase'; phase: string; detail: string; progress: string | null } | { kind: 'waiting' } | null;

const goalPhases = ['planner', 'strategist', 'classifier', 'verifier', 'summarizer', 'worker', 'status'];

// With an event of the viewed chat (the newest comes first in the list) the chip names its
// phase; with goal mode armed and none yet it waits; otherwise there is no chip.
export function goalChip(events: readonly GoalEventLike[], sessionId: string | null, goalMode: boolean, panelOn: boolean): GoalChip {
  if (!panelOn && !goalMode) return null;
  const e = sessionId ? events.find((x) => x.sessionId === sessionId) : undefined;
  if (e) {
    const role = (e.currentSubagentRole ?? '').trim().toLowerCase();
    const phase = goalPhases.includes(role) ? role : 'goal';
    const raw = (e.currentDeliverableTitle ?? e.lastClassifierVerdict ?? '').replace(/\s+/g, ' ').trim();
    const detail = raw.length > 48 ? `${raw.slice(0, 48)}…` : raw;
    const done = e.completedDeliverables;
    const total = e.totalDeliverables;
    const progress = typeof total === 'number' && total > 0 ? `${Math.max(0, done ?? 0)}/${total}` : null;
    return { kind: 'phase', phase, detail, progress };
  }
  return goalMode && panelOn ? { kind: 'waiting' } : null;
}
