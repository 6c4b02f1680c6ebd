// Ranks the invocable skills against the prompt being typed: a small local keyword matcher
// that folds accents, drops English and Vietnamese stop words, expands a few phrases and
// synonyms, and scores name and description hits. No model is involved.

export interface SkillInfo {
  name: string;
  description?: string;
  source?: string;
  userInvocable?: boolean;
  enabled?: boolean;
}

export interface UsableSkill {
  id: string;
  name: string;
  description: string;
  source: string;
  userInvocable: boolean;
  enabled: boolean;
}

export interface RankedSkill extends UsableSkill {
  matchScore: number;
  matchedTokens: string[];
}

const stopWords = new Set(
  (
    'a an the and or to for of in on at is are be with from by as it this that my me i we you your please help how what when ' +
    'where can could would should need want make do does using use via into just also very really more some any all about ' +
    'về và của cho với là các những một này kia đó tôi mình em anh chị bạn giúp làm được không cần muốn hãy rồi thì nếu khi ' +
    'trong trên dưới theo từ đến vào ra lại nhé nha ạ ơi đi có gì nào sao thế đâu thấy nhìn hôm nay đang sẽ đã bị bằng như ' +
    'hay hoặc vẫn mà để nữa luôn thôi prompt skill skills panel please'
  ).split(' '),
);

const phrases: [string, string[]][] = [
  ['react performance', ['react', 'performance', 'render', 'bundle']],
  ['toi uu react', ['react', 'performance', 'optimize']],
  ['toi uu hieu nang', ['performance', 'optimize', 'bundle']],
  ['hieu nang', ['performance', 'optimize']],
  ['re-render', ['react', 'render', 'performance']],
  ['rerender', ['react', 'render', 'performance']],
  ['bundle size', ['bundle', 'performance']],
  ['next.js', ['nextjs', 'react', 'next']],
  ['nextjs', ['nextjs', 'react', 'next']],
  ['giao dien', ['ui', 'design', 'frontend', 'layout']],
  ['thiet ke', ['design', 'ui', 'frontend']],
  ['web design', ['design', 'web', 'layout', 'accessibility']],
  ['accessibility', ['accessibility', 'a11y', 'design']],
  ['bao mat', ['security', 'secure', 'auth']],
  ['tan cong', ['attack', 'security', 'exploit']],
  ['lo hong', ['vulnerability', 'security']],
  ['sql injection', ['sql', 'injection', 'sqli']],
  ['xss', ['xss', 'cross', 'scripting']],
  ['pentest', ['penetration', 'security', 'test']],
  ['kiem thu bao mat', ['security', 'test', 'penetration']],
  ['tim skill', ['find', 'skill', 'discover']],
  ['find skill', ['find', 'skill', 'discover']],
  ['cai skill', ['install', 'skill', 'add']],
  ['multi agent', ['multi', 'agent', 'crew']],
  ['da agent', ['multi', 'agent', 'crew']],
  ['code review', ['review', 'code']],
  ['kiem tra code', ['review', 'code', 'audit']],
  ['deploy', ['deploy', 'cloud', 'ci']],
  ['kubernetes', ['kubernetes', 'k8s', 'container']],
  ['docker', ['docker', 'container']],
  ['dang nhap', ['auth', 'login', 'authentication']],
  ['authentication', ['auth', 'authentication', 'login']],
  ['oauth', ['oauth', 'auth', 'token']],
  ['api security', ['api', 'security', 'authorization']],
  ['rest api', ['api', 'rest']],
  ['pelmor crew', ['crew', 'agent', 'pelmor']],
  ['pelmor agents', ['crew', 'agent', 'pelmor']],
];

const synonyms: Record<string, string[]> = {
  toi: ['optimize'],
  uu: ['optimize'],
  toi_uu: ['optimize', 'performance'],
  hieu: ['performance'],
  nang: ['performance'],
  baomat: ['security'],
  bao: ['security'],
  mat: ['security'],
  thiet: ['design'],
  ke: ['design'],
  giao: ['ui', 'interface'],
  dien: ['ui', 'interface'],
  tim: ['find', 'search', 'discover'],
  cai: ['install', 'add'],
  dat: ['install'],
  kiem: ['test', 'audit', 'check'],
  thu: ['test'],
  sua: ['fix', 'patch'],
  loi: ['bug', 'error', 'fix'],
  bug: ['bug', 'error', 'fix'],
  optimize: ['optimize', 'performance'],
  optimise: ['optimize', 'performance'],
  performance: ['performance', 'optimize'],
  faster: ['performance', 'optimize'],
  slow: ['performance', 'optimize'],
  security: ['security', 'secure'],
  secure: ['security', 'secure'],
  vulnerability: ['vulnerability', 'security'],
  design: ['design', 'ui', 'frontend'],
  ui: ['ui', 'design', 'frontend'],
  ux: ['ux', 'design', 'ui'],
  react: ['react'],
  next: ['nextjs', 'react', 'next'],
  nextjs: ['nextjs', 'react'],
  sql: ['sql', 'injection'],
  injection: ['injection', 'sql'],
  find: ['find', 'discover', 'skill'],
  discover: ['find', 'discover', 'skill'],
  install: ['install', 'add', 'skill'],
  review: ['review', 'code'],
  agent: ['agent', 'crew'],
  agents: ['agent', 'crew'],
  panel: [],
};

export const maxPromptTokens = 24;
export const minRankScore = 6;
export const rankLimit = 60;

export function foldText(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

const foldedStopWords = new Set([...stopWords].map(foldText));
const isStop = (w: string) => stopWords.has(w) || foldedStopWords.has(w);
const foldedPhrases = phrases.map(([p, tokens]) => [foldText(p), tokens] as const);

/** The id of a skill name: "[[skill:x]]" and a leading "/" unwrapped; null when not an id. */
export function skillId(name: string): string | null {
  let id = name.trim();
  const wrapped = /^\[\[skill:(.*)\]\]$/i.exec(id);
  if (wrapped) id = wrapped[1].trim();
  if (id.startsWith('/')) id = id.slice(1);
  return /^[A-Za-z0-9_.:-]+$/.test(id) ? id : null;
}

export function usableSkills(skills: readonly SkillInfo[]): UsableSkill[] {
  const seen = new Set<string>();
  const out: UsableSkill[] = [];
  for (const s of skills) {
    if (s.enabled === false || s.userInvocable === false) continue;
    const id = skillId(s.name ?? '');
    if (!id || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: s.name.trim(), description: (s.description ?? '').trim(), source: s.source ?? '', userInvocable: true, enabled: true });
  }
  return out;
}

export function promptTokens(prompt: string): string[] {
  const folded = foldText(prompt);
  const tokens: string[] = [];
  const offer = (candidate: string) => {
    const t = candidate.trim().toLowerCase();
    if (tokens.length >= maxPromptTokens || t.length < 2 || isStop(t) || /^\d+$/.test(t) || tokens.includes(t)) return;
    tokens.push(t);
  };
  for (const [phrase, list] of foldedPhrases) if (folded.includes(phrase)) list.forEach(offer);
  for (const word of folded.split(/[^a-z0-9\u00c0-\u024f\u1e00-\u1eff]+/i)) {
    if (word.length < 2 || isStop(word) || /^\d+$/.test(word)) continue;
    offer(word);
    word.split(/[-_./]/).forEach(offer);
    (synonyms[word] ?? []).forEach(offer);
  }
  const squeezed = folded.replace(/\s+/g, '');
  for (const [phrase, list] of foldedPhrases) {
    const bare = phrase.replace(/\s+/g, '');
    if (bare.length >= 4 && squeezed.includes(bare)) list.forEach(offer);
  }
  return tokens;
}

// A skill's texts as the scoring reads them, made once per skill and kept while its name and
// description stay the same: the ranking runs again on every keystroke over the same list.
interface PreparedSkill {
  rawName: string;
  rawDescription: string;
  name: string;
  parts: string[];
  description: string;
}
const preparedSkills = new WeakMap<UsableSkill, PreparedSkill>();

function prepared(skill: UsableSkill): PreparedSkill {
  const known = preparedSkills.get(skill);
  if (known && known.rawName === skill.name && known.rawDescription === skill.description) return known;
  const name = skill.name.toLowerCase();
  const made = {
    rawName: skill.name,
    rawDescription: skill.description,
    name,
    parts: name.split(/[-_./\s]+/).filter((p) => p.length >= 2),
    description: skill.description.toLowerCase(),
  };
  preparedSkills.set(skill, made);
  return made;
}

// A prompt token with the name forms it is looked for in, made once per ranking.
interface TokenForms {
  token: string;
  dashed: string;
  underscored: string;
}
const tokenForms = (tokens: readonly string[]): TokenForms[] => tokens.map((token) => ({ token, dashed: `-${token}`, underscored: `_${token}` }));

// The order of localeCompare, with one collator instead of one per comparison.
const nameOrder = new Intl.Collator();

function scoreForms(skill: UsableSkill, forms: readonly TokenForms[]): { score: number; matched: string[] } {
  const { name, parts, description } = prepared(skill);
  let total = 0;
  let nameHit = false;
  let descriptionHit = false;
  const matched: string[] = [];
  for (const { token, dashed, underscored } of forms) {
    // Every way a token can hit the name holds it, so a name without it is passed at once.
    const hitName = name.includes(token);
    if (hitName) {
      if (name === token) total += 24;
      else if (parts.includes(token)) total += 14;
      else if (name.includes(dashed) || name.includes(underscored)) total += 12;
      else total += token.length >= 4 ? 8 : 4;
      nameHit = true;
    }
    let hitDescription = false;
    if (description.includes(token)) {
      total += hitName ? 2 : 5;
      hitDescription = true;
      descriptionHit = true;
    }
    if ((hitName || hitDescription) && !matched.includes(token)) matched.push(token);
  }
  if (total <= 0) return { score: 0, matched: [] };
  const p = matched.length;
  if (p >= 2) total += 6 * (p - 1);
  if (p >= 3) total += 4;
  if (nameHit && descriptionHit) total += 4;
  if (skill.userInvocable) total += 1;
  if (skill.enabled) total += 1;
  if (nameHit) total += 1;
  if (p === 1 && matched[0].length <= 3 && !nameHit) return { score: 0, matched: [] };
  return { score: total, matched };
}

export function scoreSkill(skill: UsableSkill, tokens: readonly string[]): { score: number; matched: string[] } {
  return scoreForms(skill, tokenForms(tokens));
}

export function rankSkills(skills: readonly UsableSkill[], prompt: string, limit = rankLimit): RankedSkill[] {
  const tokens = promptTokens(prompt);
  if (tokens.length === 0) return [];
  const forms = tokenForms(tokens);
  const ranked: RankedSkill[] = [];
  for (const s of skills) {
    const { score, matched } = scoreForms(s, forms);
    if (score >= minRankScore) ranked.push({ ...s, matchScore: score, matchedTokens: matched });
  }
  ranked.sort((a, b) => b.matchScore - a.matchScore || b.matchedTokens.length - a.matchedTokens.length || nameOrder.compare(a.name, b.name));
  return ranked.slice(0, Math.max(1, limit));
}

/** The prompt without skill references and slash words, white space collapsed. */
export function cleanPrompt(prompt: string): string {
  return prompt
    .replace(/\[\[skill:[^\]]*\]\]/gi, ' ')
    .replace(/(^|\s)\/[A-Za-z0-9_.:-]+/g, '$1')
    .replace(/\s+/g, ' ')
    .trim();
}

export const recentSkillsKey = 'pelmor.skillsTaskPicker.recent';
export const recentSkillsEvent = 'dovu-skills-task-picker-recent-change';

type RecentStore = Pick<Storage, 'getItem' | 'setItem'>;

export function readRecentSkills(store: RecentStore = localStorage): string[] {
  try {
    const raw = JSON.parse(store.getItem(recentSkillsKey) ?? '[]') as unknown;
    if (!Array.isArray(raw)) return [];
    const out: string[] = [];
    for (const item of raw) {
      if (out.length >= 12) break;
      const candidate = typeof item === 'string' ? item : item && typeof item === 'object' ? (item as { id?: unknown }).id : null;
      const id = typeof candidate === 'string' ? skillId(candidate) : null;
      if (id && !out.includes(id)) out.push(id);
    }
    return out;
  } catch {
    return [];
  }
}

export function rememberRecentSkill(id: string, store: RecentStore = localStorage): string[] {
  const next = [id, ...readRecentSkills(store).filter((r) => r !== id)].slice(0, 12);
  try {
    store.setItem(recentSkillsKey, JSON.stringify(next));
  } catch {
    // Storage refused (private mode, quota): the list only lives for this page.
  }
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(recentSkillsEvent, { detail: next }));
  return next;
}

export interface ShownSkills {
  matchedMode: boolean;
  entries: (UsableSkill | RankedSkill)[];
}

/** The list the tab shows for the usable skills, the prompt and the search text. */
export function shownSkills(usable: readonly UsableSkill[], prompt: string, search: string, recent: readonly string[]): ShownSkills {
  const needle = search.trim().toLowerCase();
  const pool = needle ? usable.filter((s) => s.name.toLowerCase().includes(needle) || s.description.toLowerCase().includes(needle)) : [...usable];
  const matchedMode = prompt.trim().length >= 4 && !needle;
  if (pool.length === 0) return { matchedMode, entries: [] };
  const cleaned = cleanPrompt(prompt);
  if (cleaned.length >= 4) {
    let field = pool;
    if (pool.length > 400) {
      const live = pool.filter((s) => s.userInvocable && s.enabled);
      field = live.length ? live : pool;
    }
    return { matchedMode, entries: rankSkills(field, cleaned) };
  }
  const byRecent = recent.map((id) => pool.find((s) => s.id === id)).filter((s): s is UsableSkill => !!s);
  const rest = pool.filter((s) => !recent.includes(s.id)).sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }));
  return { matchedMode, entries: [...byRecent, ...rest] };
}
