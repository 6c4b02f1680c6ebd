import { beforeEach, describe, expect, it } from 'vitest';
import { activityKey, addActivity, exportActivity, exportFileName, exportSummaryText, readActivity, redactDetail } from './activity';

// A storage of this test alone.
function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (k) => items.get(k) ?? null,
    key: (i) => [...items.keys()][i] ?? null,
    removeItem: (k) => void items.delete(k),
    setItem: (k, v) => void items.set(k, String(v)),
  };
}

describe('the hook activity store', () => {
  let mem: Storage;
  beforeEach(() => {
    mem = memoryStorage();
  });

  it('keeps 30 rows newest first, without a repeat within a second', () => {
    const now = 1_000_000;
    addActivity({ id: 'a', type: 'TryRun', outcome: 'ok', detail: 'same', atMs: now }, mem, now);
    addActivity({ id: 'b', type: 'TryRun', outcome: 'ok', detail: 'same', atMs: now + 500 }, mem, now + 500);
    expect(readActivity(mem).map((r) => r.id)).toEqual(['a']);
    for (let i = 0; i < 31; i += 1) addActivity({ id: `r${i}`, outcome: 'fail', detail: `d${i}`, atMs: now + 2000 * (i + 1) }, mem);
    const rows = readActivity(mem);
    expect(rows).toHaveLength(30);
    expect(rows[0].id).toBe('r30');
    expect(rows.at(-1)?.id).toBe('r1');
    expect(addActivity({ outcome: 'odd' }, mem)).toHaveLength(30);
    mem.setItem(activityKey, '{broken');
    expect(readActivity(mem)).toEqual([]);
  });

  it('masks details and exports the filtered rows', () => {
    expect(redactDetail('\u001b[31mtoken: abcdef123\u001b[0m  and   Bearer abcdefghij')).toBe('token=[REDACTED] and Bearer [REDACTED]');
    addActivity({ id: 'x', type: 'TryRun', outcome: 'ok', detail: 'password=hunter22', hookName: 'a.sh', atMs: 1 }, mem);
    addActivity({ id: 'y', type: 'TryRun', outcome: 'skip', detail: 'refused', atMs: 5000 }, mem);
    const record = exportActivity(readActivity(mem), 'ok', new Date('2026-12-19T05:00:00.000Z'));
    expect(record).toMatchObject({ kind: 'hooks_activity', count: 1, truncated: false, summary: { ok: 1, total: 1 }, filter: { outcome: 'ok' } });
    expect(JSON.stringify(record)).not.toContain('hunter22');
    expect(exportFileName(record.generatedAt)).toBe('pelmor-gui-hooks-activity-2026-12-19-05-00-00.json');
    expect(exportSummaryText(record)).toContain('[OK] TryRun');
  });
});
