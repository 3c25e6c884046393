// Turning back-end failures into codes and texts the interface can show.

export const KNOWN_ERROR_CODES = [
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
}

/** Splits "code: detail" at the first colon when the code is one the interface knows. */
export function splitErrorCode(value: unknown): SplitError {
  const text = errorText(value);
  const colon = text.indexOf(':');
  if (colon >= 0) {
    const prefix = text.slice(0, colon).trim();
    if ((KNOWN_ERROR_CODES as readonly string[]).includes(prefix)) {
      return { code: prefix as ErrorCode, detail: text.slice(colon + 1).trim() };
    }
  }
  return { code: null, detail: text };
}
