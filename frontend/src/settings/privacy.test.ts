import { describe, expect, it } from 'vitest';
import { otelChecklist, otelEnvTemplate, privacyChanges, privacyDirty, privacyForm, privacyStatus, toggleTri } from './privacy';

const unset = { fileExists: true, telemetry: null, traceUpload: null, mixpanelEnabled: null, disableCodebaseUpload: null, disableWorkspaceTeleport: null };

describe('privacy tri-state form', () => {
  it.each([
    ['unset', 'on'],
    ['on', 'off'],
    ['off', 'on'],
  ] as const)('toggling %s gives %s', (from, to) => {
    expect(toggleTri(from)).toBe(to);
  });

  it('never reads unset as off and sends only what changed', () => {
    const loaded = privacyForm({ ...unset, traceUpload: false, telemetry: 'yes' });
    expect(loaded).toEqual({ telemetry: 'unset', traceUpload: 'off', mixpanelEnabled: 'unset', disableCodebaseUpload: 'unset', disableWorkspaceTeleport: 'unset' });
    expect(privacyDirty(loaded, loaded)).toBe(false);
    const form = { ...loaded, telemetry: toggleTri(loaded.telemetry) };
    expect(privacyChanges(loaded, form)).toEqual({ telemetry: true, traceUpload: null, mixpanelEnabled: null, disableCodebaseUpload: null, disableWorkspaceTeleport: null });
    expect(privacyChanges(loaded, { ...loaded, traceUpload: 'on' }).traceUpload).toBe(true);
  });

  it.each([
    [{ ...unset, fileExists: false }, { kind: 'missing', total: 5 }],
    [unset, { kind: 'noneSet', total: 5, set: 0, unset: 5 }],
    [{ ...unset, telemetry: true, traceUpload: false }, { kind: 'someSet', total: 5, set: 2, unset: 3 }],
    [{ fileExists: true, telemetry: true, traceUpload: false, mixpanelEnabled: true, disableCodebaseUpload: false, disableWorkspaceTeleport: true }, { kind: 'allSet', total: 5, set: 5 }],
  ])('status of %j', (view, status) => {
    expect(privacyStatus(view)).toEqual(status);
  });
});

describe('external OpenTelemetry checklist', () => {
  it.each([
    ['', 'unset', 'unset', 'unset'],
    ['[telemetry]\notel_enabled = true\notel_logs_exporter = "otlp"\n', 'done', 'done', 'ready'],
    ['[telemetry]\r\notel_enabled = true # on\r\n', 'done', 'unset', 'incomplete'],
    ['[telemetry]\notel_metrics_exporter = \'console\'\n', 'unset', 'done', 'incomplete'],
    ['[telemetry]\notel_enabled = false\notel_metrics_exporter = "otlp"\n', 'missing', 'done', 'off'],
    ['[telemetry]\notel_enabled = true\notel_metrics_exporter = "none"\n', 'done', 'missing', 'incomplete'],
    // The same keys in another table, or commented out, switch nothing on.
    ['[features]\notel_enabled = true\n[telemetry]\n# otel_logs_exporter = "otlp"\n', 'unset', 'unset', 'unset'],
  ])('%j reads master %s, exporter %s: %s', (preview, master, exporter, status) => {
    expect(otelChecklist(preview)).toEqual({ master, exporter, status });
  });

  it('copies a template that switches both halves on and holds no secret', () => {
    expect(otelEnvTemplate).toContain('export PELMOR_EXTERNAL_OTEL=1\n');
    expect(otelEnvTemplate).toContain('Authorization=Bearer <REDACTED>');
    expect(otelEnvTemplate.split('\n').slice(0, 4).every((l) => l.startsWith('# '))).toBe(true);
  });
});
