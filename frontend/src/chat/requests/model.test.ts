import { describe, expect, it } from 'vitest';
import {
  answerMap,
  answersOnClick,
  applyPlanEvent,
  canSubmit,
  dismissedPlan,
  entryStatus,
  initialPlan,
  permissionButtons,
  planBarKind,
  planProgress,
  readQuestions,
  restorePlan,
  secondsLeft,
  toggleOption,
  typeAnswer,
  withdrawPlan,
} from './model';

describe('permission answers', () => {
  it.each([
    [
      'only an agent-specific always option',
      [{ optionId: 'x-always-42', kind: 'allow_always', name: 'Always' }],
      'edit',
      ['allow-once', 'x-always-42', 'reject-once'],
    ],
    ['a bash tool without an always option', [{ optionId: 'ok', kind: 'allow_once' }], 'bash', ['ok', 'allow-always-command', 'reject-once']],
    ['web fetch falls back to the domain rule', [], 'web_fetch', ['allow-once', 'allow-always-domain', 'reject-once']],
    ['mcp tools fall back to the mcp rule', [], 'mcp_github', ['allow-once', 'allow-always-mcp', 'reject-once']],
    ['anything else', [], 'edit', ['allow-once', 'always-allow', 'reject-once']],
    [
      'the usual agent set by kind',
      [
        { optionId: 'a1', kind: 'allow_once', name: 'Allow' },
        { optionId: 'a2', kind: 'allow_always', name: 'Always allow' },
        { optionId: 'r1', kind: 'reject_once', name: 'Reject' },
      ],
      'edit',
      ['a1', 'a2', 'r1'],
    ],
    [
      'by id and name when kinds are missing (legacy "id" and "label" keys)',
      [
        { id: 'allow_once', label: 'Yes' },
        { id: 'p', label: 'Allow for this session' },
        { id: 'n', label: 'Deny' },
      ],
      'edit',
      ['allow_once', 'p', 'n'],
    ],
    [
      "a don't-ask-again bash option counts as always",
      [{ optionId: 'dont', name: "Yes, and don't ask again for bash" }],
      'bash',
      ['allow-once', 'dont', 'reject-once'],
    ],
    ['an allow kind without always counts as once', [{ optionId: 'k', kind: 'allow' }], 'x', ['k', 'always-allow', 'reject-once']],
  ])('%s', (_, options, tool, ids) => {
    const b = permissionButtons(options, tool);
    expect(b.map((x) => x.decision)).toEqual(['allow_once', 'allow_session', 'deny']);
    expect(b.map((x) => x.optionId)).toEqual(ids);
  });

  it.each([
    [0, 10, 0, 10],
    [0, 10, 9_100, 1],
    [0, 10, 10_000, 0],
    [0, 10, 25_000, 0],
  ])('countdown from %d of %ds at %dms shows %d', (start, limit, now, left) => {
    expect(secondsLeft(start, limit, now)).toBe(left);
  });
});

describe('questions', () => {
  const one = readQuestions([{ id: 'q1', question: 'Which?', options: [{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }] }]);
  const two = readQuestions([
    { id: 'q1', question: ' Pick ', options: [{ id: 'a', label: 'A' }], multiSelect: true },
    { id: 'q2', question: '', options: [] },
  ]);

  it('one single-choice question answers on the first click; two do not', () => {
    expect(answersOnClick(one)).toBe(true);
    expect(answersOnClick(two)).toBe(false);
  });

  it.each([
    ['nothing answered', {}, false],
    ['only the first', { 0: { selected: ['A'], typed: '' } }, false],
    ['both', { 0: { selected: ['A'], typed: '' }, 1: { selected: [], typed: 'free text' } }, true],
    ['blank typing does not count', { 0: { selected: ['A'], typed: '' }, 1: { selected: [], typed: '  ' } }, false],
  ])('submit with %s: %s', (_, answers, ok) => {
    expect(canSubmit(two, answers)).toBe(ok);
  });

  it('keys are the trimmed question, else the id; typed text wins over picks', () => {
    expect(
      answerMap(two, {
        0: { selected: ['A', 'C'], typed: '' },
        1: { selected: [], typed: ' mine ' },
      }),
    ).toEqual({ Pick: 'A, C', q2: 'mine' });
    expect(answerMap(one, { 0: { selected: ['A'], typed: 'typed' } })).toEqual({ 'Which?': 'typed' });
  });

  it.each([
    ['single: a pick replaces the selection', one[0], { selected: ['A'], typed: '' }, 'B', ['B']],
    ['single: picking the same again clears it', one[0], { selected: ['A'], typed: '' }, 'A', []],
    ['multi: picks add up', two[0], { selected: ['A'], typed: '' }, 'C', ['A', 'C']],
  ])('%s', (_, q, a, label, selected) => {
    expect(toggleOption(q, a, label).selected).toEqual(selected);
  });

  it('typing in a single-choice question clears its pick', () => {
    expect(typeAnswer(one[0], { selected: ['A'], typed: '' }, 'x')).toEqual({ selected: [], typed: 'x' });
    expect(typeAnswer(two[0], { selected: ['A'], typed: '' }, 'x')).toEqual({ selected: ['A'], typed: 'x' });
  });
});

describe('plans', () => {
  it.each([
    ['Done', 'completed'],
    ['in progress', 'in_progress'],
    ['skipped', 'cancelled'],
    ['', 'pending'],
    ['not started', 'pending'],
    ['blocked', 'unknown'],
  ])('entry status %j → %s', (raw, status) => {
    expect(entryStatus(raw)).toBe(status);
  });

  const entries = [
    { content: 'one', status: 'completed' },
    { content: 'two', status: 'in_progress', priority: 'high' },
  ];

  it('a plan with a request asks for review; entries build the body', () => {
    const s = applyPlanEvent(initialPlan('Plan'), { rpcId: 7, toolCallId: 't1', body: '', entries });
    expect(s.newRequest).toBe(true);
    expect(s.state.body).toBe('1. one [completed]\n2. two (high) [in_progress]');
    expect(planBarKind(s.state, false, false)).toBe('review');
  });

  it('after Dismiss, the same tool call without a new request shows nothing; a new request shows it again', () => {
    const shown = applyPlanEvent(initialPlan(), { rpcId: 7, toolCallId: 't1', body: 'B' }).state;
    const closed = dismissedPlan(shown);
    expect(applyPlanEvent(closed, { toolCallId: 't1', body: 'B2' }).ignored).toBe(true);
    expect(applyPlanEvent(closed, { rpcId: null, body: 'B2' }).ignored).toBe(true);
    const again = applyPlanEvent(closed, { rpcId: 8, toolCallId: 't1', body: 'B3' });
    expect(again.ignored).toBe(false);
    expect(again.state.visible).toBe(true);
  });

  it('the last entry turning completed reports completion once, even when the event repeats', () => {
    const a = applyPlanEvent(initialPlan(), { toolCallId: 't', entries }).state;
    const done = [entries[0], { ...entries[1], status: 'completed' }];
    const b = applyPlanEvent(a, { toolCallId: 't', entries: done });
    expect(b.justCompleted).toBe(true);
    expect(applyPlanEvent(b.state, { toolCallId: 't', entries: done }).justCompleted).toBe(false);
    expect(planBarKind(b.state, false, false)).toBe('complete');
  });

  it.each([
    ['nothing visible, plan mode on', initialPlan(), true, false, 'planMode'],
    ['nothing visible, goal mode on', initialPlan(), false, true, 'goal'],
    ['nothing at all', initialPlan(), false, false, null],
    ['entries in progress', applyPlanEvent(initialPlan(), { entries }).state, false, false, 'progress'],
    ['restored and awaiting approval', restorePlan({ body: 'B' }, { found: true, awaitingPlanApproval: true }, 'T'), false, false, 'restored'],
  ])('bar: %s', (_, plan, planMode, goal, kind) => {
    expect(planBarKind(plan, planMode, goal)).toBe(kind);
  });

  it('withdrawing marks the gate stale; an empty plan disappears', () => {
    const withBody = applyPlanEvent(initialPlan(), { rpcId: 1, body: 'B' }).state;
    expect(withdrawPlan(withBody)).toMatchObject({ rpcId: null, gateStale: true, visible: true });
    const empty = { ...initialPlan(), visible: true, rpcId: 3 };
    expect(withdrawPlan(empty)).toMatchObject({ visible: false, barDismissed: true });
  });

  it('progress counts finished entries and finds the current one', () => {
    const p = planProgress(applyPlanEvent(initialPlan(), { entries: [...entries, { content: 'three' }] }).state.entries);
    expect(p).toMatchObject({ done: 1, total: 3, percent: 33 });
    expect(p.current?.content).toBe('two');
  });

  it('nothing stored and nothing found restores the initial state', () => {
    expect(restorePlan(null, { found: false }, 'T')).toEqual(initialPlan('T'));
  });
});
