// The custom agents tab of the plugins view: the agent files of the project, the user and the
// bundled set, and a new agent from the template ("code reviewer" becomes code-reviewer.md);
// creating one that exists asks before it is overwritten.
import { useCallback, useEffect, useState } from 'react';
import '../skills/extensions.css';
import { useTexts } from '../../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../../app/ui';
import { agentsList, agentsScaffold } from '../../generated/commands';
import { errorText, useProjectPath } from '../skills/useProjectPath';
import '../../texts/sections/extensions';

interface AgentEntry {
  name: string;
  path: string;
  scope: string;
  description?: string;
}

export default function AgentsTab() {
  const { t } = useTexts();
  const projectPath = useProjectPath();
  const [agents, setAgents] = useState<AgentEntry[]>([]);
  const [dirs, setDirs] = useState<{ user: string; project: string | null }>({ user: '', project: null });
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = (await agentsList({ projectPath })) as { agents?: AgentEntry[]; userAgentsDir?: string; projectAgentsDir?: string | null };
      setAgents(r.agents ?? []);
      setDirs({ user: r.userAgentsDir ?? '', project: r.projectAgentsDir ?? null });
      setError(null);
    } catch (e) {
      setAgents([]);
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [projectPath]);
  useEffect(() => void load(), [load]);

  return (
    <div className="ext-agents" data-testid="agents-tab">
      <div className="ext-inline ext-between">
        <h2 className="ext-heading">
          {t('ext.agents.title')} <span className="badge">{loading ? '…' : agents.length}</span>
        </h2>
        <div className="ext-inline">
          <button type="button" className="button" onClick={() => void load()} disabled={loading}>
            {t('ext.refresh')}
          </button>
          <button type="button" className="button button--primary" onClick={() => setCreating(true)}>
            {t('ext.agents.new')}
          </button>
        </div>
      </div>
      <p className="ext-note ext-note--muted">{t('ext.agents.lead', { dir: dirs.user })}</p>
      {error ? (
        <p role="alert" className="ext-note ext-note--warn">
          {error}
        </p>
      ) : null}
      {hint ? (
        <p role="status" className="ext-note ext-note--muted">
          {hint}
        </p>
      ) : null}
      {loading && agents.length === 0 ? <p className="placeholder-text">{t('ext.agents.loading')}</p> : null}
      {!loading && agents.length === 0 ? <p className="placeholder-text">{t('ext.agents.empty')}</p> : null}
      <ul className="ext-list">
        {agents.map((a) => (
          <li key={a.path} className="ext-row" data-testid="agent-row">
            <div className="ext-row__main">
              <span className="ext-row__name">{a.name}</span>
              <span className={`badge ext-badge--${a.scope}`}>{t(`ext.agents.scope.${a.scope === 'project' || a.scope === 'bundled' ? a.scope : 'user'}`)}</span>
              <p className="ext-row__desc" title={a.path}>
                {a.description || a.path}
              </p>
            </div>
          </li>
        ))}
      </ul>
      {creating ? (
        <NewAgentDialog
          projectPath={projectPath}
          onClose={() => setCreating(false)}
          onCreated={(name, path) => {
            setCreating(false);
            setHint(t('ext.agents.created', { name, path }));
            void load();
          }}
        />
      ) : null}
    </div>
  );
}

function NewAgentDialog({ projectPath, onClose, onCreated }: { projectPath: string | null; onClose: () => void; onCreated: (name: string, path: string) => void }) {
  const { t } = useTexts();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [scope, setScope] = useState<'user' | 'project'>('user');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const create = async (force: boolean) => {
    if (!name.trim()) return setError(t('ext.agents.nameRequired'));
    setBusy(true);
    setError(null);
    try {
      const r = (await agentsScaffold({ name, scope, projectPath, force, description: description.trim() || null })) as { name: string; path: string };
      onCreated(r.name, r.path);
    } catch (e) {
      const text = errorText(e);
      setBusy(false);
      if (!force && text.startsWith('agent already exists')) {
        setConfirm({ title: t('ext.agents.overwriteTitle'), message: t('ext.agents.overwriteBody', { name: name.trim() }), confirmLabel: t('ext.agents.overwrite'), danger: true, onConfirm: () => void create(true) });
      } else setError(text);
    }
  };
  return (
    <Modal title={t('ext.agents.new')} onClose={onClose} testId="new-agent">
      <form
        className="ext-stack"
        onSubmit={(e) => {
          e.preventDefault();
          void create(false);
        }}
      >
        <label className="ext-stack">
          <span>{t('ext.agents.name')}</span>
          <input className="input" value={name} placeholder={t('ext.agents.namePlaceholder')} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <label className="ext-stack">
          <span>{t('ext.agents.description')}</span>
          <textarea className="input" rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <fieldset className="ext-inline">
          <legend>{t('ext.agents.scopeLabel')}</legend>
          <label>
            <input type="radio" name="agent-scope" checked={scope === 'user'} onChange={() => setScope('user')} /> {t('ext.agents.scope.user')}
          </label>
          <label>
            <input type="radio" name="agent-scope" checked={scope === 'project'} disabled={!projectPath} onChange={() => setScope('project')} /> {t('ext.agents.scope.project')}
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
            {t('ext.agents.create')}
          </button>
        </div>
      </form>
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </Modal>
  );
}
