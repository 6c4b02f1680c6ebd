// The composer's pickers for the model, the reasoning effort and the permission policy.
// Their values come from the host's resolved composer preferences for the chat; a change is
// stored through the host, and "Full access" asks twice before it is applied.
import { memo, useEffect, useMemo, useState } from 'react';
import { useTexts } from '../../app/context';
import { ConfirmDialog, type ConfirmRequest } from '../../app/ui';
import { hasHost } from '../../client/host';
import { composerPrefsResolve, composerPrefsSet, modelsListAvailable, sessionSetPolicy } from '../../generated/commands';
import { useWorkspace } from '../seam/live';
import { ModelMenu } from './ModelMenu';
import { efforts, policies, policyAppliedEvent, readModels, type ModelEntry } from './prefs';
import { invokeCommand } from '../../ipc';
import { announceRoutes, pickUpsertArgs, providerRoutesChangedEvent, readCustomValue, readRoutes, type CustomRoutes, type RoutesChange } from './customModels';

type Toast = (text: string, ms?: number) => void;
const errorOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const camel = (id: string) => id.replace(/_(\w)/g, (_, c: string) => c.toUpperCase());

export type PickerState = ReturnType<typeof usePickers>;

// One chat's model, effort and policy, shared by the composer's selects and the phone's
// tools sheet so both show and change the same values.
export function usePickers(toast: Toast) {
  const { t } = useTexts();
  const sessionId = useWorkspace((s) => s.viewedSessionId);
  const projectId = useWorkspace((s) => s.currentProjectId);
  const busy = useWorkspace((s) => s.view.state === 'streaming' || s.view.state === 'awaiting_permission');
  const [models, setModels] = useState<ModelEntry[]>(() => readModels(null));
  const [modelId, setModelId] = useState('pelmor-2.1');
  const [effort, setEffort] = useState('high');
  const [policy, setPolicy] = useState('ask');
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [routes, setRoutes] = useState<CustomRoutes | null>(null);

  // The custom providers' models join the picker; a build without the provider commands
  // simply shows none.
  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    invokeCommand('providers_list')
      .then((r) => live && setRoutes(readRoutes(r)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // A route used, or a provider saved or deleted, in the settings page.
  useEffect(() => {
    const changed = (e: Event) => {
      const next = readRoutes((e as CustomEvent<RoutesChange>).detail?.routes);
      if (next) setRoutes(next);
    };
    window.addEventListener(providerRoutesChangedEvent, changed);
    return () => window.removeEventListener(providerRoutesChangedEvent, changed);
  }, []);

  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    modelsListAvailable()
      .then((r) => live && setModels(readModels(r)))
      .catch(() => live && setModels(readModels(null)));
    return () => {
      live = false;
    };
  }, []);

  // The effective values for this chat; a failure keeps the ones shown.
  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    composerPrefsResolve({ projectId, sessionId })
      .then((r) => {
        const v = (r ?? {}) as Record<string, unknown>;
        if (!live) return;
        if (typeof v.modelId === 'string' && v.modelId) setModelId(v.modelId);
        if (typeof v.effort === 'string' && v.effort) setEffort(v.effort);
        if (typeof v.permissionPolicy === 'string' && v.permissionPolicy) setPolicy(v.permissionPolicy);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [projectId, sessionId]);

  useEffect(() => {
    const applied = (e: Event) => {
      const next = (e as CustomEvent<unknown>).detail;
      if (typeof next === 'string' && (policies as readonly string[]).includes(next)) setPolicy(next);
    };
    window.addEventListener(policyAppliedEvent, applied);
    return () => window.removeEventListener(policyAppliedEvent, applied);
  }, []);

  const model = models.find((m) => m.id === modelId);
  const offered = model?.efforts.length ? model.efforts : [...efforts];

  // The mirror has no way to store these; a phone is told to use the desktop app.
  const failed = (e: unknown) => ((e as { code?: unknown } | null)?.code === 'UNSUPPORTED' ? toast(t('mirror.desktopOnly'), 3200) : toast(errorOf(e), 4000));

  const store = (patch: { modelId?: string; effort?: string }) => void composerPrefsSet({ projectId, sessionId, ...patch }).catch(failed);

  const applyPolicy = (next: string) =>
    void sessionSetPolicy({ policy: next, projectId, sessionId })
      .then(() => setPolicy(next))
      .catch(failed);

  const pickPolicy = (next: string) => {
    if (next !== 'always_approve') return applyPolicy(next);
    setConfirm({
      title: t('chat.composer.policy.alwaysApprove'),
      message: t('chat.composer.fullAccess.first'),
      confirmLabel: t('common.confirm'),
      danger: true,
      onConfirm: () =>
        setConfirm({
          title: t('chat.composer.policy.alwaysApprove'),
          message: t('chat.composer.fullAccess.second'),
          confirmLabel: t('common.confirm'),
          danger: true,
          onConfirm: () => applyPolicy(next),
        }),
    });
  };

  const pickModel = (id: string) => {
    const custom = readCustomValue(id);
    if (custom) {
      const provider = routes?.providers.find((p) => p.id === custom.providerId);
      if (!provider) return;
      void invokeCommand('providers_upsert', pickUpsertArgs(provider, custom.modelId))
        .then(() => invokeCommand('providers_activate', { source: 'custom', providerId: provider.id }))
        .then((r) => announceRoutes({ routes: r, reason: 'use', respawned: true }))
        .catch(failed);
      return;
    }
    if (routes?.activeSource === 'custom')
      void invokeCommand('providers_activate', { source: 'official' })
        .then((r) => announceRoutes({ routes: r, reason: 'use', respawned: true }))
        .catch(failed);
    setModelId(id);
    const m = models.find((x) => x.id === id);
    const keep = !m?.efforts.length || m.efforts.includes(effort) ? effort : m.efforts[0];
    if (keep !== effort) setEffort(keep);
    store({ modelId: id, effort: keep });
  };

  // The custom route's context window, saved in its provider's table with everything else as
  // stored; then the provider list is read again. Null when saved, else the failure's text.
  const saveWindow = async (tokens: number): Promise<string | null> => {
    const provider = routes?.activeSource === 'custom' ? routes.providers.find((p) => p.id === routes.activeProviderId) : undefined;
    if (!provider) return null;
    try {
      await invokeCommand('providers_upsert', { ...pickUpsertArgs(provider, provider.model), contextWindow: tokens });
      const next = readRoutes(await invokeCommand('providers_list'));
      if (next) setRoutes(next);
      return null;
    } catch (e) {
      return errorOf(e);
    }
  };

  const pickEffort = (next: string) => {
    setEffort(next);
    store({ effort: next });
  };

  const confirmNode = confirm ? <ConfirmDialog request={confirm} close={() => setConfirm(null)} /> : null;
  // One object while nothing it holds changed, so the pickers are not rendered again on every
  // keystroke in the composer. The actions only read what is listed here.
  return useMemo(
    () => ({ models, modelId, model, effort, offered, policy, busy, pickModel, pickEffort, pickPolicy, confirmNode, routes, saveWindow }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [models, modelId, effort, policy, busy, confirm, projectId, sessionId, t, toast, routes],
  );
}

export const effortKey = (x: string) => `chat.composer.effort.${x === 'max' ? 'xhigh' : x}`;
export const policyKey = (p: string) => `chat.composer.policy.${camel(p)}`;

export const Pickers = memo(function Pickers({ state }: { state: PickerState }) {
  const { t } = useTexts();
  const { policy, busy, pickPolicy } = state;
  return (
    <>
      <ModelMenu state={state} />
      <select className="composer__pick" aria-label={t('chat.composer.policy')} title={t('chat.composer.policyHint')} value={policy} disabled={busy} onChange={(e) => pickPolicy(e.target.value)}>
        {policies.map((p) => (
          <option key={p} value={p} title={t(`chat.composer.policy.${camel(p)}.hint`)}>
            {t(policyKey(p))}
          </option>
        ))}
      </select>
    </>
  );
});

