// Per-realm behaviour of the game API, switched by tests through the control endpoint.
export const REALMS = ['live', 'test'];

// Modes of the handoff endpoint: the answer each gives instead of a code, and whether it comes
// before the access token is checked or only after a valid one.
const answer = (stage, status, body) => ({ stage, answer: (realm) => [status, typeof body === 'function' ? body(realm) : body] });
export const MODES = {
  ok: null,
  unauthorized: answer('before', 401, { error: 'unauthorized', message: 'Access token rejected by the test mode' }),
  forbidden: answer('before', 403, { code: 'forbidden', message: 'This account may not enter the realm' }),
  mfa_required: answer('before', 403, { code: 'mfa_required', message: 'This realm requires multi-factor authentication' }),
  rate_limited: answer('before', 429, { code: 'rate_limited', message: 'Too many handoff requests, try again in a minute' }),
  closed: answer('before', 503, (realm) => ({ code: 'realm_closed', message: `Realm ${realm} is closed for maintenance` })),
  server_error: answer('before', 500, { error: 'internal_error', message: 'The game API failed unexpectedly' }),
  empty_code: answer('after', 200, { handoffCode: '', expiresInSeconds: 30 }),
  invalid_payload: answer('after', 200, { expiresInSeconds: 30 }),
  long_code: answer('after', 200, { handoffCode: 'L'.repeat(256 * 1024), expiresInSeconds: 30 }),
};

export function defaultRealmState() {
  return { mode: 'ok', requireMfa: false, delayMs: 0 };
}

// Validates a control update for one realm; returns the error text or null.
export function checkRealmUpdate(update) {
  if (update.mode !== undefined && !Object.hasOwn(MODES, update.mode)) {
    return `mode must be one of ${Object.keys(MODES).join(', ')}`;
  }
  if (update.requireMfa !== undefined && typeof update.requireMfa !== 'boolean') return 'requireMfa must be a boolean';
  if (update.delayMs !== undefined && (!Number.isInteger(update.delayMs) || update.delayMs < 0)) {
    return 'delayMs must be a non-negative integer';
  }
  return null;
}
