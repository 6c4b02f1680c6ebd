// Structured output: the schema check of the dialog, and the reading of one reply as JSON
// while it streams (complete, partial or invalid), checked against the schema's top-level
// `type` and `required`. The reply is only read here: nothing it holds is ever acted upon.

export const schemaLimit = 262_144;

export type SchemaCheck = { ok: true; text: string; value: Record<string, unknown> } | { ok: false; kind: 'empty' | 'too_large' | 'invalid_json' | 'not_object' };

export function checkSchema(input: string | null | undefined): SchemaCheck {
  const t = (input ?? '').trim();
  if (t === '') return { ok: false, kind: 'empty' };
  if (t.length > schemaLimit) return { ok: false, kind: 'too_large' };
  let v: unknown;
  try {
    v = JSON.parse(t);
  } catch {
    return { ok: false, kind: 'invalid_json' };
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return { ok: false, kind: 'not_object' };
  const text = JSON.stringify(v, null, 2);
  if (text.length > schemaLimit) return { ok: false, kind: 'too_large' };
  return { ok: true, text, value: v as Record<string, unknown> };
}

export interface ReplyFrame {
  kind: 'empty' | 'complete' | 'partial' | 'invalid';
  raw: string | null;
  pretty?: string;
  value?: unknown;
  depth: number;
  keys: string[];
  streaming: boolean;
}

const structured = (v: unknown) => v !== null && typeof v === 'object';

function tryParse(s: string): { ok: true; value: unknown } | { ok: false } {
  try {
    const value = JSON.parse(s);
    return structured(value) ? { ok: true, value } : { ok: false };
  } catch {
    return { ok: false };
  }
}

// The text from an opening bracket to its matching close, counting only that bracket kind
// outside strings; null when it never closes.
function balancedPrefix(text: string): string | null {
  const open = text[0];
  const close = open === '{' ? '}' : ']';
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === open) depth++;
    else if (c === close && --depth === 0) return text.slice(0, i + 1);
  }
  return null;
}

function openDepth(text: string): number {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth = Math.max(0, depth - 1);
  }
  return depth;
}

// Keys written so far at the top level of an object: quoted strings at depth 1 followed by ":".
export function keysSeen(raw: string): string[] {
  const t = raw.trim();
  if (!t.startsWith('{')) return [];
  const keys: string[] = [];
  let depth = 0;
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (c === '"') {
      let j = i + 1;
      while (j < t.length && t[j] !== '"') j += t[j] === '\\' ? 2 : 1;
      if (j >= t.length) break;
      const str = t.slice(i + 1, j);
      let k = j + 1;
      while (k < t.length && /\s/.test(t[k])) k++;
      if (depth === 1 && t[k] === ':') {
        let key = str;
        try {
          key = JSON.parse(`"${str}"`);
        } catch {
          /* keep the raw text */
        }
        if (!keys.includes(key)) keys.push(key);
      }
      i = j;
    } else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth = Math.max(0, depth - 1);
  }
  return keys;
}

export function parseReply(text: string, streaming: boolean): ReplyFrame {
  const t = text.trim();
  if (t === '') return { kind: 'empty', raw: null, depth: 0, keys: [], streaming };
  const candidates: string[] = [t];
  const fence = /```(?:json|JSON)?[ \t]*\n([\s\S]*?)```/.exec(t) ?? /```(?:json|JSON)?[ \t]*([\s\S]*?)```/.exec(t);
  if (fence) candidates.push(fence[1].trim());
  const root = t.search(/[{[]/);
  if (root >= 0) {
    const from = t.slice(root);
    candidates.push(from);
    const prefix = balancedPrefix(from);
    if (prefix) candidates.push(prefix);
  }
  for (const c of candidates) {
    const p = tryParse(c);
    if (p.ok) return { kind: 'complete', raw: c, value: p.value, pretty: JSON.stringify(p.value, null, 2), depth: 0, keys: [], streaming };
  }
  const raw = root >= 0 ? t.slice(root) : null;
  return { kind: streaming ? 'partial' : 'invalid', raw, depth: raw ? openDepth(raw) : 0, keys: raw ? keysSeen(raw) : [], streaming };
}

function matchesType(v: unknown, type: string): boolean {
  switch (type) {
    case 'object':
      return v !== null && typeof v === 'object' && !Array.isArray(v);
    case 'array':
      return Array.isArray(v);
    case 'string':
      return typeof v === 'string';
    case 'number':
      return typeof v === 'number' && Number.isFinite(v);
    case 'integer':
      return typeof v === 'number' && Number.isInteger(v);
    case 'boolean':
      return typeof v === 'boolean';
    case 'null':
      return v === null;
    default:
      return true;
  }
}

export function checkValue(value: unknown, schema: unknown): { matches: boolean; missing: string[] } {
  if (!schema || typeof schema !== 'object' || Array.isArray(schema)) return { matches: true, missing: [] };
  const s = schema as Record<string, unknown>;
  let issues = 0;
  if (typeof s.type === 'string') {
    if (!matchesType(value, s.type)) issues++;
  } else if (Array.isArray(s.type)) {
    const names = s.type.filter((x): x is string => typeof x === 'string');
    if (names.length && !names.some((n) => matchesType(value, n))) issues++;
  }
  const required = Array.isArray(s.required) ? s.required.filter((x): x is string => typeof x === 'string' && x !== '') : [];
  const missing: string[] = [];
  if (required.length) {
    if (!matchesType(value, 'object')) {
      issues++;
      missing.push(...required);
    } else for (const f of required) if (!Object.prototype.hasOwnProperty.call(value, f)) missing.push(f);
  }
  return { matches: issues === 0 && missing.length === 0, missing };
}

export type Phase = 'empty' | 'partial' | 'valid' | 'schema_mismatch' | 'invalid_json';

export function phaseOf(frame: ReplyFrame, schemaText: string | null): { phase: Phase; missing: string[] } {
  if (frame.kind === 'empty') return { phase: 'empty', missing: [] };
  if (frame.kind === 'complete') {
    const schema = checkSchema(schemaText);
    if (!schema.ok) return { phase: 'valid', missing: [] };
    const r = checkValue(frame.value, schema.value);
    return r.matches ? { phase: 'valid', missing: [] } : { phase: 'schema_mismatch', missing: r.missing };
  }
  if (frame.kind === 'partial') return { phase: 'partial', missing: [] };
  return { phase: 'invalid_json', missing: [] };
}

export interface PhaseEntry {
  phase: Phase;
  length: number;
  missing?: string[];
  keys?: string[];
  at: number;
}

export function pushPhase(history: readonly PhaseEntry[], entry: PhaseEntry): PhaseEntry[] {
  const last = history[history.length - 1];
  const same = (a?: string[], b?: string[]) => (a ?? []).join('\u0000') === (b ?? []).join('\u0000');
  if (last && last.phase === entry.phase && same(last.missing, entry.missing)) return [...history.slice(0, -1), { ...last, length: entry.length, keys: entry.keys, at: entry.at }];
  return [...history, entry].slice(-32);
}

export function usageDetail(u: { input?: number | null; output?: number | null; total?: number | null } | null | undefined): { kind: 'inout'; input: number; output: number } | { kind: 'total'; total: number } | null {
  if (!u) return null;
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null);
  const input = count(u.input);
  const output = count(u.output);
  const total = count(u.total) ?? (input !== null && output !== null ? input + output : null);
  if (input !== null && output !== null) return { kind: 'inout', input, output };
  const one = total ?? input ?? output;
  return one === null ? null : { kind: 'total', total: one };
}
