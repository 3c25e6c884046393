import { describe, expect, it } from 'vitest';
import { getCatalog, SUPPORTED_LOCALES, formatText } from '../i18n/catalog';
import { buildCrashReportText, crashPresentation, normalizeCrashReport, recommendedCrashAction, redactCredentialFlags } from './crashReport';

const now = () => new Date('2025-03-01T10:00:00.000Z');

describe('normalizeCrashReport', () => {
  it('fills every missing or empty member', () => {
    expect(normalizeCrashReport({ kind: 7, message: '   ', crash_id: '  ', channel: '', exit_code: 'x' }, now)).toEqual({
      schema_version: 1,
      crash_id: 'unknown',
      kind: 'panic',
      timestamp_utc: '2025-03-01T10:00:00.000Z',
      exit_code: null,
      client_version: 'unknown',
      channel: null,
      os: 'unknown',
      arch: 'unknown',
      thread: 'process',
      location: null,
      message: 'Unexpected client termination.',
      backtrace: null,
      log_file: null,
      output_log_tail: null,
    });
  });

  it('trims and lower-cases the kind, keeps the message untrimmed', () => {
    const r = normalizeCrashReport({ kind: '  Native_Crash ', message: '  segfault\n', crash_id: ' c-1 ', exit_code: 139, schema_version: 2, channel: ' test ' }, now);
    expect(r).toMatchObject({ kind: 'native_crash', message: '  segfault\n', crash_id: 'c-1', exit_code: 139, schema_version: 2, channel: 'test' });
    expect(normalizeCrashReport({ kind: 'gamma' }, now).kind).toBe('panic');
  });

  it.each([
    ['missing_assets', 'verifyAndRepair'],
    ['native_crash', 'safeMode'],
    ['fatal_startup', 'restart'],
    ['panic', 'restart'],
    ['unexpected_exit', 'restart'],
  ] as const)('%s recommends %s', (kind, action) => {
    expect(recommendedCrashAction(kind)).toBe(action);
  });

  // The launcher's own reports for a client that ended without writing one.
  it.each<[string, number | null, string, string]>([
    ['an exit code', 3, 'Client terminated unexpectedly with exit code 3 (0x00000003) without writing a crash report.', 'unexpected_exit'],
    ['a negative exit code', -1, 'Client terminated unexpectedly with exit code -1 (0xFFFFFFFF) without writing a crash report.', 'unexpected_exit'],
    ['a signal', 139, 'Client terminated unexpectedly by signal 11 \u2014 SIGSEGV (Segmentation fault).', 'native_crash'],
    ['neither', null, 'Client terminated unexpectedly without an exit code or crash report.', 'native_crash'],
  ])('a native report with %s is shown as %s', (_name, exit_code, message, presentation) => {
    expect(crashPresentation({ kind: 'native_crash', exit_code, message })).toBe(presentation);
  });

  it('keeps the kinds the client reported itself, exit code or not', () => {
    expect(crashPresentation({ kind: 'missing_assets', exit_code: 3, message: 'assets/a.dat missing' })).toBe('missing_assets');
    expect(crashPresentation({ kind: 'panic', exit_code: 101, message: 'index out of range' })).toBe('panic');
  });

  it.each(SUPPORTED_LOCALES)('%s titles an unexpected exit with its real code', (locale) => {
    const title = formatText(getCatalog(locale).crashModal.kinds.unexpected_exit.title, { code: 3 });
    expect(title).toMatch(/\(.*\b3\)$/);
    expect(title).not.toMatch(/gr[aá]fic|graphics/i);
  });

  it.each(SUPPORTED_LOCALES)('%s names the window size Safe Mode gives the client', (locale) => {
    expect(getCatalog(locale).crashModal.footer.safeModeNote).toContain('1080×720');
  });
});

describe('redactCredentialFlags', () => {
  it.each([
    ['client --password=hunter2 --debug', 'client --password=<REDACTED> --debug'],
    ['--account alice -p "my secret" -a \'bob b\'', '--account <REDACTED> -p <REDACTED> -a <REDACTED>'],
    ['args: [-p=abc,-a=def]', 'args: [-p=<REDACTED>,-a=<REDACTED>]'],
    ['("--password" x)', '("--password" x)'],
    ['(--password=x)', '(--password=<REDACTED>)'],
    ['{-a:1}', '{-a:1}'],
    ['run-p=abc and x--password=1', 'run-p=abc and x--password=1'],
    ['-pass=abc --passwordless', '-pass=abc --passwordless'],
    ['cmd;--account=zed;next', 'cmd;--account=<REDACTED>;next'],
  ])('%s', (input, output) => {
    expect(redactCredentialFlags(input)).toBe(output);
  });
});

describe('buildCrashReportText', () => {
  const report = normalizeCrashReport(
    {
      crash_id: 'c-42',
      kind: 'native_crash',
      timestamp_utc: '2025-03-01T09:59:00Z',
      exit_code: 139,
      client_version: '1.0.0',
      channel: 'live',
      os: 'macos',
      arch: 'aarch64',
      location: 'main.rs:10 --password=pw',
      message: 'Client terminated unexpectedly by signal 11 — SIGSEGV.',
      log_file: '/tmp/crash-c-42.log',
      output_log_tail: 'started with -a alice\nbye',
      backtrace: 'frame0 --account bob',
    },
    now,
  );

  it('writes every present member, redacting flag values', () => {
    expect(buildCrashReportText(report, '0.16.5')).toBe(
      [
        '### Talvex Client Crash Report',
        '- **Crash ID:** `c-42`',
        '- **Kind:** `native_crash`',
        '- **Timestamp (UTC):** `2025-03-01T09:59:00Z`',
        '- **Client Version:** `1.0.0` (`live`)',
        '- **Launcher Version:** `0.16.5`',
        '- **Platform:** `macos/aarch64`',
        '- **Exit Code:** `139`',
        '- **Thread:** `process`',
        '- **Location:** `main.rs:10 --password=<REDACTED>`',
        '- **Log File:** `/tmp/crash-c-42.log`',
        '',
        '**Error Message:**',
        '```text',
        'Client terminated unexpectedly by signal 11 — SIGSEGV.',
        '```',
        '',
        '**Session Output Tail:**',
        '```text',
        'started with -a <REDACTED>\nbye',
        '```',
        '',
        '**Backtrace:**',
        '```text',
        'frame0 --account <REDACTED>',
        '```',
      ].join('\n'),
    );
  });

  it('leaves out what is unknown', () => {
    const bare = normalizeCrashReport({ crash_id: 'c-1', message: 'boom' }, now);
    const text = buildCrashReportText(bare, null);
    expect(text).toContain('- **Client Version:** `unknown`\n- **Platform:**');
    expect(text).not.toMatch(/Launcher Version|Exit Code|Location|Log File|Session Output|Backtrace/);
    expect(text.endsWith('**Error Message:**\n```text\nboom\n```')).toBe(true);
  });
});
