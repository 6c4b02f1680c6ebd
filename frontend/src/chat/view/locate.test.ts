import { describe, expect, it } from 'vitest';
import { appendDraft } from '../composer/send';
import { parseMessageLink } from './locate';

describe('message links', () => {
  it.each([
    ['#/session/c1/m/m2', { sessionId: 'c1', messageId: 'm2' }],
    ['#/session/a%20b/m/u-17%3A3', { sessionId: 'a b', messageId: 'u-17:3' }],
    ['#/session/c1/m/' + 'x'.repeat(256), { sessionId: 'c1', messageId: 'x'.repeat(256) }],
    ['#/session/c1/m/' + 'x'.repeat(257), null],
    ['#/session/c1/m/bad%2Fid', null],
    ['#/session/c1/m/%E0%A4%A', null],
    ['#/session/c1', null],
    ['#/settings/general', null],
  ])('%s', (hash, want) => {
    expect(parseMessageLink(hash)).toEqual(want);
  });
});

describe('adding text to the draft', () => {
  it.each([
    ['', 'quote', 'quote'],
    ['draft', 'quote', 'draft\n\nquote'],
    ['draft ', 'quote', 'draft quote'],
    ['draft\n', 'quote', 'draft\nquote'],
  ])('%j + %j', (draft, text, want) => {
    expect(appendDraft(draft, text)).toBe(want);
  });
});
