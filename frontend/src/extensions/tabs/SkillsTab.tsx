// The skills tab of the plugins view: every skill the agent sees, grouped by where it comes
// from, with its switch; "New skill" creates one and opens it, and the SKILL.md editor saves
// with a check of what changed on disk meanwhile.
import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from 'react';
import '../skills/extensions.css';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { extensionsEnableAllSkills, extensionsSetSkill, skillCreate, skillRead, skillsList, skillWrite } from '../../generated/commands';
import { ConflictDialog } from '../skills/ConflictDialog';
import { announceSkillsChanged } from '../skills/skillEvents';
import { checkSkillMd, classifySkillFailure, normalizeSkillName, type SkillCheck } from '../skills/skillCheck';
import { errorText, isDarkTheme, keyPart, useProjectPath } from '../skills/useProjectPath';
import '../../texts/sections/extensions';

const MarkdownEditor = lazy(() => import('../skills/MarkdownEditor'));

interface ListedSkill {
  name: string;
  description: string;
  source: string;
  path: string | null;
  userInvocable: boolean;
  enabled: boolean;
}

const projectSources = new Set(['project', 'workspace', 'local']);
const groupOf = (source: string) => (projectSources.has(source) ? 'project' : source === 'user' || source === 'global' ? 'user' : 'other');

/** The SKILL.md of a skill folder directly inside one of the roots (not "bundled"), or null. */
export function editableSkillPath(path: string | null, roots: readonly string[]): string | null {
  if (!path || path.includes('\0')) return null;
  let p = path.replace(/\\/g, '/').replace(/\/+/g, '/').replace(/\/$/, '');
  if (p.split('/').some((s) => s === '.' || s === '..')) return null;
  if (!/(^|\/)skill\.md$/i.test(p)) p += '/SKILL.md';
  const parts = p.split('/');
  const folder = parts[parts.length - 2];
  const root = parts.slice(0, -2).join('/');
  if (!folder || folder.toLowerCase() === 'bundled') return null;
  return roots.some((r) => r.replace(/\\/g, '/').replace(/\/+/g, '/').replace(/\/$/, '') === root) ? p : null;
}

interface EditorState {
  name: string;
  path: string;
  baseline: string;
  draft: string;
  mtimeMs: number | null;
  loading: boolean;
  saving: boolean;
  error: string | null;
  note: string | null;
}

export default function SkillsTab() {
  const { t } = useTexts();
  const projectPath = useProjectPath();
  const [skills, setSkills] = useState<ListedSkill[]>([]);
  const [roots, setRoots] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [conflict, setConflict] = useState<{ reload: () => void; overwrite: () => void } | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = (await skillsList({ projectPath })) as { skills?: ListedSkill[]; skillRoots?: string[]; error?: string };
      setSkills(r.skills ?? []);
      setRoots(r.skillRoots ?? []);
      setError(r.error ?? null);
    } catch (e) {
      setSkills([]);
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [projectPath]);
  useEffect(() => void load(), [load]);

  const toggle = async (skill: ListedSkill, enabled: boolean) => {
    setSkills((list) => list.map((s) => (s.name === skill.name ? { ...s, enabled } : s)));
    try {
      await extensionsSetSkill({ name: skill.name, enabled });
      setWarning(null);
      announceSkillsChanged();
    } catch (e) {
      setSkills((list) => list.map((s) => (s.name === skill.name ? { ...s, enabled: !enabled } : s)));
      setWarning(errorText(e));
    }
  };
  const enableAll = async () => {
    try {
      await extensionsEnableAllSkills({ names: skills.map((s) => s.name) });
      announceSkillsChanged();
    } catch (e) {
      setWarning(errorText(e));
    }
    await load();
  };

  const open = async (name: string, path: string) => {
    setEditor({ name, path, baseline: '', draft: '', mtimeMs: null, loading: true, saving: false, error: null, note: null });
    try {
      const r = (await skillRead({ path, projectPath })) as { path: string; content: string; mtimeMs: number };
      setEditor((e) => e && { ...e, path: r.path, baseline: r.content, draft: r.content, mtimeMs: r.mtimeMs, loading: false });
    } catch (err) {
      setEditor((e) => e && { ...e, loading: false, error: t(`ext.skills.failure.${keyPart(classifySkillFailure(errorText(err), 'load'))}`) + ': ' + errorText(err) });
    }
  };

  const save = async (overwrite = false) => {
    const e = editor;
    if (!e || e.saving || (!overwrite && e.draft === e.baseline)) return;
    const check = checkSkillMd(e.draft, e.name);
    if (check.blocking) {
      setEditor({ ...e, error: describeCheck(check) });
      return;
    }
    setEditor({ ...e, saving: true, error: null, note: null });
    try {
      const r = (await skillWrite({ path: e.path, content: e.draft, expectedMtimeMs: overwrite ? null : e.mtimeMs, projectPath })) as { path: string; mtimeMs: number };
      setEditor((cur) => cur && { ...cur, saving: false, baseline: e.draft, path: r.path, mtimeMs: r.mtimeMs, note: t('ext.skills.saved') });
      announceSkillsChanged();
      void load();
    } catch (err) {
      const text = errorText(err);
      if (/conflict:/i.test(text)) {
        setEditor((cur) => cur && { ...cur, saving: false });
        setConflict({ reload: () => void open(e.name, e.path), overwrite: () => void save(true) });
      } else setEditor((cur) => cur && { ...cur, saving: false, error: t(`ext.skills.failure.${keyPart(classifySkillFailure(text, 'save'))}`) + ': ' + text });
    }
  };

  const describeCheck = (check: SkillCheck) =>
    check.issues.length === 0 ? t('ext.skills.validateOk') : check.issues.map((i) => { const label = t(`ext.skills.issue.${keyPart(i.kind)}`); return i.detail && i.detail !== label ? `${label} (${i.detail})` : label; }).join(' · ');

  const validate = () => {
    if (!editor) return;
    const check = checkSkillMd(editor.draft, editor.name);
    setEditor({ ...editor, error: check.blocking ? describeCheck(check) : null, note: check.blocking ? null : describeCheck(check) });
  };

  const closeEditor = () => {
    if (!editor || editor.saving) return;
    if (editor.draft === editor.baseline) return setEditor(null);
    setConfirm({ title: t('ext.skills.editDiscardTitle'), message: t('ext.skills.editDiscardBody'), confirmLabel: t('ext.skills.editDiscard'), danger: true, onConfirm: () => setEditor(null) });
  };

  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    return skills.filter((s) => !needle || [s.name, s.description, s.source, s.path ?? ''].some((f) => f.toLowerCase().includes(needle)));
  }, [skills, search]);
  const groups = (['user', 'project', 'other'] as const).map((g) => ({ id: g, items: shown.filter((s) => groupOf(s.source) === g) })).filter((g) => g.items.length);

  return (
    <div className="ext-skills" data-testid="skills-tab">
      <div className="ext-inline ext-between">
        <h2 className="ext-heading">
          {t('ext.skills.title')} <span className="badge">{loading ? '…' : skills.length}</span>
        </h2>
        <div className="ext-inline">
          <input className="input" type="search" aria-label={t('ext.search.skills')} placeholder={t('ext.search.skills')} value={search} onChange={(e) => setSearch(e.target.value)} />
          {skills.some((s) => !s.enabled) ? (
            <button type="button" className="button" onClick={() => void enableAll()}>
              {t('ext.enableAll')}
            </button>
          ) : null}
          <button type="button" className="button button--primary" disabled={!!editor} onClick={() => setCreating(true)}>
            {t('ext.skills.new')}
          </button>
        </div>
      </div>
      {error ? (
        <p role="alert" className="ext-note ext-note--warn">
          {t('ext.skills.listError')}: {error}
        </p>
      ) : null}
      {warning ? (
        <p role="status" className="ext-note ext-note--warn">
          {warning}
        </p>
      ) : null}
      {loading && skills.length === 0 ? <p className="placeholder-text">{t('ext.skills.loading')}</p> : null}
      {!loading && skills.length === 0 ? <p className="placeholder-text">{t('ext.skills.empty')}</p> : null}
      {!loading && skills.length > 0 && shown.length === 0 ? <p className="placeholder-text">{t('ext.skills.filterEmpty')}</p> : null}
      {groups.map((g) => (
        <section key={g.id} aria-labelledby={`skills-group-${g.id}`} className="ext-group">
          <h3 id={`skills-group-${g.id}`} className="ext-group__title">
            {t(`ext.skills.group.${g.id}`)}
          </h3>
          <ul className="ext-list">
            {g.items.map((s) => {
              const editable = editableSkillPath(s.path, roots);
              const id = `skill-${s.name.replace(/[^A-Za-z0-9_-]/g, '_')}`;
              return (
                <li key={s.name} className="ext-row" data-testid="skill-row">
                  <div className="ext-row__main">
                    <span id={id} className="ext-row__name">
                      {s.name}
                    </span>
                    <span className={`badge ext-badge--${groupOf(s.source)}`}>{s.source || 'unknown'}</span>
                    {s.userInvocable ? <span className="badge">{t('ext.skills.invocable')}</span> : null}
                    <p className="ext-row__desc" title={s.description}>
                      {s.description || '—'}
                    </p>
                  </div>
                  {editable ? (
                    <button type="button" className="button" aria-label={`${t('ext.skills.edit')}: ${s.name}`} disabled={!!editor} onClick={() => void open(s.name, editable)}>
                      {t('ext.skills.edit')}
                    </button>
                  ) : null}
                  <button type="button" role="switch" aria-checked={s.enabled} aria-labelledby={id} className={`switch ${s.enabled ? 'switch--on' : ''}`} onClick={() => void toggle(s, !s.enabled)}>
                    <span className="switch__knob" aria-hidden="true" />
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      {creating ? (
        <NewSkillDialog
          projectPath={projectPath}
          onClose={() => setCreating(false)}
          onCreated={(name, path) => {
            setCreating(false);
            announceSkillsChanged();
            void load();
            void open(name, path);
          }}
        />
      ) : null}
      {editor ? (
        <Modal title={t('ext.skills.editTitle', { name: editor.name })} onClose={closeEditor} className="modal--large" testId="skill-editor">
          <p className="ext-code" title={editor.path}>
            {editor.path}
          </p>
          {editor.loading ? (
            <p className="placeholder-text">{t('ext.skills.editLoading')}</p>
          ) : (
            <Suspense fallback={<p className="placeholder-text">{t('ext.skills.editLoading')}</p>}>
              <MarkdownEditor value={editor.draft} onChange={(draft) => setEditor((e) => e && { ...e, draft, error: null })} onSave={() => void save()} label={t('ext.skills.editAria', { name: editor.name })} disabled={editor.saving} dark={isDarkTheme()} />
            </Suspense>
          )}
          {editor.error ? (
            <p role="alert" className="ext-note ext-note--warn">
              {editor.error}
            </p>
          ) : null}
          {editor.note ? (
            <p role="status" className="ext-note ext-note--muted">
              {editor.note}
            </p>
          ) : null}
          <div className="ext-actions">
            <button type="button" className="button" onClick={closeEditor} disabled={editor.saving}>
              {t('common.cancel')}
            </button>
            <button type="button" className="button" onClick={validate} disabled={editor.loading}>
              {t('ext.skills.editValidate')}
            </button>
            <button type="button" className="button button--primary" onClick={() => void save()} disabled={editor.loading || editor.saving || editor.draft === editor.baseline}>
              {editor.saving ? t('ext.skills.editSaving') : t('common.save')}
            </button>
          </div>
        </Modal>
      ) : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
      {conflict ? (
        <ConflictDialog
          title={t('ext.skills.editConflictTitle')}
          body={t('ext.skills.editConflictBody')}
          reloadLabel={t('ext.skills.editConflictReload')}
          overwriteLabel={t('ext.skills.editConflictOverwrite')}
          onReload={conflict.reload}
          onOverwrite={conflict.overwrite}
          onClose={() => setConflict(null)}
        />
      ) : null}
    </div>
  );
}

function NewSkillDialog({ projectPath, onClose, onCreated }: { projectPath: string | null; onClose: () => void; onCreated: (name: string, path: string) => void }) {
  const { t } = useTexts();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [scope, setScope] = useState<'user' | 'project'>('user');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const normalized = normalizeSkillName(name);
  const submit = async () => {
    if (!normalized) return setError(t('ext.skills.newNameInvalid'));
    if (scope === 'project' && !projectPath) return setError(t('ext.skills.newScopeProjectNeed'));
    setBusy(true);
    try {
      const r = (await skillCreate({ name: normalized, description, projectPath, scope })) as { name: string; path: string };
      onCreated(r.name, r.path);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Modal title={t('ext.skills.new')} onClose={onClose} testId="new-skill">
      <form
        className="ext-stack"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="ext-stack">
          <span>{t('ext.skills.newName')}</span>
          <input className="input" value={name} placeholder={t('ext.skills.newNamePlaceholder')} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <p className="ext-note ext-note--muted" aria-live="polite">
          {normalized ? t('ext.skills.newNameHintOk', { name: normalized }) : t('ext.skills.newNameHint')}
        </p>
        <label className="ext-stack">
          <span>{t('ext.skills.newDescription')}</span>
          <textarea className="input" rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <fieldset className="ext-inline">
          <legend>{t('ext.skills.newScope')}</legend>
          <label>
            <input type="radio" name="skill-scope" checked={scope === 'user'} onChange={() => setScope('user')} /> {t('ext.skills.newScopeUser')}
          </label>
          <label title={projectPath ? undefined : t('ext.skills.newScopeProjectDisabled')}>
            <input type="radio" name="skill-scope" checked={scope === 'project'} disabled={!projectPath} onChange={() => setScope('project')} /> {t('ext.skills.newScopeProject')}
          </label>
        </fieldset>
        {error ? (
          <p role="alert" className="ext-note ext-note--warn">
            {error}
          </p>
        ) : null}
        <div className="ext-actions">
          <button type="button" className="button" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>
            {t('ext.skills.create')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
