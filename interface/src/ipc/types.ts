// Records exchanged with the back end.

export type BackendStatus = 'idle' | 'checking' | 'downloading' | 'verifying' | 'extracting' | 'ready' | 'error';
/** The interface adds "running" while the game client runs. */
export type ProgressStatus = BackendStatus | 'running';

export interface PatchProgress {
  status: ProgressStatus;
  progress_pct: number;
  downloaded_bytes: number;
  total_bytes: number;
  current_file: string;
  message: string;
  phase_key?: string;
  error_code?: string;
  params?: Record<string, string>;
}

export interface AuthUser {
  sub?: string;
  email?: string;
  emailVerified?: boolean;
  preferredUsername?: string;
  name?: string;
  groups?: string[];
  amr?: string[];
  mfaVerified?: boolean;
}

export interface AuthSession {
  authenticated: boolean;
  user?: AuthUser | null;
  expiresAtEpochSecs?: number;
  persistedInKeyring: boolean;
}

export type LocaleTag = 'pt-BR' | 'en-US' | 'es-ES';

export interface ClientPreferences {
  fullscreen: boolean;
  vsync: boolean;
  locale: string;
  exists: boolean;
}

export interface ClientPreferencesUpdate {
  fullscreen?: boolean | null;
  vsync?: boolean | null;
  locale?: string | null;
}

export type CrashKind = 'panic' | 'fatal_startup' | 'missing_assets' | 'native_crash';

export interface CrashReport {
  schema_version: number;
  crash_id: string;
  kind: CrashKind;
  timestamp_utc: string;
  exit_code: number | null;
  client_version: string;
  channel: string | null;
  os: string;
  arch: string;
  thread: string;
  location: string | null;
  message: string;
  backtrace: string | null;
  log_file: string | null;
  output_log_tail: string | null;
}

/** What the shell's self-updater answers when a newer launcher is offered. */
export interface LauncherUpdate {
  currentVersion?: string;
  version: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
  handle?: unknown;
  /** True when the installed launcher is not the user's to replace: the package manager brings it. */
  packageManaged?: boolean;
}

export type UpdaterProgressEvent =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

/** What `uninstall_game` removed (or, on a dry run, would remove) and what it left. */
export interface UninstallReport {
  removedFiles: number;
  removedBytes: number;
  keptFiles: number;
}

/** A `move_progress` event: how far a move of the installation has come. */
export interface MoveProgress {
  doneBytes: number;
  totalBytes: number;
}

/** What `check_release_notice` found in the channel's manifest. */
export interface ReleaseNotice {
  version: string;
  downloadBytes: number;
  updateAvailable: boolean;
  notModified: boolean;
  notified: boolean;
  nextCheckMs: number;
}
