// The composer's worktree menu: the project's git worktrees and the agent tool's own, switching
// the project to one, and the dialogs that create, clean up, remove and ship them. Every host
// failure becomes the dialog's error line, a toast or an empty list with its reason.
import '../texts/sections/git';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTexts } from '../app/context';
import { ConfirmDialog, Modal, type ConfirmRequest } from '../app/ui';
import { maskSecrets } from '../app/logic';
import { isDesktopHost } from '../client/host';
import {
  cliWorktreesList,
  ghPrCreate,
  gitPushBranch,
  gitStatus,
  gitWorktreeAdd,
  gitWorktreeGc,
  gitWorktreeRemove,
  gitWorktreesList,
  openExternalUrl,
  pathReveal,
  projectAdd,
  projectTrust,
  sessionCreate,
  sessionSetWorktree,
} from '../generated/commands';
import { reloadProjects, reloadSessions, type ProjectLite } from '../chat/live';
import { chat, getWorkspace, useWorkspace } from '../chat/seam/live';
import { useStore } from '../chat/seam/store';
import { prHubHighlight, worktreeRequests } from './entry';
import { webLink } from './prHub';
import {
  checkBranch,
  cleanBody,
  cleanReason,
  cleanTitle,
  cliWorktreeOpenable,
  cliWorktreesFor,
  defaultTitle,
  displayName,
  isShippable,
  layoutOf,
  mainPathOf,
  nameError,
  pathPreview,
  prHubHash,
  prNumberFromUrl,
  readCliWorktrees,
  readGitWorktrees,
  removalNeedsForce,
  samePath,
  shipResult,
  startPointError,
  type CliWorktree,
  type GitWorktree,
  type PrReply,
  type PushReply,
} from './worktreeRules';
import './worktrees.css';

type Toast = (text: string, ms?: number) => void;
const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
const statusPollMs = 8000;

function currentProject(): ProjectLite | null {
  const s = getWorkspace();
  return s.projects.find((p) => p.id === s.currentProjectId) ?? null;
}

// ---- Lists ----

interface Lists {
  loading: boolean;
  available: boolean;
  reason: string;
  home: string | null;
  worktrees: GitWorktree[];
  cliLoading: boolean;
  cliAvailable: boolean;
  cliReason: string;
  cli: CliWorktree[];
}

const emptyLists: Lists = { loading: false, available: false, reason: '', home: null, worktrees: [], cliLoading: false, cliAvailable: false, cliReason: '', cli: [] };

function useWorktreeLists(projectPath: string | null) {
  const [lists, setLists] = useState<Lists>(emptyLists);
  const seq = useRef(0);
  const cliSeq = useRef(0);
  const refreshCli = useCallback(async () => {
    const n = ++cliSeq.current;
    setLists((l) => ({ ...l, cliLoading: true }));
    try {
      const r = readCliWorktrees(await cliWorktreesList({ all: false, repo: null }));
      if (n === cliSeq.current) setLists((l) => ({ ...l, cliLoading: false, cliAvailable: r.available, cliReason: r.reason, cli: r.worktrees }));
    } catch (e) {
      if (n === cliSeq.current) setLists((l) => ({ ...l, cliLoading: false, cliAvailable: false, cliReason: errText(e), cli: [] }));
    }
  }, []);
  const refresh = useCallback(async () => {
    if (!projectPath) return;
    const n = ++seq.current;
    setLists((l) => ({ ...l, loading: true }));
    let available = false;
    try {
      const r = readGitWorktrees(await gitWorktreesList({ projectPath }));
      if (n !== seq.current) return;
      available = r.available;
      setLists((l) => ({ ...l, loading: false, available: r.available, reason: r.available ? '' : r.reason || 'git worktree list failed', home: r.home ?? l.home, worktrees: r.worktrees }));
    } catch (e) {
      if (n !== seq.current) return;
      setLists((l) => ({ ...l, loading: false, available: false, reason: errText(e), worktrees: [] }));
    }
    if (available) void refreshCli();
    else {
      ++cliSeq.current;
      setLists((l) => ({ ...l, cliLoading: false, cli: [], cliAvailable: false }));
    }
  }, [projectPath, refreshCli]);
  useEffect(() => {
    setLists(emptyLists);
    void refresh();
  }, [refresh]);
  return { lists, refresh, refreshCli };
}

// The project's changed-file count: at once, every 8 s, and when the window comes back.
function useChangedCount(projectPath: string | null): number | null {
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    if (!projectPath || !isDesktopHost()) return setCount(null);
    let live = true;
    // One status at a time: on a large repository a run can outlast the interval.
    let running = false;
    const poll = () => {
      if (running) return;
      running = true;
      gitStatus({ projectPath })
        .then((r) => {
          const v = (r ?? {}) as { available?: boolean; files?: unknown[] };
          const files = v.available && Array.isArray(v.files) ? v.files.length : 0;
          if (live) setCount(files > 0 ? files : null);
        })
        .catch(() => live && setCount(null))
        .finally(() => (running = false));
    };
    poll();
    const timer = setInterval(poll, statusPollMs);
    const visible = () => document.visibilityState === 'visible' && poll();
    window.addEventListener('focus', poll);
    document.addEventListener('visibilitychange', visible);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener('focus', poll);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [projectPath]);
  return count;
}

// ---- Opening a worktree as the project ----

interface OpenOps {
  toast: Toast;
  confirm: (r: ConfirmRequest) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
}

// Finds or adds the project of a worktree folder (with the current project's trust); an
// untrusted project is trusted only once the person agrees. Resolves to the project, or null
// when the person declined or it failed (the failure already shown).
async function projectFor(path: string, ops: OpenOps): Promise<ProjectLite | null> {
  const trusted = currentProject()?.trusted ?? false;
  let project = getWorkspace().projects.find((p) => samePath(p.path, path)) ?? null;
  if (!project) {
    const added = (await projectAdd({ path, trust: trusted })) as ProjectLite;
    await reloadProjects();
    project = getWorkspace().projects.find((p) => p.id === added.id) ?? added;
  }
  if (project.trusted !== false) return project;
  const p = project;
  return new Promise((resolve) =>
    ops.confirm({
      title: ops.t('chat.sidebar.trustTitle'),
      message: `${ops.t('chat.sidebar.trustQuestion', { name: p.name ?? path })}\n${path}\n${ops.t('chat.sidebar.trustExplain')}`,
      confirmLabel: ops.t('chat.sidebar.trustConfirm', { name: p.name ?? path }),
      onConfirm: () =>
        void projectTrust({ id: p.id })
          .then(() => reloadProjects())
          .then(() => resolve({ ...p, trusted: true }))
          .catch((e) => {
            ops.toast(errText(e), 4500);
            resolve(null);
          }),
      onDismiss: () => resolve(null),
    }),
  );
}

async function bindViewed(path: string | null, branch: string | null): Promise<void> {
  const id = getWorkspace().viewedSessionId;
  if (!id) return;
  await sessionSetWorktree({ id, worktreePath: path, worktreeBranch: branch });
  await reloadSessions();
}

async function switchTo(path: string, branch: string | null, ops: OpenOps): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    const project = await projectFor(path, ops);
    if (!project) return;
    chat.setProject(project.id);
    await bindViewed(path, branch);
  } catch (e) {
    ops.toast(`${ops.t('composer.worktreeSwitchFailed')}: ${cleanReason(errText(e))}`, 4500);
  }
}

// ---- The menu ----

export default function WorktreeMenu({ toast }: { toast: Toast }) {
  const { t } = useTexts();
  const projectPath = useWorkspace((s) => s.projects.find((p) => p.id === s.currentProjectId)?.path ?? null) as string | null;
  const viewedBranch = useWorkspace((s) => s.sessions.find((m) => m.id === s.viewedSessionId)?.worktreeBranch ?? null) as string | null;
  const busy = useWorkspace((s) => s.view.state === 'streaming' || s.view.state === 'awaiting_permission');
  const { lists, refresh, refreshCli } = useWorktreeLists(projectPath);
  const changed = useChangedCount(projectPath);
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const ops: OpenOps = { toast, confirm: setConfirm, t };

  const current = lists.worktrees.find((w) => samePath(w.path, projectPath)) ?? null;
  const mainPath = mainPathOf(lists.worktrees, projectPath);
  const label = lists.loading && !lists.worktrees.length ? '…' : current ? displayName(current) : '—';

  useEffect(() => {
    if (!open) return;
    panel.current?.querySelector<HTMLElement>('button:not([disabled])')?.focus();
    const away = (e: MouseEvent) => {
      if (!panel.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  const openShip = () => {
    setOpen(false);
    if (!isDesktopHost() || !projectPath) return toast(t('composer.worktreeShipNeedProject'), 3500);
    const branch = current?.branch || viewedBranch || null;
    if (!isShippable(lists.available, current?.detached ?? false, branch) && current?.detached) return toast(t('composer.worktreeShipDetached'), 4000);
    setDialog({ kind: 'ship', projectPath, branch });
  };

  const askRemove = (w: GitWorktree) => {
    setOpen(false);
    askRemoval({ worktreePath: w.path, branch: w.branch || null, mainPath: lists.worktrees.find((x) => x.isMain)?.path ?? null, active: samePath(w.path, projectPath) }, { ...ops, refresh });
  };

  const gitRows = lists.worktrees.map((w) => {
    const isCurrent = samePath(w.path, projectPath);
    const marks = [w.isMain ? t('composer.worktreeMain') : '', w.detached ? t('composer.worktreeDetached') : '', w.locked ? t('composer.worktreeLocked') : '', w.prunable ? t('composer.worktreePrunable') : '', isCurrent ? t('composer.worktreeCurrent') : ''].filter(Boolean);
    return (
      <li key={w.path} className="wt-row">
        <button
          type="button"
          className="wt-row__main"
          disabled={isCurrent}
          aria-current={isCurrent ? 'true' : undefined}
          title={w.path}
          onClick={() => {
            close();
            void switchTo(w.path, w.branch || null, ops);
          }}
        >
          <span className="wt-row__check" aria-hidden="true">
            {isCurrent ? '✓' : ''}
          </span>
          <span className="wt-row__name">{displayName(w)}</span>
          {marks.length ? <span className="wt-row__marks">{marks.join(' · ')}</span> : null}
        </button>
        {w.isMain ? null : (
          <button type="button" className="wt-row__remove" aria-label={t('composer.worktreeRemoveRow', { name: displayName(w) })} title={t('composer.worktreeRemoveRow', { name: displayName(w) })} onClick={() => askRemove(w)}>
            ×
          </button>
        )}
      </li>
    );
  });

  const cliShown = cliWorktreesFor(lists.cli, projectPath, lists.home);
  const cliRows = cliShown.map((w) => {
    const openable = cliWorktreeOpenable(w);
    const isCurrent = samePath(w.path, projectPath);
    const details = [w.kind, w.branch, w.status && w.status !== 'alive' ? w.status : '', w.repoName, isCurrent ? t('composer.worktreeCurrent') : ''].filter(Boolean);
    const tip = [openable ? t('composer.cliWorktreeOpen') : t('composer.cliWorktreeOpenUnavailable'), w.path, w.status ? `status: ${w.status}` : '', w.pathOk === false ? t('composer.cliWorktreeMissingPath') : ''].filter(Boolean).join('\n');
    const name = w.name || w.id || w.path;
    return (
      <li key={w.id || w.path} className="wt-row">
        <button
          type="button"
          className="wt-row__main"
          disabled={!openable || isCurrent}
          title={tip}
          onClick={() => {
            close();
            const detached = !w.branch || w.branch === 'HEAD';
            void switchTo(w.path, detached ? null : w.branch, ops);
          }}
        >
          <span className="wt-row__name">{name}</span>
          {details.length ? <span className="wt-row__marks">{details.join(' · ')}</span> : null}
        </button>
        <button type="button" className="wt-row__remove" disabled={w.pathOk === false || !w.path} aria-label={t('composer.cliWorktreeReveal', { name })} title={t('composer.cliWorktreeReveal', { name })} onClick={() => void pathReveal({ path: w.path }).catch((e) => toast(errText(e), 4500))}>
          ↗
        </button>
      </li>
    );
  });

  return (
    <div className="wt-context">
      <div className="wt-menu">
        <button
          ref={button}
          type="button"
          className="wt-menu__button"
          aria-haspopup="dialog"
          aria-expanded={open}
          disabled={busy}
          title={t('composer.worktreeTip')}
          aria-label={`${t('composer.worktrees')}: ${label} ${projectPath ?? ''}`.trim()}
          onClick={() => {
            if (!open) void refresh();
            setOpen(!open);
          }}
        >
          <span className="wt-menu__label">{label}</span>
          <span className="wt-menu__path">{projectPath ?? ''}</span>
        </button>
        {open ? (
          <div
            ref={panel}
            className="wt-panel"
            role="dialog"
            aria-label={t('composer.worktrees')}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                close();
              }
            }}
          >
            <div className="wt-panel__head">{t('composer.worktrees')}</div>
            {lists.worktrees.length ? (
              <ul className="wt-list wt-list--git">{gitRows}</ul>
            ) : (
              <p className="wt-panel__empty">{lists.loading ? t('composer.worktreesLoading') : lists.reason ? t('composer.worktreesUnavailable', { reason: cleanReason(lists.reason) }) : t('composer.worktreesEmpty')}</p>
            )}
            <div className="wt-panel__actions">
              <button type="button" className="wt-action" onClick={() => (setOpen(false), setDialog({ kind: 'create', chat: false }))}>
                {t('composer.worktreeNew')}
              </button>
              <button type="button" className="wt-action" onClick={() => (setOpen(false), setDialog({ kind: 'create', chat: true }))}>
                {t('composer.worktreeNewChat')}
              </button>
              <button type="button" className="wt-action" onClick={() => (setOpen(false), setDialog({ kind: 'gc' }))}>
                {t('composer.worktreeGc')}
              </button>
              <button type="button" className="wt-action" onClick={openShip}>
                {t('composer.worktreeShip')}
              </button>
            </div>
            <div className="wt-panel__head wt-panel__head--cli">
              <span>{t('composer.cliWorktrees')}</span>
              <button type="button" className="wt-row__remove" aria-label={t('composer.cliWorktreesRefresh')} title={t('composer.cliWorktreesRefresh')} onClick={() => void refreshCli()} disabled={!lists.available}>
                ↻
              </button>
            </div>
            {cliRows.length ? (
              <ul className="wt-list wt-list--cli">{cliRows}</ul>
            ) : (
              <p className="wt-panel__empty">{lists.cliLoading ? t('composer.cliWorktreesLoading') : lists.cliReason || !lists.available ? t('composer.cliWorktreesUnavailable') : t('composer.cliWorktreesEmpty')}</p>
            )}
          </div>
        ) : null}
      </div>
      {changed ? (
        <span className="wt-changed" role="status" title={t('composer.worktreeChangedTip')}>
          {t('composer.worktreeChanged', { n: changed })}
        </span>
      ) : null}
      {dialog ? <WorktreeDialog dialog={dialog} projectPath={projectPath} mainPath={mainPath} home={lists.home} toast={toast} confirm={setConfirm} close={() => setDialog(null)} refresh={refresh} /> : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </div>
  );
}

// ---- Removing ----

interface RemoveOps extends OpenOps {
  refresh: () => Promise<void> | void;
}

function askRemoval(target: { worktreePath: string; branch: string | null; mainPath: string | null; active: boolean }, ops: RemoveOps): void {
  const { t } = ops;
  const message = [t('composer.worktreeRemoveHint'), t('composer.worktreeRemoveConfirm', { branch: target.branch || t('composer.worktreeDetached'), path: target.worktreePath }), target.active ? t('composer.worktreeRemoveCurrentWarn') : ''].filter(Boolean).join('\n\n');
  ops.confirm({ title: t('composer.worktreeRemoveTitle'), message, confirmLabel: t('composer.worktreeRemove'), danger: true, onConfirm: () => void removeWorktree(target, false, ops) });
}

async function removeWorktree(target: { worktreePath: string; mainPath: string | null; active: boolean }, force: boolean, ops: RemoveOps): Promise<void> {
  const { t } = ops;
  if (!target.mainPath) return ops.toast(t('composer.worktreeRemoveFailed'), 4000);
  try {
    await gitWorktreeRemove({ projectPath: target.mainPath, worktreePath: target.worktreePath, force });
  } catch (e) {
    const error = errText(e);
    if (!force && removalNeedsForce(error)) {
      ops.confirm({
        title: t('composer.worktreeRemoveTitle'),
        message: `${t('composer.worktreeRemoveForce')}\n\n${cleanReason(error)}`,
        confirmLabel: t('composer.worktreeRemove'),
        danger: true,
        onConfirm: () => void removeWorktree(target, true, ops),
      });
      return;
    }
    return ops.toast(`${t('composer.worktreeRemoveFailed')}: ${cleanReason(error)}`, 5000);
  }
  // Chats that ran in the removed worktree lose their binding.
  const bound = getWorkspace().sessions.filter((m) => samePath(m.worktreePath as string | undefined, target.worktreePath));
  const unbound = await Promise.all(bound.map((m) => sessionSetWorktree({ id: m.id, worktreePath: null, worktreeBranch: null }).then(
    () => true,
    () => false,
  )));
  if (unbound.some(Boolean)) await reloadSessions().catch(() => {});
  if (target.active) await switchTo(target.mainPath, null, ops);
  else await ops.refresh();
}

// ---- The dialogs ----

type Dialog = { kind: 'create'; chat: boolean } | { kind: 'gc' } | { kind: 'ship'; projectPath: string; branch: string | null };

interface DialogProps {
  dialog: Dialog;
  projectPath: string | null;
  mainPath: string | null;
  home: string | null;
  toast: Toast;
  confirm: (r: ConfirmRequest) => void;
  close: () => void;
  refresh: () => Promise<void> | void;
}

function WorktreeDialog(props: DialogProps) {
  const d = props.dialog;
  if (d.kind === 'create') return <CreateDialog {...props} withChat={d.chat} />;
  if (d.kind === 'gc') return <GcDialog {...props} />;
  return <ShipDialog projectPath={d.projectPath} branch={d.branch} toast={props.toast} close={props.close} />;
}

function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p className="wt-form__error" role="alert">
      {text}
    </p>
  ) : null;
}

// Cancel and the dialog's own action: a form's submit button, or a plain one.
function DialogActions(props: { busy: boolean; close: () => void; form?: string; onSubmit?: () => void; disabled: boolean; children: ReactNode }) {
  const { t } = useTexts();
  return (
    <div className="modal__actions">
      <button type="button" className="button" onClick={props.close} disabled={props.busy}>
        {t('common.cancel')}
      </button>
      <button type={props.form ? 'submit' : 'button'} form={props.form} className="button button--primary" onClick={props.onSubmit} disabled={props.busy || props.disabled}>
        {props.children}
      </button>
    </div>
  );
}

function CreateDialog(props: DialogProps & { withChat: boolean }) {
  const { t } = useTexts();
  const [name, setName] = useState('');
  const [layout, setLayout] = useState<'cli' | 'sibling'>('cli');
  const [start, setStart] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const preview = pathPreview({ name, layout, mainPath: props.mainPath, home: props.home });
  const ops: OpenOps = { toast: props.toast, confirm: props.confirm, t };

  const submit = async () => {
    if (busy || !props.projectPath) return;
    const bad = nameError(name);
    if (bad) return setError(name.trim() ? t('composer.worktreeNameInvalid') : t('composer.worktreeNameRequired'));
    if (startPointError(start)) return setError(t('composer.worktreeRefInvalid'));
    setBusy(true);
    setError(null);
    let closed = false;
    try {
      const made = ((await gitWorktreeAdd({ projectPath: props.projectPath, name: name.trim(), startPoint: start.trim() || null, layout: layoutOf(layout) })) ?? {}) as { path?: string; branch?: string; name?: string };
      if (!made.path) throw new Error('git worktree add failed');
      const branch = made.branch || made.name || t('composer.worktreeDetached');
      closed = true;
      props.close();
      void props.refresh();
      const project = await projectFor(made.path, ops);
      if (!project) return;
      if (props.withChat) {
        const meta = await sessionCreate({ projectId: project.id, title: t('chat.newChatTitle'), scheduled: false });
        const id = String(meta.id);
        await sessionSetWorktree({ id, worktreePath: made.path, worktreeBranch: branch });
        await reloadSessions();
        chat.setProject(project.id);
        chat.open(id);
      } else {
        chat.setProject(project.id);
        await bindViewed(made.path, branch);
      }
    } catch (e) {
      // Past the creation the dialog is gone: the failure becomes a toast.
      if (closed) return props.toast(`${t('composer.worktreeSwitchFailed')}: ${cleanReason(errText(e))}`, 4500);
      setBusy(false);
      setError(cleanReason(errText(e)));
    }
  };

  return (
    <Modal title={props.withChat ? t('composer.worktreeNewChatTitle') : t('composer.worktreeNewTitle')} onClose={() => !busy && props.close()} testId="wt-create">
      <form
        id="wt-create"
        className="wt-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="wt-form__hint">{props.withChat ? t('composer.worktreeNewChatHint') : t('composer.worktreeNewHint')}</p>
        <label className="wt-field">
          <span>{t('composer.worktreeName')}</span>
          <input autoFocus value={name} placeholder="feat-login" maxLength={200} onChange={(e) => (setName(e.target.value), setError(null))} disabled={busy} spellCheck={false} />
        </label>
        <fieldset className="wt-field wt-field--radios" disabled={busy}>
          <legend>{t('composer.worktreeLocation')}</legend>
          <label>
            <input type="radio" name="wt-layout" value="cli" checked={layout === 'cli'} onChange={() => setLayout('cli')} /> {t('composer.worktreeLayoutCli')}
          </label>
          <label>
            <input type="radio" name="wt-layout" value="sibling" checked={layout === 'sibling'} onChange={() => setLayout('sibling')} /> {t('composer.worktreeLayoutSibling')}
          </label>
        </fieldset>
        <label className="wt-field">
          <span>{t('composer.worktreeStartPoint')}</span>
          <input value={start} placeholder={t('composer.worktreeStartPointPlaceholder')} maxLength={400} onChange={(e) => (setStart(e.target.value), setError(null))} disabled={busy} spellCheck={false} />
        </label>
        {preview ? (
          <p className="wt-form__preview" data-testid="wt-path-preview">
            {t('composer.worktreePathPreview', { path: preview })}
          </p>
        ) : null}
        <ErrorLine text={error} />
      </form>
      <DialogActions busy={busy} close={props.close} form="wt-create" disabled={!name.trim()}>
        {busy ? t('composer.worktreeCreating') : props.withChat ? t('composer.worktreeCreateChat') : t('composer.worktreeCreate')}
      </DialogActions>
    </Modal>
  );
}

function GcDialog(props: DialogProps) {
  const { t } = useTexts();
  const [force, setForce] = useState(false);
  const [preview, setPreview] = useState<{ loading: boolean; prunable: string[]; output: string }>({ loading: true, prunable: [], output: '' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const projectPath = props.projectPath;

  useEffect(() => {
    if (!projectPath) return;
    const n = ++seq.current;
    setPreview((p) => ({ ...p, loading: true }));
    setError(null);
    gitWorktreeGc({ projectPath, dryRun: true, force, maxAge: null })
      .then((r) => {
        if (n !== seq.current) return;
        const v = (r ?? {}) as { prunable?: unknown[]; output?: unknown };
        const prunable = (Array.isArray(v.prunable) ? v.prunable : []).map((x) => (typeof x === 'string' ? x : String((x as { path?: unknown })?.path ?? ''))).filter(Boolean);
        setPreview({ loading: false, prunable, output: typeof v.output === 'string' ? v.output : '' });
      })
      .catch((e) => {
        if (n !== seq.current) return;
        setPreview({ loading: false, prunable: [], output: '' });
        setError(cleanReason(errText(e)));
      });
  }, [projectPath, force]);

  const run = async () => {
    if (!projectPath) return;
    setBusy(true);
    setError(null);
    try {
      await gitWorktreeGc({ projectPath, dryRun: false, force, maxAge: null });
      props.close();
      void props.refresh();
    } catch (e) {
      setBusy(false);
      setError(cleanReason(errText(e)));
    }
  };

  const shown = preview.output.trim() || preview.prunable.join('\n');
  return (
    <Modal title={t('composer.worktreeGcTitle')} onClose={() => !busy && props.close()} className="modal--small" testId="wt-gc">
      <p className="wt-form__hint">{t('composer.worktreeGcHint')}</p>
      <label className="wt-check">
        <input type="checkbox" checked={force} disabled={busy} onChange={(e) => setForce(e.target.checked)} /> {t('composer.worktreeGcForce')}
      </label>
      <h3 className="wt-form__sub">{t('composer.worktreeGcPreview')}</h3>
      <div className="wt-gc__preview" role="status" aria-live="polite">
        {preview.loading ? (
          <p>{t('composer.worktreeGcPreviewLoading')}</p>
        ) : preview.prunable.length || shown ? (
          <>
            {preview.prunable.length ? <p>{t('composer.worktreeGcPrunable', { n: preview.prunable.length })}</p> : null}
            {shown ? (
              <pre className="wt-gc__output" tabIndex={0}>
                {maskSecrets(shown).slice(0, 20_000)}
              </pre>
            ) : null}
          </>
        ) : (
          <p>{t('composer.worktreeGcPreviewEmpty')}</p>
        )}
      </div>
      <ErrorLine text={error} />
      <DialogActions busy={busy} close={props.close} onSubmit={() => void run()} disabled={preview.loading}>
        {busy ? t('composer.worktreeGcRunning') : t('composer.worktreeGcConfirm')}
      </DialogActions>
    </Modal>
  );
}

function ShipDialog(props: { projectPath: string; branch: string | null; toast: Toast; close: () => void }) {
  const { t } = useTexts();
  const known = (() => {
    const c = checkBranch(props.branch ?? '');
    return 'branch' in c ? c.branch : null;
  })();
  const [title, setTitle] = useState(() => defaultTitle(known));
  const [body, setBody] = useState('');
  const [wantPr, setWantPr] = useState(true);
  const [draft, setDraft] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<{ url: string; number: number | null } | null>(null);

  const fail = (reason: string, withPr: boolean) => {
    const shown = cleanReason(reason);
    setError(shown);
    props.toast(withPr ? t('composer.worktreeShipFailed', { reason: shown }) : t('composer.worktreeShipPushFailed', { reason: shown }), 6000);
  };

  const submit = async () => {
    if (busy) return;
    const ti = cleanTitle(title);
    if ('error' in ti) return setError(ti.error);
    const bo = cleanBody(body);
    if ('error' in bo) return setError(bo.error);
    setBusy(true);
    setError(null);
    try {
      setStatus(t('composer.worktreeShipPushing'));
      const push = ((await gitPushBranch({ projectPath: props.projectPath }).catch((e) => ({ ok: false, available: true, reason: errText(e) }))) ?? {}) as PushReply;
      let pr: PrReply | null = null;
      if (wantPr) {
        setStatus(t('composer.worktreeShipCreatingPr'));
        pr = ((await ghPrCreate({ projectPath: props.projectPath, title: ti.title, body: bo.body, draft, base: 'main', head: null, repo: null })) ?? {}) as PrReply;
      }
      const result = shipResult(push, pr, wantPr);
      setStatus(null);
      setBusy(false);
      if (result.ok && result.url) return setDone({ url: result.url, number: prNumberFromUrl(result.url) });
      if (result.ok) return props.close();
      fail(result.reason || (wantPr ? pr?.reason : push.reason) || result.summary || 'ship failed', wantPr);
    } catch (e) {
      setStatus(null);
      setBusy(false);
      fail(errText(e), true);
    }
  };

  const openHub = () => {
    props.close();
    try {
      prHubHighlight.set(done?.number ?? null);
      window.location.hash = prHubHash(done?.number ?? null);
    } catch {
      props.toast(t('composer.worktreeShipOpenHubFailed'), 4000);
    }
  };

  if (done)
    return (
      <Modal title={t('composer.worktreeShipSuccessTitle')} onClose={props.close} testId="wt-ship">
        <p>{t('composer.worktreeShipDonePr')}</p>
        <p className="wt-ship__url" data-testid="wt-ship-url">
          {done.url}
        </p>
        <div className="wt-ship__links">
          <button type="button" className="button" disabled={!webLink(done.url)} onClick={() => void openExternalUrl({ url: webLink(done.url) ?? '' }).catch(() => props.toast(t('composer.worktreeShipOpenBrowserFailed'), 3500))}>
            {t('composer.worktreeShipOpenInBrowser')}
          </button>
        </div>
        <div className="modal__actions">
          <button type="button" className="button" onClick={props.close}>
            {t('composer.worktreeShipDone')}
          </button>
          <button type="button" className="button button--primary" onClick={openHub}>
            {t('composer.worktreeShipOpenInHub')}
          </button>
        </div>
      </Modal>
    );

  return (
    <Modal title={t('composer.worktreeShipTitle')} onClose={() => !busy && props.close()} testId="wt-ship">
      <form
        id="wt-ship"
        className="wt-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {known ? <p className="wt-form__hint">{t('composer.worktreeShipBranch', { branch: known })}</p> : null}
        <label className="wt-check">
          <input type="checkbox" checked={wantPr} disabled={busy} onChange={(e) => setWantPr(e.target.checked)} /> {t('composer.worktreeShipCreatePr')}
        </label>
        <label className="wt-field">
          <span>{t('composer.worktreeShipPrTitle')}</span>
          <input autoFocus value={title} onChange={(e) => setTitle(e.target.value)} disabled={busy} />
        </label>
        <label className="wt-field">
          <span>{t('composer.worktreeShipPrBody')}</span>
          <textarea value={body} rows={4} onChange={(e) => setBody(e.target.value)} disabled={busy} />
        </label>
        {wantPr ? (
          <label className="wt-check">
            <input type="checkbox" checked={draft} disabled={busy} onChange={(e) => setDraft(e.target.checked)} /> {t('composer.worktreeShipDraft')}
          </label>
        ) : null}
        {status ? (
          <p className="wt-form__status" role="status">
            {status}
          </p>
        ) : null}
        <ErrorLine text={error} />
      </form>
      <DialogActions busy={busy} close={props.close} form="wt-ship" disabled={!title.trim()}>
        {wantPr ? t('composer.worktreeShipConfirmPr') : t('composer.worktreeShipConfirmPush')}
      </DialogActions>
    </Modal>
  );
}

// Dialogs asked for from outside the menu: a worktree chat's "Ship branch…" and "Remove
// worktree…" in the sidebar.
export function WorktreeRequestDialogs({ toast }: { toast: Toast }) {
  const { t } = useTexts();
  const request = useStore(worktreeRequests);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const asked = useRef<unknown>(null);
  const done = () => worktreeRequests.set(null);

  useEffect(() => {
    if (!request || request.kind !== 'remove' || asked.current === request) return;
    asked.current = request;
    const projectPath = currentProject()?.path ?? null;
    void gitWorktreesList({ projectPath: request.worktreePath })
      .then((r) => readGitWorktrees(r).worktrees.find((w) => w.isMain)?.path ?? null)
      .catch(() => null)
      .then((mainPath) => {
        done();
        askRemoval({ worktreePath: request.worktreePath, branch: request.branch, mainPath, active: samePath(request.worktreePath, projectPath) }, { toast, confirm: setConfirm, t, refresh: () => {} });
      });
  }, [request, t, toast]);

  return (
    <>
      {request?.kind === 'ship' ? <ShipDialog projectPath={request.projectPath} branch={request.branch} toast={toast} close={done} /> : null}
      {confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null}
    </>
  );
}
