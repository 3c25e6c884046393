// Turning back-end failures into codes and texts the interface can show.

/** Codes of the patcher and of the interface's own steps. */
const PATCH_ERROR_CODES = [
  'io_error',
  'network_error',
  'json_error',
  'checksum_mismatch',
  'platform_not_found',
  'extraction_error',
  'invalid_manifest',
  'insufficient_disk_space',
  'update_failed',
  'init_dir_failed',
  'launch_failed',
  'client_already_running',
  'generic',
  // Answers to the player's own controls: a paused run, and work refused while another uses the folder.
  'update_cancelled',
  'update_running',
  'client_running',
  'target_not_empty',
  'target_inside_installation',
] as const;

/** Codes of sign-in, the session and the game API's launch handoff. */
const AUTH_ERROR_CODES = [
  'not_authenticated',
  'session_expired',
  'mfa_required',
  'forbidden',
  'realm_closed',
  'rate_limited',
  'login_timeout',
  'login_cancelled',
  'invalid_state',
  'invalid_nonce',
  'invalid_id_token',
  'invalid_callback',
  'provider_error',
  'invalid_config',
  'browser_open_failed',
  'loopback_bind_failed',
  'credential_store_error',
  'api_error',
] as const;

export const KNOWN_ERROR_CODES = [...PATCH_ERROR_CODES, ...AUTH_ERROR_CODES] as const;
export type ErrorCode = (typeof KNOWN_ERROR_CODES)[number];

/** Any thrown or rejected value as text: errors by their message, other values as JSON. */
export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export interface SplitError {
  code: ErrorCode | null;
  detail: string;
  /** The HTTP status of an "api_error (502): ..." text. */
  status?: number;
}

const CODE_PREFIX = /^\s*([a-z_]+)\s*(?:\((\d{3})\))?\s*$/;

/**
 * Splits "code: detail" (or "api_error (502): detail") at the first colon when the code is one
 * the interface knows; any other text is all detail.
 */
export function splitErrorCode(value: unknown): SplitError {
  const text = errorText(value);
  const colon = text.indexOf(':');
  if (colon >= 0) {
    const match = CODE_PREFIX.exec(text.slice(0, colon));
    if (match && (KNOWN_ERROR_CODES as readonly string[]).includes(match[1])) {
      const split: SplitError = { code: match[1] as ErrorCode, detail: text.slice(colon + 1).trim() };
      if (match[2] !== undefined) split.status = Number(match[2]);
      return split;
    }
  }
  return { code: null, detail: text };
}
