import { describe, expect, it } from 'vitest';
import { doctorFindings, findingAuthAction, findingCounts, findingSlug, searchFindings, serverStatusMap } from './health';
import { judgeDoctorRun } from './McpOauthWizard';
import { classCounts, classifyEntries, classifyMcpError, filterEntries, serverClassOf, summaryText, type McpListEntry } from './statusDialog';

const report = {
  servers: [
    { name: 'Every Thing', healthy: true, checks: [{ label: 'connect', passed: true, detail: '11 tools' }, { label: 'Tools list', detail: 'slow', hint: 'retry later' }] },
    { name: 'prot', healthy: false, checks: [{ label: 'auth', passed: false, detail: 'AuthRequired resource_metadata="http://127.0.0.1:5/.well-known/oauth-protected-resource/mcp"' }] },
    { name: 'down', error: 'spawn failed: ENOENT' },
    { name: 'quiet', healthy: true },
    { name: 'talk', message: 'connection refused' },
  ],
  issues: [
    { serverName: 'prot', message: 'Bearer abcdefgh123 rejected', level: 'recommend' },
    'global note without a server',
    'global note without a server',
  ],
};

describe('doctor findings', () => {
  it('gives one row per check, issue, error and message, with ids, levels and redacted texts', () => {
    const rows = doctorFindings(report);
    expect(rows.map((f) => [f.id, f.level, f.title, f.server])).toEqual([
      ['every-thing.check.0.connect', 'ok', 'connect', 'Every Thing'],
      ['every-thing.check.1.tools-list', 'warn', 'Tools list', 'Every Thing'],
      ['prot.check.0.auth', 'fail', 'auth', 'prot'],
      ['down.error', 'fail', 'Server error', 'down'],
      ['quiet.healthy', 'ok', 'Healthy', 'quiet'],
      ['talk.message', 'fail', 'connection refused', 'talk'],
      ['issue.0.prot', 'warn', '[REDACTED] rejected', 'prot'],
      ['issue.1.global-note-without-a-server', 'warn', 'global note without a server', null],
      ['issue.2.global-note-without-a-server', 'warn', 'global note without a server', null],
    ]);
    expect(rows[1].detail).toBe('slow — retry later');
    expect(findingCounts(rows)).toEqual({ ok: 2, warn: 4, fail: 3, total: 9 });
    expect(searchFindings(rows, 'ENOENT').map((f) => f.id)).toEqual(['down.error']);
  });

  it('keeps unscoped findings only when no server is chosen, and falls back on the raw text', () => {
    expect(doctorFindings(report, 'PROT').map((f) => f.id)).toEqual(['prot.check.0.auth', 'issue.0.prot']);
    expect(doctorFindings({ rawText: 'boom' })).toEqual([{ id: 'raw', level: 'fail', title: 'Doctor output', detail: 'boom', server: null }]);
    expect(doctorFindings(null)).toEqual([]);
    expect(findingSlug(`  A/B  ${'x'.repeat(60)}`)).toBe(`a-b-${'x'.repeat(44)}`);
  });

  it('asks for a sign-in only from findings that are not ok', () => {
    const rows = doctorFindings(report);
    expect(findingAuthAction(rows.find((f) => f.id === 'prot.check.0.auth')!)?.kind).toBe('authorize');
    expect(findingAuthAction({ id: 'x', level: 'ok', title: 'AuthRequired', detail: '401', server: 'x' })).toBeNull();
    expect(findingAuthAction({ id: 'x', level: 'fail', title: 'oauth failed', detail: 'invalid_grant', server: 'x' })?.kind).toBe('retry');
  });

  it('lets the wizard read a sign-in need from a finding when the server has no status', () => {
    const onlyIssues = { issues: [{ server: 'ghost', message: 'AuthRequired for ghost', level: 'fail' }] };
    expect(judgeDoctorRun({ report: onlyIssues, error: null }, 'ghost').stillNeedsAuth).toBe(true);
    expect(judgeDoctorRun({ report: { servers: [{ name: 'ghost', healthy: true }] }, error: null }, 'ghost').stillNeedsAuth).toBe(false);
  });
});

const entry = (name: string, more: Partial<McpListEntry> = {}): McpListEntry => ({
  name,
  transport: 'stdio',
  target: `npx ${name}`,
  vendor: null,
  compatibilityStatus: null,
  enabled: true,
  ...more,
});

describe('status dialog classes', () => {
  const statuses = serverStatusMap(report);
  it.each([
    ['switched off, even when healthy', entry('quiet', { enabled: false }), 'disabled'],
    ['compatibility says skipped', entry('x', { compatibilityStatus: 'Skipped' }), 'disabled'],
    ['"not disabled but enabled"', entry('x', { compatibilityStatus: 'disabled then enabled' }), 'unknown'],
    ['doctor asks for auth', entry('prot'), 'oauth'],
    ['doctor error', entry('down'), 'error'],
    ['doctor healthy', entry('quiet'), 'ok'],
    ['compatibility reads 401', entry('x', { compatibilityStatus: 'HTTP 401' }), 'oauth'],
    ['compatibility ok', entry('x', { compatibilityStatus: 'compatible' }), 'ok'],
    ['nothing known', entry('x'), 'unknown'],
  ])('%s', (_, item, cls) => expect(serverClassOf(item, statuses.get(item.name))).toBe(cls));

  it('filters, counts and copies what is shown', () => {
    const list = classifyEntries([entry('quiet'), entry('prot', { transport: 'http', target: 'https://h/mcp' }), entry('off', { enabled: false })], statuses);
    expect(classCounts(list)).toEqual({ ok: 1, error: 0, oauth: 1, disabled: 1, unknown: 0 });
    expect(filterEntries(list, 'oauth', '').map((c) => c.entry.name)).toEqual(['prot']);
    expect(filterEntries(list, 'all', 'HTTPS://H').map((c) => c.entry.name)).toEqual(['prot']);
    const label = (c: string) => c.toUpperCase();
    expect(summaryText(filterEntries(list, 'all', 'h/mcp'), '1 servers', label)).toBe(
      '1 servers\n- prot [OAUTH] http → https://h/mcp — auth — AuthRequired resource_metadata="http://127.0.0.1:5/.well-known/oauth-protected-resource/mcp"',
    );
    expect(summaryText(filterEntries(list, 'error', ''), '0 servers', label)).toBe('0 servers\n(none)');
  });

  it.each([
    ['cli not found', 'cli_missing', true],
    ['spawn pelmor ENOENT', 'cli_missing', true],
    ['Extensions require the Pelmor desktop window (desktop app)', 'host_only', true],
    ['unknown command "mcp" for pelmor', 'cli_too_old', true],
    ['mcp doctor timed out after 60s', 'timeout', true],
    ['invalid JSON at line 1', 'parse', false],
    ['invoke failed: bridge closed', 'host_error', false],
    ['', 'other', false],
  ])('error "%s" is %s', (text, kind, soft) => expect(classifyMcpError(text)).toMatchObject({ kind, soft }));

  it('knows the page\'s own desktop-host text in any language', () => {
    expect(classifyMcpError('扩展需要 Pelmor 桌面窗口。', '扩展需要 Pelmor 桌面窗口。')).toMatchObject({ kind: 'host_only', soft: true });
  });
});
