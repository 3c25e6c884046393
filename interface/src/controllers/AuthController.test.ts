import { afterEach, describe, expect, it } from 'vitest';
import { buildEnvironmentConfig } from '../config/environment';
import { buildSettings } from '../config/settings';
import { setLogSink } from '../lib/diagnostics';
import { LauncherIpc } from '../ipc/launcherIpc';
import type { AuthSession } from '../ipc/types';
import { deferred, flush, ScriptedTransport } from '../testing/scriptedTransport';
import { AuthController } from './AuthController';

const env = buildEnvironmentConfig('live', { ...buildSettings, OIDC_ISSUER_URL: 'https://id.test/', API_LIVE_URL: 'https://api.test/realms/live' });
const user = { name: 'Ana', preferredUsername: 'ana', email: 'a@x.test', mfaVerified: false };
const signedIn: AuthSession = { authenticated: true, user, persistedInKeyring: true };
const signedOut: AuthSession = { authenticated: false, persistedInKeyring: false };

function setup() {
  setLogSink(() => undefined);
  const transport = new ScriptedTransport({ auth_get_session: () => signedOut, auth_cancel_login: () => null, auth_logout: () => null });
  const opened: string[] = [];
  const auth = new AuthController(new LauncherIpc(transport), () => env, (url) => opened.push(url));
  return { transport, auth, opened };
}

afterEach(() => setLogSink(null));

describe('AuthController', () => {
  it('restores the session with the channel issuer and API resource', async () => {
    const { transport, auth } = setup();
    transport.on('auth_get_session', () => signedIn);
    auth.start();
    expect(auth.getState().isHydrating).toBe(true);
    await flush();
    expect(transport.callsOf('auth_get_session')).toEqual([{ issuerUrl: 'https://id.test', apiResource: 'https://api.test' }]);
    expect(auth.getState()).toMatchObject({ status: 'authenticated', user, isHydrating: false, persistedInKeyring: true });
  });

  it('signs in, storing the page address that arrives meanwhile', async () => {
    const { transport, auth } = setup();
    const login = deferred<AuthSession>();
    transport.on('auth_start_login', () => login.promise);
    auth.start();
    await flush();
    const result = auth.startLogin();
    transport.emit('auth_login_url', { authorizationUrl: 'https://id.test/auth?client_id=l' });
    expect(auth.getState()).toMatchObject({ status: 'authenticating', isModalOpen: true, authorizationUrl: 'https://id.test/auth?client_id=l' });
    login.resolve(signedIn);
    expect(await result).toBe(true);
    expect(auth.getState()).toMatchObject({ status: 'authenticated', isModalOpen: false, authorizationUrl: null });
  });

  it('a browser that could not be opened is marked for the page being waited on only, until the next address', async () => {
    const { transport, auth } = setup();
    transport.on('auth_start_login', () => deferred<AuthSession>().promise);
    auth.start();
    await flush();
    void auth.startLogin();
    transport.emit('auth_login_url', { authorizationUrl: 'https://id.test/auth?n=1' });
    transport.emit('auth_browser_open_failed', { authorizationUrl: 'https://id.test/auth?n=0', error: 'xdg-open exited with status 3' });
    expect(auth.getState().browserOpenFailed).toBe(false);  // an earlier attempt's page
    transport.emit('auth_browser_open_failed', { authorizationUrl: 'https://id.test/auth?n=1', error: 'xdg-open exited with status 3' });
    expect(auth.getState()).toMatchObject({ status: 'authenticating', isModalOpen: true, browserOpenFailed: true });
    transport.emit('auth_login_url', { authorizationUrl: 'https://id.test/auth?n=2' });
    expect(auth.getState().browserOpenFailed).toBe(false);
    auth.cancelLogin();
    transport.emit('auth_browser_open_failed', { authorizationUrl: 'https://id.test/auth?n=2', error: 'late' });
    expect(auth.getState().browserOpenFailed).toBe(false);
  });

  it('tells once per run that a sign-in without a keyring is not remembered', async () => {
    const { transport, auth } = setup();
    auth.start();
    await flush();
    transport.emit('auth_keyring_unavailable', { reason: 'no session bus' });
    expect(auth.getState().keyringNotice).toBe(true);
    auth.dismissKeyringNotice();
    transport.emit('auth_keyring_unavailable', { reason: 'no session bus' });
    expect(auth.getState().keyringNotice).toBe(false);
  });

  it('pressing sign-in while a sign-in runs only reopens the dialog', async () => {
    const { transport, auth } = setup();
    transport.on('auth_start_login', () => new Promise(() => undefined));
    auth.start();
    await flush();
    void auth.startLogin();
    auth.dismissFeedback();
    expect(auth.getState().isModalOpen).toBe(true);
    expect(await auth.startLogin()).toBe(false);
    expect(transport.callsOf('auth_start_login')).toHaveLength(1);
  });

  it('cancelling closes at once and the late answer of that attempt changes nothing', async () => {
    const { transport, auth } = setup();
    const login = deferred<AuthSession>();
    transport.on('auth_start_login', () => login.promise);
    auth.start();
    await flush();
    const result = auth.startLogin();
    auth.cancelLogin();
    expect(auth.getState()).toMatchObject({ status: 'unauthenticated', isModalOpen: false });
    expect(transport.callsOf('auth_cancel_login')).toHaveLength(1);
    login.resolve(signedIn);
    expect(await result).toBe(false);
    expect(auth.getState().status).toBe('unauthenticated');
  });

  it.each([
    ['login_cancelled: Browser sign-in was cancelled.', { status: 'unauthenticated', isModalOpen: false, errorCode: null }],
    ['login_timeout: Browser sign-in timed out after waiting for callback.', { status: 'unauthenticated', isModalOpen: true, errorCode: 'login_timeout' }],
    ['mfa_required: use your second factor', { status: 'mfa_required', isModalOpen: true, errorCode: 'mfa_required' }],
    ['browser_open_failed: Could not open system browser: x', { status: 'unauthenticated', isModalOpen: true, errorCode: 'generic' }],
  ])('a sign-in failing with %s ends in a defined state', async (text, expected) => {
    const { transport, auth } = setup();
    transport.on('auth_start_login', () => Promise.reject(new Error(text)));
    auth.start();
    await flush();
    expect(await auth.startLogin()).toBe(false);
    expect(auth.getState()).toMatchObject(expected);
  });

  it('a launch refused for an expired session opens the dialog; other launch errors do not', async () => {
    const { transport, auth } = setup();
    transport.on('auth_get_session', () => signedIn);
    auth.start();
    await flush();
    auth.reportLaunchError('Failed: network_error: offline');
    expect(auth.getState()).toMatchObject({ status: 'authenticated', isModalOpen: false });
    auth.reportLaunchError('session_expired: Your session has expired or was revoked. Please sign in again.');
    expect(auth.getState()).toMatchObject({ status: 'unauthenticated', user: null, isModalOpen: true, errorCode: 'session_expired' });
  });

  it('signs out whatever the back end answers', async () => {
    const { transport, auth } = setup();
    transport.on('auth_get_session', () => signedIn).on('auth_logout', () => Promise.reject(new Error('offline')));
    auth.start();
    await flush();
    await auth.logout();
    expect(transport.callsOf('auth_logout')).toEqual([{ issuerUrl: 'https://id.test' }]);
    expect(auth.getState()).toMatchObject({ status: 'unauthenticated', user: null, isHydrating: false, isLoggingOut: false });
  });

  it('reopens the browser with the stored address, falling back to a new window', async () => {
    const { transport, auth, opened } = setup();
    transport.on('auth_start_login', () => new Promise(() => undefined)).on('platform.open_url', () => Promise.reject(new Error('no opener')));
    auth.start();
    await flush();
    void auth.startLogin();
    transport.emit('auth_login_url', { authorizationUrl: 'https://id.test/auth?x=1' });
    await auth.reopenBrowser();
    expect(transport.callsOf('platform.open_url')).toEqual([{ url: 'https://id.test/auth?x=1' }]);
    expect(opened).toEqual(['https://id.test/auth?x=1']);
  });

  it('a sign-in started before the session restore answered is not overwritten by it', async () => {
    const { transport, auth } = setup();
    const hydrate = deferred<AuthSession>();
    transport.on('auth_get_session', () => hydrate.promise).on('auth_start_login', () => new Promise(() => undefined));
    auth.start();
    void auth.startLogin();
    hydrate.resolve(signedOut);
    await flush();
    expect(auth.getState()).toMatchObject({ status: 'authenticating', isHydrating: false });
  });
});
