import { afterEach, describe, expect, it } from 'vitest';
import { createLogger, setLogForwarder, setLogSink } from './diagnostics';
import { sanitizeForLog, sanitizeText } from './sanitize';

afterEach(() => {
  setLogSink(null);
  setLogForwarder(null);
});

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

describe('forwarding to the back-end log', () => {
  it('sends info and above with the sanitised context and stops after a failed delivery', async () => {
    setLogSink(() => {});
    const sent: [string, string, string][] = [];
    let fail = false;
    setLogForwarder(async (level, scope, message) => {
      sent.push([level, scope, message]);
      if (fail) throw new Error('unknown command: write_log');
    });
    const log = createLogger('patch');
    log.debug('noise');
    log.warn('open_install_dir_failed', { accessToken: 'at-1', error: 'denied' });
    expect(sent).toHaveLength(1);
    const [level, scope, message] = sent[0];
    expect([level, scope]).toEqual(['warn', 'patch']);
    expect(message).toMatch(/^open_install_dir_failed \{"accessToken":"\[REDACTED\]","error":"denied","timestamp":"/);
    fail = true;
    log.error('first_failure');
    await Promise.resolve();
    await Promise.resolve();
    log.error('not_sent');
    expect(sent.map(([, , m]) => m.split(' ')[0])).toEqual(['open_install_dir_failed', 'first_failure']);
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
