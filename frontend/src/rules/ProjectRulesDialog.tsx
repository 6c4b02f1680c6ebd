// The project's instruction files for coding agents: AGENTS.md, CLAUDE.md, the rule files of
// .dovu/rules and nested AGENTS.md files, each with its kind chip; "Create AGENTS.md" writes
// the template; one file at a time opens in the Markdown editor, and a save after another
// program changed the file asks to reload or overwrite.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import '../extensions/skills/extensions.css';
import { useTexts } from '../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../app/ui';
import { isDesktopHost } from '../client/host';
import { fsReadAbsolute, fsReadFile, fsWriteAbsolute, fsWriteFile, pathReveal, projectRulesEnsureTemplate, projectRulesList } from '../generated/commands';
import { ConflictDialog } from '../extensions/skills/ConflictDialog';
import { isDarkTheme, keyPart } from '../extensions/skills/useProjectPath';
import { classifyRulesFailure, isRelativeRulePath, normalizeRuleEntries, ruleKindChip, type RuleEntry } from './rules';
import '../texts/sections/extensions';

const MarkdownEditor = lazy(() => import('../extensions/skills/MarkdownEditor'));

interface RuleEditor {
  key: string;
  relativePath: string;
  absolutePath: string;
  name: string;
  baseline: string;
  draft: string;
  mtimeMs: number | null;
  truncated: boolean;
  loading: boolean;
  saving: boolean;
  error: string | null;
}

export default function ProjectRulesDialog({ projectPath, projectName, onClose }: { projectPath: string; projectName: string; onClose: () => void }) {
  const { t } = useTexts();
  const desktop = isDesktopHost();
  const [rules, setRules] = useState<RuleEntry[]>([]);
  const [hasAgents, setHasAgents] = useState(false);
  const [loading, setLoading] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [editor, setEditor] = useState<RuleEditor | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [conflict, setConflict] = useState(false);
  const listGen = useRef(0);
  const openGen = useRef(0);
  const failure = (e: unknown) => {
    const text = e instanceof Error ? e.message : String(e);
    return `${t(`rules.failure.${classifyRulesFailure(text)}`)}: ${text}`;
  };

  const load = useCallback(async () => {
    if (!desktop) return setError(t('rules.failure.desktop'));
    const gen = ++listGen.current;
    setLoading(true);
    setError(null);
    try {
      const r = await projectRulesList({ projectPath });
      if (gen !== listGen.current) return;
      const listed = normalizeRuleEntries(r);
      setRules(listed.rules);
      setHasAgents(listed.hasAgentsMd);
    } catch (e) {
      if (gen !== listGen.current) return;
      setRules([]);
      setHasAgents(false);
      setError(failure(e));
    } finally {
      if (gen === listGen.current) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath, desktop]);
  useEffect(() => void load(), [load]);

  const guard = (action: () => void) => {
    if (!editor || editor.draft === editor.baseline) return action();
    setConfirm({ title: t('rules.discardTitle'), message: t('rules.discardBody'), confirmLabel: t('rules.discard'), danger: true, onConfirm: () => (setEditor(null), action()) });
  };

  const open = async (entry: { relativePath: string; absolutePath: string; name: string }) => {
    const gen = ++openGen.current;
    const key = entry.relativePath || entry.absolutePath;
    setEditor({ key, ...entry, baseline: '', draft: '', mtimeMs: null, truncated: false, loading: true, saving: false, error: null });
    try {
      const r = (isRelativeRulePath(entry.relativePath)
        ? await fsReadFile({ projectPath, relative: entry.relativePath })
        : await fsReadAbsolute({ path: entry.absolutePath })) as { text?: string; absolutePath?: string; mtimeMs?: number; truncated?: boolean };
      if (gen !== openGen.current) return;
      const text = r.text ?? '';
      setEditor({ key, ...entry, absolutePath: r.absolutePath ?? entry.absolutePath, baseline: text, draft: text, mtimeMs: Number.isFinite(r.mtimeMs) ? (r.mtimeMs as number) : null, truncated: !!r.truncated, loading: false, saving: false, error: null });
    } catch (e) {
      if (gen !== openGen.current) return;
      setEditor((cur) => cur && { ...cur, loading: false, error: failure(e) });
    }
  };

  const save = async (overwrite = false) => {
    const e = editor;
    if (!e) return;
    if (!overwrite && (e.draft === e.baseline || e.truncated || e.loading || e.saving)) {
      if (e.truncated) setEditor({ ...e, error: t('rules.failure.truncated') });
      return;
    }
    setEditor({ ...e, saving: true, error: null });
    try {
      const expectedMtimeMs = overwrite ? null : e.mtimeMs;
      const r = (isRelativeRulePath(e.relativePath)
        ? await fsWriteFile({ projectPath, relative: e.relativePath, content: e.draft, expectedMtimeMs })
        : await fsWriteAbsolute({ path: e.absolutePath, content: e.draft, expectedMtimeMs })) as { mtimeMs?: number; absolutePath?: string };
      setEditor((cur) => cur && { ...cur, saving: false, baseline: e.draft, mtimeMs: r.mtimeMs ?? cur.mtimeMs, absolutePath: r.absolutePath ?? cur.absolutePath });
      setHint(t('rules.saved'));
    } catch (err) {
      const text = err instanceof Error ? err.message : String(err);
      setEditor((cur) => cur && { ...cur, saving: false, error: /conflict:/i.test(text) ? null : failure(err) });
      if (/conflict:/i.test(text)) setConflict(true);
    }
  };

  const createTemplate = async () => {
    setHint(null);
    try {
      const r = (await projectRulesEnsureTemplate({ projectPath })) as { created?: boolean; relativePath?: string; absolutePath?: string };
      await load();
      setHint(r.created ? t('rules.created') : t('rules.exists'));
      guard(() => void open({ relativePath: r.relativePath || 'AGENTS.md', absolutePath: r.absolutePath || '', name: r.relativePath || 'AGENTS.md' }));
    } catch (e) {
      setError(failure(e));
    }
  };

  const close = () => {
    if (editor?.saving) return;
    guard(onClose);
  };

  const needle = filter.trim().toLowerCase();
  const shown = rules.filter((r) => !needle || [r.name, r.relativePath, r.absolutePath, r.kind].some((f) => f.toLowerCase().includes(needle)));
  const flags = [
    ['agents_md', hasAgents],
    ['claude_md', rules.some((r) => r.kind === 'claude_md')],
    ['dovu_rules', rules.some((r) => r.kind === 'dovu_rules')],
    ['nested_agents', rules.some((r) => r.kind === 'nested_agents')],
  ] as const;
  const dirty = !!editor && editor.draft !== editor.baseline;

  return (
    <Modal title={projectName ? t('rules.titleNamed', { name: projectName }) : t('rules.title')} onClose={close} className="modal--large" testId="project-rules">
      <div className="ext-inline ext-between">
        <div className="ext-inline">
          <button type="button" className="button button--primary" disabled={loading} onClick={() => void createTemplate()}>
            {t('rules.createAgents')}
          </button>
          <button type="button" className="button" disabled={loading} onClick={() => void load()}>
            {t('rules.refresh')}
          </button>
        </div>
        <input className="input" type="search" aria-label={t('rules.filter')} placeholder={t('rules.filter')} value={filter} onChange={(e) => setFilter(e.target.value)} />
      </div>
      {rules.length ? (
        <p className="ext-chips rules-summary">
          <span>{t('rules.count', { n: rules.length })}</span>
          {flags
            .filter(([, on]) => on)
            .map(([kind]) => (
              <span key={kind} className={`badge rules-chip rules-chip--${kind}`}>
                {ruleKindChip(kind).letter} · {t(`rules.kind.${keyPart(kind)}`)}
              </span>
            ))}
        </p>
      ) : null}
      {hint ? (
        <p role="status" className="ext-note ext-note--muted">
          {hint}
        </p>
      ) : null}
      {error ? (
        <p role="alert" className="ext-note ext-note--warn">
          {error}
        </p>
      ) : null}
      {loading && rules.length === 0 ? <p className="placeholder-text">{t('rules.loading')}</p> : null}
      {!loading && shown.length === 0 ? (
        <div className="placeholder-text">
          <p>{t('rules.empty')}</p>
          <p className="ext-note ext-note--muted">{t('rules.emptyHint')}</p>
        </div>
      ) : null}
      <ul className="rules-list">
        {shown.map((r) => {
          const key = r.relativePath || r.absolutePath;
          const isOpen = editor?.key === key;
          const chip = ruleKindChip(r.kind);
          return (
            <li key={key} className="rules-row" data-testid="rule-row">
              <div className="rules-row__line">
                <button type="button" className="rules-row__open" aria-expanded={isOpen} onClick={() => guard(() => (isOpen ? setEditor(null) : void open(r)))}>
                  <span aria-hidden="true">{isOpen ? '▾' : '▸'}</span>
                  <span className={`badge rules-chip rules-chip--${chip.style}`} aria-hidden="true">
                    {chip.letter}
                  </span>
                  <span className="rules-row__name">{r.name}</span>
                  <span className="rules-row__path" title={r.absolutePath || r.relativePath}>
                    {r.relativePath || r.absolutePath}
                  </span>
                  <span className="rules-row__kind">{t(`rules.kind.${chip.style === 'other' ? 'other' : keyPart(r.kind)}`)}</span>
                </button>
                <button type="button" className="button" aria-label={`${t('rules.reveal')}: ${r.name}`} onClick={() => void pathReveal({ path: r.absolutePath || r.relativePath }).catch((e) => setError(failure(e)))}>
                  {t('rules.reveal')}
                </button>
              </div>
              {isOpen && editor ? (
                <div className="rules-editor">
                  <div className="ext-inline ext-between">
                    <strong>{editor.name}</strong>
                    {dirty ? <span className="badge">{t('rules.unsaved')}</span> : null}
                    <div className="ext-inline">
                      {dirty ? (
                        <button type="button" className="button" disabled={editor.saving || editor.loading} onClick={() => setEditor({ ...editor, draft: editor.baseline, error: null })}>
                          {t('rules.revert')}
                        </button>
                      ) : null}
                      <button type="button" className="button button--primary" disabled={!dirty || editor.truncated || editor.loading || editor.saving} onClick={() => void save()}>
                        {editor.saving ? t('rules.saving') : t('common.save')}
                      </button>
                    </div>
                  </div>
                  {editor.truncated ? <p className="ext-note ext-note--warn">{t('rules.failure.truncated')}</p> : null}
                  {dirty && !editor.truncated && editor.draft.trim() === '' ? <p className="ext-note ext-note--warn">{t('rules.emptyDraft')}</p> : null}
                  {editor.error ? (
                    <p role="alert" className="ext-note ext-note--warn">
                      {editor.error}
                    </p>
                  ) : null}
                  {editor.loading ? (
                    <p className="placeholder-text">{t('rules.loading')}</p>
                  ) : (
                    <Suspense fallback={<p className="placeholder-text">{t('rules.loading')}</p>}>
                      <MarkdownEditor key={editor.key} value={editor.draft} onChange={(draft) => setEditor((cur) => cur && { ...cur, draft, error: null })} onSave={() => void save()} label={t('rules.editLabel', { name: editor.name })} disabled={editor.saving || editor.truncated} dark={isDarkTheme()} />
                    </Suspense>
                  )}
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      {rules.length && !hasAgents ? <p className="ext-note ext-note--muted">{t('rules.noRootHint')}</p> : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
      {conflict && editor ? (
        <ConflictDialog
          title={t('rules.conflictTitle')}
          body={t('rules.conflictBody')}
          reloadLabel={t('rules.reload')}
          overwriteLabel={t('rules.overwrite')}
          onReload={() => void open(editor)}
          onOverwrite={() => void save(true)}
          onClose={() => setConflict(false)}
        />
      ) : null}
    </Modal>
  );
}
