// The side workbench's skills tab: the invocable skills ranked against the prompt being
// typed; a click puts the skill's reference into the composer.
import { useEffect, useMemo, useState } from 'react';
import '../../extensions/skills/extensions.css';
import { useTexts } from '../../app/context';
import { skillsList } from '../../generated/commands';
import { addToInput } from '../../chat/composer/send';
import { useWorkspace } from '../../chat/seam/live';
import { readRecentSkills, recentSkillsEvent, rememberRecentSkill, shownSkills, usableSkills, type RankedSkill, type SkillInfo, type UsableSkill } from './skillRanking';
import { useComposerPrompt } from './useComposerPrompt';
import '../../texts/sections/extensions';

export default function SkillsPanel() {
  const { t } = useTexts();
  const projectPath = useWorkspace((s) => {
    const p = s.projects.find((x) => x.id === s.currentProjectId);
    return typeof p?.path === 'string' && p.path !== '' ? p.path : null;
  });
  const [skills, setSkills] = useState<SkillInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [hostError, setHostError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [recent, setRecent] = useState<string[]>(() => readRecentSkills());
  const prompt = useComposerPrompt();

  useEffect(() => {
    let live = true;
    setLoading(true);
    skillsList({ projectPath })
      .then((r) => {
        if (!live) return;
        setSkills(((r as { skills?: SkillInfo[] }).skills ?? []) as SkillInfo[]);
        setHostError(null);
      })
      .catch((e) => live && (setSkills([]), setHostError(e instanceof Error ? e.message : String(e))))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [projectPath]);
  useEffect(() => {
    const changed = (e: Event) => setRecent((e as CustomEvent<string[]>).detail ?? readRecentSkills());
    window.addEventListener(recentSkillsEvent, changed);
    return () => window.removeEventListener(recentSkillsEvent, changed);
  }, []);

  const usable = useMemo(() => usableSkills(skills), [skills]);
  const shown = useMemo(() => shownSkills(usable, prompt, search, recent), [usable, prompt, search, recent]);
  const pick = (s: UsableSkill) => {
    setRecent(rememberRecentSkill(s.id));
    addToInput(`[[skill:${s.id}]] `);
    setTimeout(() => document.querySelector<HTMLElement>('[data-testid="composer-input"], .composer textarea')?.focus(), 40);
  };

  let empty: [string, string] | null = null;
  if (shown.entries.length === 0) {
    if (loading) empty = [t('skillsPicker.loading'), ''];
    else if (hostError && usable.length === 0) empty = [t('skillsPicker.hostOnly'), `${t('skillsPicker.hostOnlyHint')} ${hostError}`];
    else if (usable.length === 0) empty = [t('skillsPicker.empty'), t('skillsPicker.emptyHint')];
    else empty = [t('skillsPicker.filterEmpty'), shown.matchedMode ? t('side.skills.noMatchHint') : t('skillsPicker.filterEmptyHint')];
  }
  return (
    <div className="side-skills" data-testid="side-skills">
      <div className="side-skills__head">
        <p className="side-skills__count">
          {t('side.tab.skills')} · {loading ? '…' : usable.length}
        </p>
        <p className="ext-note ext-note--muted">{t('side.skills.hint')}</p>
        <input className="input" type="search" value={search} placeholder={t('skillsPicker.placeholder')} aria-label={t('skillsPicker.placeholder')} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <h3 className="side-skills__title" id="side-skills-title">
        {shown.matchedMode ? t('skillsPicker.matched') : t('skillsPicker.all')}
      </h3>
      {empty ? (
        <div className="placeholder-text">
          <p>{empty[0]}</p>
          {empty[1] ? <p className="ext-note ext-note--muted">{empty[1]}</p> : null}
          {search ? (
            <button type="button" className="button" onClick={() => setSearch('')}>
              {t('skillsPicker.clearFilter')}
            </button>
          ) : null}
        </div>
      ) : (
        <ul className="side-skills__list" aria-labelledby="side-skills-title">
          {shown.entries.map((s, i) => {
            const ranked = s as RankedSkill;
            const score = ranked.matchScore ?? 0;
            return (
              <li key={s.id}>
                <button type="button" className={`side-skill ${shown.matchedMode && i < 3 && score > 0 ? 'side-skill--top' : ''}`} title={s.description} data-testid="side-skill" onClick={() => pick(s)}>
                  <span className="side-skill__name">{s.name}</span>
                  {score > 0 ? <span className="badge">{score}</span> : null}
                  {s.description ? <span className="side-skill__desc">{s.description}</span> : null}
                  {ranked.matchedTokens?.length ? <span className="side-skill__tokens">{ranked.matchedTokens.slice(0, 5).join(' · ')}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
