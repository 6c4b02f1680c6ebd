// The privacy keys of the agent tool's config.toml as the Privacy tab edits them. Each key is
// set on, set off or not set at all; "not set" is never shown as off, because the agent tool
// (or its environment) then decides.
import type { TriState } from './model';
import { triState } from './model';

export const privacyKeys = [
  ['telemetry', '[features] telemetry · PELMOR_TELEMETRY_ENABLED'],
  ['traceUpload', '[telemetry] trace_upload · PELMOR_TELEMETRY_TRACE_UPLOAD'],
  ['mixpanelEnabled', '[telemetry] mixpanel_enabled · PELMOR_TELEMETRY_MIXPANEL_ENABLED'],
  ['disableCodebaseUpload', '[harness] disable_codebase_upload'],
  ['disableWorkspaceTeleport', '[harness] disable_workspace_teleport'],
] as const;

export type PrivacyKey = (typeof privacyKeys)[number][0];
export type PrivacyForm = Record<PrivacyKey, TriState>;

export function privacyForm(view: Record<string, unknown>): PrivacyForm {
  const form = {} as PrivacyForm;
  for (const [key] of privacyKeys) form[key] = triState(view[key]);
  return form;
}

// A click on a key: an unset key becomes on; a set key flips.
export function toggleTri(state: TriState): TriState {
  return state === 'on' ? 'off' : 'on';
}

// The save's arguments: null for every key whose value did not change (the file keeps it).
export function privacyChanges(loaded: PrivacyForm, form: PrivacyForm): Record<PrivacyKey, boolean | null> {
  const out = {} as Record<PrivacyKey, boolean | null>;
  for (const [key] of privacyKeys) out[key] = form[key] !== loaded[key] && form[key] !== 'unset' ? form[key] === 'on' : null;
  return out;
}

export function privacyDirty(loaded: PrivacyForm, form: PrivacyForm): boolean {
  return Object.values(privacyChanges(loaded, form)).some((v) => v !== null);
}

export type PrivacyStatus =
  | { kind: 'missing'; total: number }
  | { kind: 'allSet'; total: number; set: number }
  | { kind: 'someSet'; total: number; set: number; unset: number }
  | { kind: 'noneSet'; total: number; set: number; unset: number };

export function privacyStatus(view: Record<string, unknown>): PrivacyStatus {
  const total = privacyKeys.length;
  if (view.fileExists === false) return { kind: 'missing', total };
  const set = privacyKeys.filter(([key]) => typeof view[key] === 'boolean').length;
  const unset = total - set;
  if (unset === 0) return { kind: 'allSet', total, set };
  if (set === 0) return { kind: 'noneSet', total, set, unset };
  return { kind: 'someSet', total, set, unset };
}

// ---- External OpenTelemetry: a read-only checklist over the [telemetry] table as the
// redacted preview shows it. The page cannot see the agent's environment, so a switch made
// only there reads as unset, never as off.

export type OtelStep = 'done' | 'missing' | 'unset';
export interface OtelChecklist {
  master: OtelStep;
  exporter: OtelStep;
  status: 'ready' | 'incomplete' | 'off' | 'unset';
}

function telemetryValues(preview: string): Map<string, string> {
  const out = new Map<string, string>();
  let section = '';
  for (const raw of preview.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('[')) {
      const end = line.indexOf(']');
      section = end > 0 ? line.slice(1, end).trim() : '';
      continue;
    }
    if (section !== 'telemetry' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) continue;
    let value = line.slice(eq + 1).trim();
    const hash = value.startsWith('"') ? -1 : value.indexOf('#');
    if (hash >= 0) value = value.slice(0, hash).trim();
    const quoted = /^"([^"]*)"|^'([^']*)'/.exec(value);
    out.set(line.slice(0, eq).trim(), quoted ? (quoted[1] ?? quoted[2] ?? '') : value);
  }
  return out;
}

export function otelChecklist(preview: string): OtelChecklist {
  const values = telemetryValues(preview);
  const enabled = values.get('otel_enabled')?.toLowerCase();
  const master: OtelStep = enabled === 'true' ? 'done' : enabled === 'false' ? 'missing' : 'unset';
  const exporters = ['otel_metrics_exporter', 'otel_logs_exporter'].map((k) => values.get(k)?.toLowerCase());
  const exporter: OtelStep = exporters.some((v) => v === 'otlp' || v === 'console') ? 'done' : exporters.some((v) => v !== undefined) ? 'missing' : 'unset';
  const status = master === 'done' && exporter === 'done' ? 'ready' : master === 'missing' ? 'off' : master === 'done' || exporter === 'done' ? 'incomplete' : 'unset';
  return { master, exporter, status };
}

export const otelEnvTemplate = [
  '# External OpenTelemetry is a dual opt-in: the master switch and at least one exporter.',
  '# Either half alone enables nothing.',
  '# Content-free by default: prompts and tool details are not exported unless you opt in.',
  '# Collector authentication goes only through environment headers; the app never writes collector secrets.',
  'export PELMOR_EXTERNAL_OTEL=1',
  'export OTEL_METRICS_EXPORTER=otlp',
  'export OTEL_LOGS_EXPORTER=otlp',
  'export OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf',
  'export OTEL_EXPORTER_OTLP_ENDPOINT=https://otel-collector.example:4318',
  'export OTEL_EXPORTER_OTLP_HEADERS="Authorization=Bearer <REDACTED>"',
  '# export OTEL_LOG_USER_PROMPTS=0',
  '# export OTEL_LOG_TOOL_DETAILS=0',
  '# [telemetry]',
  '# otel_enabled = true',
  '# otel_metrics_exporter = "otlp"',
  '# otel_logs_exporter = "otlp"',
  '# otel_endpoint = "https://otel-collector.example:4318"',
  '# otel_protocol = "http/protobuf"',
  '',
].join('\n');
