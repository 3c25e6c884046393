import { describe, expect, it } from 'vitest';
import { authReducer, classifyAuthError, initialsFor, INITIAL_AUTH_STATE, type AuthState } from './authState';

const user = { name: 'Ana Souza', preferredUsername: 'ana', email: 'ana@example.com', mfaVerified: true };
const signedIn: AuthState = { ...INITIAL_AUTH_STATE, status: 'authenticated', user, isHydrating: false, persistedInKeyring: true };
const authenticating: AuthState = { ...INITIAL_AUTH_STATE, status: 'authenticating', isHydrating: false, isModalOpen: true };

describe('sign-in state table', () => {
  it('hydrate_done signs in only with an authenticated session that has a user', () => {
    const withError = { ...INITIAL_AUTH_STATE, errorCode: 'generic' as const, errorDetail: 'x', authorizationUrl: 'https://idp/a' };
    const done = authReducer(withError, { type: 'hydrate_done', session: { authenticated: true, user, persistedInKeyring: true } });
    expect(done).toMatchObject({ status: 'authenticated', user, isHydrating: false, persistedInKeyring: true, errorCode: null, errorDetail: null, authorizationUrl: null });

    const noUser = authReducer(INITIAL_AUTH_STATE, { type: 'hydrate_done', session: { authenticated: true, persistedInKeyring: true } });
    expect(noUser).toMatchObject({ status: 'unauthenticated', user: null, persistedInKeyring: false, isHydrating: false });

    const notAuth = authReducer(INITIAL_AUTH_STATE, { type: 'hydrate_done', session: { authenticated: false, user, persistedInKeyring: true } });
    expect(notAuth).toMatchObject({ status: 'unauthenticated', user: null, persistedInKeyring: false });
  });

  it('hydrate_failed keeps a known user signed in', () => {
    expect(authReducer({ ...signedIn, isHydrating: true }, { type: 'hydrate_failed' })).toMatchObject({ status: 'authenticated', isHydrating: false });
    expect(authReducer(INITIAL_AUTH_STATE, { type: 'hydrate_failed' })).toMatchObject({ status: 'unauthenticated', isHydrating: false });
  });

  it('login_url_received is stored only while authenticating', () => {
    expect(authReducer(authenticating, { type: 'login_url_received', url: 'https://idp/auth' }).authorizationUrl).toBe('https://idp/auth');
    expect(authReducer(signedIn, { type: 'login_url_received', url: 'https://idp/auth' }).authorizationUrl).toBeNull();
  });

  it('login_succeeded without a user is a generic failure with the dialog open', () => {
    const s = authReducer(authenticating, { type: 'login_succeeded', session: { authenticated: false, persistedInKeyring: false } });
    expect(s).toMatchObject({ status: 'unauthenticated', errorCode: 'generic', isModalOpen: true });
    const ok = authReducer(authenticating, { type: 'login_succeeded', session: { authenticated: true, user, persistedInKeyring: false } });
    expect(ok).toMatchObject({ status: 'authenticated', user, isModalOpen: false, errorCode: null });
  });

  it.each([
    ['mfa_required', 'mfa_required', null],
    ['session_expired', 'unauthenticated', null],
    ['login_timeout', 'unauthenticated', user],
    ['generic', 'unauthenticated', user],
  ] as const)('login_failed %s gives status %s and drops the user only when it must', (code, status, keptUser) => {
    const s = authReducer(signedIn, { type: 'login_failed', code, detail: 'text' });
    expect(s).toMatchObject({ status, user: keptUser, isModalOpen: true, errorCode: code, errorDetail: 'text' });
    expect(s.persistedInKeyring).toBe(keptUser !== null);
  });

  it('login_cancelled returns to the state the kept user implies', () => {
    expect(authReducer({ ...authenticating, user }, { type: 'login_cancelled' })).toMatchObject({ status: 'authenticated', isModalOpen: false });
    expect(authReducer({ ...authenticating, authorizationUrl: 'u' }, { type: 'login_cancelled' })).toMatchObject({ status: 'unauthenticated', authorizationUrl: null });
  });

  it('dismiss_feedback is ignored while authenticating', () => {
    expect(authReducer(authenticating, { type: 'dismiss_feedback' })).toBe(authenticating);
    const failed = { ...INITIAL_AUTH_STATE, isModalOpen: true, errorCode: 'generic' as const, errorDetail: 'd' };
    expect(authReducer(failed, { type: 'dismiss_feedback' })).toMatchObject({ isModalOpen: false, errorCode: null, errorDetail: null });
  });

  it('logout_done is the initial state without hydration', () => {
    const out = authReducer(authReducer(signedIn, { type: 'logout_start' }), { type: 'logout_done' });
    expect(out).toEqual({ ...INITIAL_AUTH_STATE, isHydrating: false });
  });
});

describe('classifyAuthError', () => {
  it.each([
    ['mfa_required: second factor missing', 'mfa_required'],
    ['login_cancelled: Browser sign-in was cancelled.', 'cancelled'],
    ['LOGIN_TIMEOUT: Browser sign-in timed out after waiting for callback.', 'login_timeout'],
    ['session_expired: Your session has expired or was revoked. Please sign in again.', 'session_expired'],
    ['launch_failed: not_authenticated: Please sign in', 'session_expired'],
    ['mfa_required and session_expired', 'mfa_required'],
    ['network down', 'generic'],
    ['provider_error: access_denied (User cancelled)', 'access_denied'],
    ['provider_error: access_denied', 'access_denied'],
    ['provider_error: access_denied_for_realm', 'generic'],
    ['provider_error: server_error (access_denied later)', 'generic'],
  ])('%s → %s', (text, expected) => {
    expect(classifyAuthError(text)).toBe(expected);
  });
});

describe('initialsFor', () => {
  it.each([
    [{ name: 'Ana Souza' }, 'AS'],
    [{ name: '', preferredUsername: 'dark_knight' }, 'DK'],
    [{ name: '  ', preferredUsername: '', email: 'zed@example.com' }, 'ZC'],
    [{ preferredUsername: 'mago' }, 'MA'],
    [{ name: 'José-Ñandú' }, 'JA'],
    [{ name: '!!! ###' }, 'TX'],
    [{}, 'TX'],
  ])('%j → %s', (u, expected) => {
    expect(initialsFor(u)).toBe(expected);
  });
});
