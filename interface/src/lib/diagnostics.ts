import { sanitizeForLog } from './sanitize';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface Logger {
  debug(event: string, context?: Record<string, unknown>): void;
  info(event: string, context?: Record<string, unknown>): void;
  warn(event: string, context?: Record<string, unknown>): void;
  error(event: string, context?: Record<string, unknown>): void;
}

type Sink = (level: LogLevel, line: string, context: unknown) => void;

const consoleSink: Sink = (level, line, context) => {
  // eslint-disable-next-line no-console
  console[level](line, context);
};

let sink: Sink = consoleSink;

/** A second destination for info, warn and error lines (the back end's log file). */
export type Forwarder = (level: LogLevel, scope: string, message: string) => Promise<unknown>;
let forwarder: Forwarder | null = null;

/**
 * Sends every info, warn and error line also to `next`, as the event and its sanitised context.
 * The first failed delivery switches forwarding off, so a host without the back-end log never
 * turns one failed call into a stream of them.
 */
export function setLogForwarder(next: Forwarder | null): void {
  forwarder = next;
}

/** Replaces the output of every logger (tests read log lines through this). */
export function setLogSink(next: Sink | null): void {
  sink = next ?? consoleSink;
}

export function log(level: LogLevel, scope: string, event: string, context: Record<string, unknown> = {}): void {
  const line = `[Talvex Launcher][${level.toUpperCase()}][${scope}] ${event}`;
  const safe = sanitizeForLog({ ...context, timestamp: new Date().toISOString() });
  try {
    sink(level, line, safe);
  } catch {
    // Logging never breaks the caller.
  }
  const forward = forwarder;
  if (forward && level !== 'debug') {
    try {
      forward(level, scope, `${event} ${JSON.stringify(safe)}`).catch(() => {
        if (forwarder === forward) forwarder = null;
      });
    } catch {
      forwarder = null;
    }
  }
}

export function createLogger(scope: string): Logger {
  return {
    debug: (event, context) => log('debug', scope, event, context),
    info: (event, context) => log('info', scope, event, context),
    warn: (event, context) => log('warn', scope, event, context),
    error: (event, context) => log('error', scope, event, context),
  };
}
