import { describe, expect, it } from 'vitest';
import { sameJson } from './same-json';

describe('sameJson', () => {
  const cases: [string, unknown, unknown, boolean][] = [
    ['equal texts', 'a', 'a', true],
    ['different texts', 'a', 'b', false],
    ['number and its text', 1, '1', false],
    ['null and null', null, null, true],
    ['null and an object', null, {}, false],
    ['false and null', false, null, false],
    ['equal arrays', [1, 'x', null], [1, 'x', null], true],
    ['arrays in another order', [1, 2], [2, 1], false],
    ['a longer array', [1], [1, 1], false],
    ['an array and an object', [], {}, false],
    ['members in another order', { a: 1, b: [true] }, { b: [true], a: 1 }, true],
    ['a member more', { a: 1 }, { a: 1, b: 2 }, false],
    ['a member less', { a: 1, b: 2 }, { a: 1 }, false],
    ['a member null against missing', { a: null }, {}, false],
    ['a deep difference', { s: [{ tail: 'x\ny' }] }, { s: [{ tail: 'x\nz' }] }, false],
    ['a deep equality', { s: [{ tail: 'x\ny', pid: null }] }, { s: [{ tail: 'x\ny', pid: null }] }, true],
  ];
  it.each(cases)('%s', (_name, a, b, equal) => {
    expect(sameJson(a, b)).toBe(equal);
    expect(sameJson(b, a)).toBe(equal);
  });
});
