import { describe, expect, it } from 'vitest';
import { checkSchema, parseReply, phaseOf, pushPhase, usageDetail, type PhaseEntry } from './schema';

describe('schema check', () => {
  it.each([
    ['', 'empty'],
    ['[1,2]', 'not_object'],
    ['3', 'not_object'],
    ['null', 'not_object'],
    ['{"a":', 'invalid_json'],
    [`{"a":"${'x'.repeat(300_000)}"}`, 'too_large'],
  ])('%j fails as %s', (input, kind) => {
    expect(checkSchema(input)).toEqual({ ok: false, kind });
  });

  it('an empty object passes as the two characters {}', () => {
    expect(checkSchema('  {}  ')).toMatchObject({ ok: true, text: '{}' });
  });

  it('a schema whose compact form fits but whose indented form does not fails', () => {
    const many = Object.fromEntries(Array.from({ length: 22_000 }, (_, i) => [`k${i}`, 1]));
    const compact = JSON.stringify(many);
    expect(compact.length).toBeLessThan(262_144);
    expect(checkSchema(compact)).toEqual({ ok: false, kind: 'too_large' });
  });
});

const schema = '{"type":"object","required":["name","age"],"properties":{"age":{"type":"integer"}}}';

describe('reading a reply', () => {
  it.each([
    ['a fenced json block after words', 'Here you go:\n```json\n{"name":"Ada","age":36}\n```', false, 'complete', { name: 'Ada', age: 36 }],
    ['words around one nested object', 'Result: {"a":{"b":[1,2]},"s":"}"} — done', false, 'complete', { a: { b: [1, 2] }, s: '}' }],
    ['a bare array', '[1, 2]', false, 'complete', [1, 2]],
    ['a scalar does not count', '42', false, 'invalid', undefined],
    ['empty', '   ', true, 'empty', undefined],
  ])('%s', (_n, text, streaming, kind, value) => {
    const f = parseReply(text, streaming);
    expect(f.kind).toBe(kind);
    if (value !== undefined) expect(f.value).toEqual(value);
  });

  it('an unfinished object while streaming is partial with the keys seen; finished it is invalid', () => {
    const text = '{"name": "Ada", "nested": {"x": 1}, "age": 3';
    const live = parseReply(text, true);
    expect(live).toMatchObject({ kind: 'partial', keys: ['name', 'nested', 'age'], depth: 1 });
    expect(phaseOf(live, schema).phase).toBe('partial');
    expect(phaseOf(parseReply(text, false), schema).phase).toBe('invalid_json');
  });

  it.each([
    ['an object missing a required field', '{"name":"Ada"}', 'schema_mismatch', ['age']],
    ['an array misses every required field', '["Ada"]', 'schema_mismatch', ['name', 'age']],
    ['only top-level type and required are read', '{"name":"Ada","age":3.5}', 'valid', []],
  ])('%s', (_n, text, phase, missing) => {
    expect(phaseOf(parseReply(text, false), schema)).toEqual({ phase, missing });
  });

  it('without a schema that passes the check, any complete reply is valid', () => {
    expect(phaseOf(parseReply('["x"]', false), '[1]').phase).toBe('valid');
  });
});

describe('phase history and usage', () => {
  it('a repeated phase updates the last entry; at most 32 are kept', () => {
    let h: PhaseEntry[] = [];
    h = pushPhase(h, { phase: 'partial', length: 3, at: 1 });
    h = pushPhase(h, { phase: 'partial', length: 9, at: 2 });
    expect(h).toEqual([{ phase: 'partial', length: 9, at: 2, keys: undefined }]);
    for (let i = 0; i < 40; i++) h = pushPhase(h, { phase: i % 2 ? 'valid' : 'invalid_json', length: i, at: i });
    expect(h).toHaveLength(32);
    expect(h[31].length).toBe(39);
  });

  it.each([
    [{ input: 10.7, output: 5 }, { kind: 'inout', input: 10, output: 5 }],
    [{ input: 10, output: -1, total: null }, { kind: 'total', total: 10 }],
    [{ total: 99 }, { kind: 'total', total: 99 }],
    [{ input: NaN }, null],
  ])('usage %j', (u, d) => {
    expect(usageDetail(u)).toEqual(d);
  });
});
