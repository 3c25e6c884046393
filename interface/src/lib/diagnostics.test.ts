import { afterEach, describe, expect, it } from 'vitest';
import { createLogger, setLogSink } from './diagnostics';
import { sanitizeForLog, sanitizeText } from './sanitize';

afterEach(() => setLogSink(null));

describe('log lines', () => {
  it('prefix level and scope and add a timestamp to the sanitised context', () => {
    const lines: [string, string, unknown][] = [];
    setLogSink((level, line, context) => lines.push([level, line, context]));
    createLogger('auth').warn('login_failed', { refresh_token: 'abc', kind: 'generic' });
    expect(lines).toHaveLength(1);
    const [level, line, context] = lines[0];
    expect(level).toBe('warn');
    expect(line).toBe('[Talvex Launcher][WARN][auth] login_failed');
    expect(context).toMatchObject({ refresh_token: '[REDACTED]', kind: 'generic' });
    expect((context as { timestamp: string }).timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });
});

describe('sanitizeForLog', () => {
  it.each(['accessToken', 'Authorization', 'user-password', 'passwd', 'clientSecret', 'error_code', 'Set-Cookie', 'apiKey', 'x_api_key', 'credentials'])(
    'redacts the member %s',
    (name) => {
      expect(sanitizeForLog({ [name]: 'value', other: 1 })).toEqual({ [name]: '[REDACTED]', other: 1 });
    },
  );

  it('turns errors into name and message and cuts deep or repeated objects', () => {
    const loop: Record<string, unknown> = { name: 'loop' };
    loop.self = loop;
    const deep = { a: { b: { c: { d: { e: { f: { g: 1 } } } } } } };
    expect(sanitizeForLog({ error: new TypeError('bad https://u:p@h.test/x?token=1') })).toEqual({
      error: { name: 'TypeError', message: 'bad https://h.test/x?token=[REDACTED]' },
    });
    expect(sanitizeForLog(loop)).toEqual({ name: 'loop', self: '[Circular]' });
    expect(sanitizeForLog(deep)).toEqual({ a: { b: { c: { d: { e: { f: '[MaxDepth]' } } } } } });
    expect(sanitizeForLog([{ id_token: 'x' }])).toEqual([{ id_token: '[REDACTED]' }]);
  });
});

describe('sanitizeText', () => {
  it.each([
    ['see https://alice:pw@idp.test/auth?client_id=l&code=XYZ&state=s#frag', 'see https://idp.test/auth?client_id=l&code=[REDACTED]&state=s#frag'],
    ['http://user@127.0.0.1:8080/cb?access-token=abc', 'http://127.0.0.1:8080/cb?access-token=[REDACTED]'],
    ['two: https://a.test/?password=1 and http://b.test/p?x=1&Api_Key=2', 'two: https://a.test/?password=[REDACTED] and http://b.test/p?x=1&Api_Key=[REDACTED]'],
    ['no urls, token=abc', 'no urls, token=abc'],
    ['ftp://u:p@host/x', 'ftp://u:p@host/x'],
  ])('%s', (input, output) => {
    expect(sanitizeText(input)).toBe(output);
  });
});
