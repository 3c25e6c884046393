import type { CrashKind, CrashReport } from '../ipc/types';

const CRASH_KINDS: readonly CrashKind[] = ['panic', 'fatal_startup', 'missing_assets', 'native_crash'];
const FALLBACK_MESSAGE = 'Unexpected client termination.';

const trimmedText = (value: unknown): string | null => {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  return text === '' ? null : text;
};
const finiteNumber = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

/** Fills every member of a crash report received from the back end. */
export function normalizeCrashReport(raw: Record<string, unknown>, now: () => Date = () => new Date()): CrashReport {
  const kind = trimmedText(raw.kind)?.toLowerCase() ?? '';
  const message = typeof raw.message === 'string' && raw.message.trim() !== '' ? raw.message : FALLBACK_MESSAGE;
  return {
    schema_version: finiteNumber(raw.schema_version) ?? 1,
    crash_id: trimmedText(raw.crash_id) ?? 'unknown',
    kind: (CRASH_KINDS as readonly string[]).includes(kind) ? (kind as CrashKind) : 'panic',
    timestamp_utc: trimmedText(raw.timestamp_utc) ?? now().toISOString(),
    exit_code: finiteNumber(raw.exit_code),
    client_version: trimmedText(raw.client_version) ?? 'unknown',
    channel: trimmedText(raw.channel),
    os: trimmedText(raw.os) ?? 'unknown',
    arch: trimmedText(raw.arch) ?? 'unknown',
    thread: trimmedText(raw.thread) ?? 'process',
    location: trimmedText(raw.location),
    message,
    backtrace: trimmedText(raw.backtrace),
    log_file: trimmedText(raw.log_file),
    output_log_tail: trimmedText(raw.output_log_tail),
  };
}

/** How the crash dialog explains a report: its kind, or an exit with a code and no report. */
export type CrashPresentation = CrashKind | 'unexpected_exit';

// The launcher's own report for a client ended by a signal says so; one for a plain exit does not.
const SIGNAL_EXIT = /\bsignal\b/i;

/**
 * A report the launcher wrote because the client exited with a code and wrote none is an
 * unexpected exit, not a graphics crash: nothing points at the display settings.
 */
export function crashPresentation(report: Pick<CrashReport, 'kind' | 'exit_code' | 'message'>): CrashPresentation {
  if (report.kind === 'native_crash' && report.exit_code !== null && !SIGNAL_EXIT.test(report.message)) return 'unexpected_exit';
  return report.kind;
}

/** The action the crash dialog highlights. */
export type CrashAction = 'restart' | 'safeMode' | 'verifyAndRepair';

export function recommendedCrashAction(presentation: CrashPresentation): CrashAction {
  if (presentation === 'missing_assets') return 'verifyAndRepair';
  if (presentation === 'native_crash') return 'safeMode';
  return 'restart';
}

// A credential flag at the start, after white space or after an opening bracket, quote or
// separator, followed by "=" or white space, and its value.
const CREDENTIAL_FLAG =
  /(?<=^|[\s(\[{"',;])(--password|--account|-p|-a)(=|\s+)("[^"]*"|'[^']*'|[^\s)\]}",;]+)/g;

/** Replaces the values of password and account flags with "<REDACTED>". */
export function redactCredentialFlags(text: string): string {
  return text.replace(CREDENTIAL_FLAG, (_match, flag: string, separator: string) => `${flag}${separator}<REDACTED>`);
}

const code = (value: string): string => `\`${value}\``;

/** The text report that the crash dialog copies to the clipboard. */
export function buildCrashReportText(report: CrashReport, launcherVersion: string | null): string {
  const lines = [
    '### Talvex Client Crash Report',
    `- **Crash ID:** ${code(report.crash_id)}`,
    `- **Kind:** ${code(report.kind)}`,
    `- **Timestamp (UTC):** ${code(report.timestamp_utc)}`,
    `- **Client Version:** ${code(report.client_version)}${report.channel ? ` (${code(report.channel)})` : ''}`,
  ];
  if (launcherVersion) lines.push(`- **Launcher Version:** ${code(launcherVersion)}`);
  lines.push(`- **Platform:** ${code(`${report.os}/${report.arch}`)}`);
  if (report.exit_code !== null) lines.push(`- **Exit Code:** ${code(String(report.exit_code))}`);
  lines.push(`- **Thread:** ${code(report.thread)}`);
  if (report.location) lines.push(`- **Location:** ${code(redactCredentialFlags(report.location))}`);
  if (report.log_file) lines.push(`- **Log File:** ${code(redactCredentialFlags(report.log_file))}`);
  const block = (title: string, body: string) => lines.push('', `**${title}:**`, '```text', redactCredentialFlags(body), '```');
  block('Error Message', report.message);
  if (report.output_log_tail) block('Session Output Tail', report.output_log_tail);
  if (report.backtrace) block('Backtrace', report.backtrace);
  return lines.join('\n');
}
