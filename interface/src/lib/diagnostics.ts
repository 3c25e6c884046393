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
}

export function createLogger(scope: string): Logger {
  return {
    debug: (event, context) => log('debug', scope, event, context),
    info: (event, context) => log('info', scope, event, context),
    warn: (event, context) => log('warn', scope, event, context),
    error: (event, context) => log('error', scope, event, context),
  };
}
