import { describe, expect, it } from 'vitest';
import { findProposal, proposalKey } from './proposals';

// Monday 2 March 2026, 08:00 local time.
const now = new Date(2026, 2, 2, 8, 0);
const local = (day: number, hour: number, minute = 0) => new Date(2026, 2, day, hour, minute).toISOString();

const fence = (fields: object, word = 'dovu-automation') => `\`\`\`${word}\n${JSON.stringify(fields)}\n\`\`\``;
const task = { title: 'Standup notes', prompt: 'Summarise yesterday’s commits' };
const read = (fields: object) => findProposal(`Done — I set it up.\n\n${fence({ ...task, ...fields })}`, now)?.input;

describe('reading a proposal', () => {
  it('takes the last block that holds a task, from either fence word, skipping broken ones', () => {
    const reply = [fence({ ...task, title: 'First' }), fence({ ...task, title: 'Second' }, 'json'), '```dovu-automation\n{"title": "Third",\n```', fence({ title: 'Fourth' })].join('\n\n');
    expect(findProposal(reply, now)?.input.title).toBe('Second');
  });

  it.each([
    ['no title', { title: '  ' }],
    ['no prompt', { prompt: undefined }],
  ])('has none with %s', (_, fields) => {
    expect(read(fields)).toBeUndefined();
  });

  it.each([
    ['another fence word', `\`\`\`ts\n${JSON.stringify(task)}\n\`\`\``],
    ['a list', fence([task])],
    ['no block', JSON.stringify(task)],
  ])('has none with %s', (_, reply) => {
    expect(findProposal(reply, now)).toBeNull();
  });

  it('fills what the block leaves out', () => {
    expect(read({})).toEqual({
      ...task,
      enabled: true,
      projectId: null,
      modelId: null,
      effort: null,
      frequency: 'daily',
      time: '09:00',
      weekdays: [],
      notify: 'all',
      nextRunAt: local(2, 9),
    });
  });

  it.each([
    ['weekly', 'weekly'],
    ['Once', 'once'],
    ['每天', 'daily'],
    ['每个工作日', 'weekdays'],
    ['每周一', 'weekly'],
    ['只执行一次', 'once'],
    ['every weekday', 'weekdays'],
    ['once a week', 'weekly'],
    ['每天一次', 'daily'],
    ['hourly', 'daily'],
  ])('reads the frequency %s as %s', (frequency, expected) => {
    expect(read({ frequency })?.frequency).toBe(expected);
  });

  it.each([
    ['7:30', '07:30'],
    [' 23:59 ', '23:59'],
    ['24:00', '09:00'],
    ['9:60', '09:00'],
    ['9:5', '09:00'],
    [930, '09:00'],
  ])('reads the time %s as %s', (time, expected) => {
    expect(read({ time })?.time).toBe(expected);
  });

  it.each([
    [[1, 7, -1, 2.5, '3', 6], [1, 6]],
    ['1,2', []],
  ])('keeps only day numbers 0-6 of %j', (weekdays, expected) => {
    expect(read({ frequency: 'weekly', weekdays })?.weekdays).toEqual(expected);
  });

  it.each([
    ['an instant in UTC is kept', { nextRunAt: '2026-03-02T01:30:00Z' }, '2026-03-02T01:30:00Z'],
    ['an instant with an offset is kept', { nextRunAt: '2026-03-02T09:30:00+08:00' }, '2026-03-02T09:30:00+08:00'],
    ['a time without a zone is computed', { nextRunAt: '2026-03-02T09:30:00', time: '10:00' }, local(2, 10)],
    ['words are computed', { nextRunAt: 'tomorrow', time: '7:00' }, local(3, 7)],
    ['weekly on Wednesday', { frequency: 'weekly', time: '18:15', weekdays: [3] }, local(4, 18, 15)],
    ['once, its time passed today', { frequency: 'once', time: '07:00' }, local(3, 7)],
    ['a paused task', { enabled: false }, null],
  ])('next run: %s', (_, fields, expected) => {
    expect(read(fields)?.nextRunAt).toBe(expected);
  });

  it('keeps the chosen project, model, effort and notification, and a paused state', () => {
    expect(read({ projectId: 'p1', modelId: 'pelmor-2.1', effort: 'high', notify: 'failures', enabled: false })).toMatchObject({
      projectId: 'p1',
      modelId: 'pelmor-2.1',
      effort: 'high',
      notify: 'failures',
      enabled: false,
    });
    expect(read({ effort: '', notify: 'loudly' })).toMatchObject({ effort: null, notify: 'all' });
  });

  it('names a block the same however it was spaced, apart per chat and per block', () => {
    const a = findProposal(fence(task), now)!.block;
    const spaced = findProposal(`\`\`\`json\n\n${JSON.stringify(task)}  \n\`\`\``, now)!.block;
    const other = findProposal(fence({ ...task, time: '10:00' }), now)!.block;
    expect(proposalKey('s1', spaced)).toBe(proposalKey('s1', a));
    expect(proposalKey('s2', a)).not.toBe(proposalKey('s1', a));
    expect(proposalKey('s1', other)).not.toBe(proposalKey('s1', a));
  });
});
