import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

describe('errorText', () => {
  it('gives the message, the string or indented JSON', () => {
    const cases: [unknown, string][] = [
      [new Error('boom'), 'boom'],
      [new TypeError('bad type'), 'bad type'],
      ['profile name is required', 'profile name is required'],
      ['line one\nline two', 'line one\nline two'],
      ['', ''],
      [{ code: 5, detail: { port: 1080 } }, '{\n  "code": 5,\n  "detail": {\n    "port": 1080\n  }\n}'],
      [[1, 'a'], '[\n  1,\n  "a"\n]'],
      [42, '42'],
      [null, 'null'],
      [undefined, 'undefined'],
    ];
    for (const [value, text] of cases) expect(errorText(value)).toBe(text);
  });
});
