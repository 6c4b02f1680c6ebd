import { describe, expect, it } from 'vitest';
import { loadAllLanguages, translator } from '../../texts';
import { classifyError, type ErrorKind, type ProviderRoute } from './classify';
import { errorSummary } from './summary';
import { actionLabel, bannerOf } from './banner';

await loadAllLanguages();
const en = translator('en');
const zh = translator('zh');

describe('classification', () => {
  it.each([
    ['SANDBOX_BLOCKED', 'x', {}, 'SANDBOX_BLOCKED'],
    [null, 'bwrap: setting up uid map: Permission denied', {}, 'SANDBOX_BLOCKED'],
    [null, 'turn_timeout', {}, 'TURN_TIMEOUT'],
    [null, 'rpc timeout waiting for session/prompt', {}, 'TURN_TIMEOUT'],
    [null, 'agent_disconnected', {}, 'AGENT_DISCONNECTED'],
    ['CONNECT_FAILED', 'whatever', {}, 'CONNECT_FAILED'],
    ['AUTH_FAILED', 'invalid api key', { custom: true }, 'AUTH_CUSTOM_PROVIDER'],
    ['AUTH_FAILED', 'invalid api key', {}, 'AUTH_API_KEY'],
    ['AUTH_FAILED', 'no auth context', {}, 'AUTH_NO_CONTEXT'],
    ['AUTH_FAILED', 'expired', { authKind: 'none' }, 'AUTH_NO_CONTEXT'],
    ['AUTH_FAILED', 'login expired', {}, 'AUTH_FAILED'],
    [null, 'Please trust project first', {}, 'WORKSPACE_UNTRUSTED'],
    [null, 'Folder for "web" is missing or not a directory', {}, 'PROJECT_MISSING'],
    [null, 'MCP oauth token expired', {}, 'OAUTH_EXPIRED'],
    [null, 'mcp server needs auth (401)', {}, 'MCP_AUTH_FAILED'],
    [null, 'unknown permission option', {}, 'PERMISSION_DENIED'],
    [null, 'pelmor: command not found', {}, 'CLI_NOT_FOUND'],
    [null, '401 Unauthorized', {}, 'AUTH_FAILED'],
    [null, 'HTTP 429 too many requests', {}, 'QUOTA_EXCEEDED'],
    [null, 'ECONNREFUSED 127.0.0.1:443', {}, 'NETWORK_PROVIDER'],
    [null, 'too many agent processes', {}, 'PROCESS_LIMIT'],
    [null, 'failed to connect to agent', {}, 'CONNECT_FAILED'],
    [null, 'agent exited with status 1', {}, 'AGENT_CRASHED'],
    [null, 'the sky is blue', {}, 'GENERIC'],
  ] as [string | null, string, ProviderRoute, ErrorKind][])('%s / %s → %s', (code, message, route, want) => {
    expect(classifyError(code, message, route)).toBe(want);
  });
});

describe('summary', () => {
  it.each([
    ['code, colon and an invalid-key message on a custom route', { content: 'AUTH_FAILED: invalid api key' }, { custom: true }, /^Custom provider auth failed The active route is a custom relay/],
    ['a bold leading code', { content: '**QUOTA_EXCEEDED**\nslow down' }, {}, /^Quota or rate limit /],
    ['a timeout message', { message: 'turn_timeout' }, {}, /^This turn timed out /],
    ['a dropped stream', { content: 'stream disconnected before response.completed' }, {}, /^Connection dropped mid-reply/],
    ['quota words without a code', { content: 'You are out of credits' }, {}, /^Quota or rate limit/],
    ['ANSI colours and stderr are cut', { content: '\u001b[31mweird failure\u001b[0m stderr: secret stuff' }, {}, /^weird failure$/],
    ['internals are skipped for the first line', { content: 'hyper::Error(Connect)\nthe real reason' }, {}, /^the real reason$/],
    ['nothing at all', { content: '' }, {}, /^Request failed\. Please retry\.$/],
  ] as [string, object, ProviderRoute, RegExp][])('%s', (_, input, route, want) => {
    expect(errorSummary(input, en, route)).toMatch(want);
  });

  it('speaks the language it is given', () => {
    expect(errorSummary({ content: '' }, zh)).toBe('请求失败，请重试。');
  });

  it('cuts a long line to 200 characters and an ellipsis', () => {
    expect(errorSummary({ content: 'q'.repeat(250) }, en)).toBe(`${'q'.repeat(200)}…`);
  });
});

describe('banner', () => {
  it.each([
    ['a bare PROCESS_LIMIT line', null, 'PROCESS_LIMIT', 'Agent process limit reached', ['Runtime settings', 'Dismiss']],
    ['a leading code on the line', null, 'CLI_NOT_FOUND: pelmor missing', 'Pelmor CLI not found', ['Open Doctor', 'Set CLI path']],
    ['a timeout in the last error', { code: 'AGENT_CRASHED', message: 'turn_timeout' }, null, 'This turn timed out', ['Retry', 'Dismiss']],
    ['a classified line keeps its own text as the cause', null, 'HTTP 429 too many requests', 'Quota or rate limit', ['Account & keys', 'Dismiss']],
    ['an unknown line offers only Dismiss', null, 'something odd', 'something odd', ['Dismiss']],
  ] as [string, { code: string; message: string } | null, string | null, string, string[]][])('%s', (_, lastError, local, problem, actions) => {
    const b = bannerOf(lastError, local, en)!;
    expect(b.problem).toBe(problem);
    expect(b.actions.map((a) => actionLabel(en, b.kind, a))).toEqual(actions);
  });

  it('shows nothing without an error', () => {
    expect(bannerOf(null, '  ', en)).toBeNull();
  });
});

describe('summary of a summary', () => {
  it.each(['AUTH_FAILED: 401', 'QUOTA_EXCEEDED: slow', 'stream disconnected', ''])('%s stays the same when summarised again', (content) => {
    const once = errorSummary({ content }, en);
    expect(errorSummary({ content: once }, en)).toBe(once);
  });
});
