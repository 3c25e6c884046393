import type { EnvironmentConfig } from '../config/environment';
import { createLogger } from '../lib/diagnostics';
import { errorText } from '../lib/errors';
import { openExternal } from '../lib/openExternal';
import type { LauncherIpc } from '../ipc/launcherIpc';
import { authReducer, classifyAuthError, INITIAL_AUTH_STATE, type AuthAction, type AuthState } from './authState';
import { Store } from './store';

const log = createLogger('auth');

/** Sign-in, session restore and sign-out. */
export class AuthController extends Store<AuthState> {
  private generation = 0;
  private disposed = false;
  private stops: (() => void)[] = [];
  private keyringNoticeGiven = false;

  constructor(
    private readonly ipc: LauncherIpc,
    private readonly environment: () => EnvironmentConfig,
    /** Where a sign-in page goes when the shell cannot open it (default: a new browser window). */
    private readonly openWindow?: (url: string) => void,
    /** The interface's locale, in which the browser's last page of a sign-in is written. */
    private readonly locale: () => string | null = () => null,
  ) {
    super(INITIAL_AUTH_STATE);
  }

  private dispatch(action: AuthAction): void {
    if (this.disposed) return;
    this.setState((state) => authReducer(state, action));
  }

  /** Subscribes to sign-in page addresses, then restores the stored session. */
  start(): void {
    this.stops.push(this.ipc.subscribeAuthLoginUrl(({ authorizationUrl }) => this.dispatch({ type: 'login_url_received', url: authorizationUrl })));
    this.stops.push(this.ipc.subscribeAuthBrowserOpenFailed(({ authorizationUrl }) => this.dispatch({ type: 'browser_open_failed', url: authorizationUrl })));
    this.stops.push(
      this.ipc.subscribeAuthKeyringUnavailable(() => {
        // Once per run: every later sign-in of this run is forgotten the same way.
        if (this.keyringNoticeGiven) return;
        this.keyringNoticeGiven = true;
        this.dispatch({ type: 'keyring_unavailable' });
      }),
    );
    void this.hydrateSession();
  }

  dispose(): void {
    this.disposed = true;
    this.generation++;
    for (const stop of this.stops.splice(0)) stop();
  }

  get isSignedIn(): boolean {
    const state = this.getState();
    return state.status === 'authenticated' && state.user !== null;
  }

  async hydrateSession(): Promise<void> {
    const generation = ++this.generation;
    this.dispatch({ type: 'hydrate_start' });
    const env = this.environment();
    try {
      const session = await this.ipc.getAuthSession(env.oidcIssuerUrl, env.apiResourceUrl);
      if (generation === this.generation) this.dispatch({ type: 'hydrate_done', session });
    } catch (error) {
      log.warn('hydrate_failed', { error });
      if (generation === this.generation) this.dispatch({ type: 'hydrate_failed' });
    }
  }

  /** Starts a browser sign-in; true when a user came back. */
  async startLogin(): Promise<boolean> {
    if (this.getState().status === 'authenticating') {
      this.dispatch({ type: 'open_modal' });
      return false;
    }
    const generation = ++this.generation;
    this.dispatch({ type: 'login_start' });
    const env = this.environment();
    try {
      const session = await this.ipc.startOidcLogin(env.oidcIssuerUrl, env.apiResourceUrl, this.locale());
      if (generation !== this.generation) return false;
      this.dispatch({ type: 'login_succeeded', session });
      return this.isSignedIn;
    } catch (error) {
      if (generation !== this.generation) return false;
      const text = errorText(error);
      const kind = classifyAuthError(text);
      log.warn('login_failed', { kind, error: text });
      if (kind === 'cancelled') this.dispatch({ type: 'login_cancelled' });
      else this.dispatch({ type: 'login_failed', code: kind, detail: text });
      return false;
    }
  }

  cancelLogin(): void {
    if (this.getState().status !== 'authenticating') {
      this.dispatch({ type: 'dismiss_feedback' });
      return;
    }
    this.generation++;
    this.dispatch({ type: 'login_cancelled' });
    this.ipc.cancelOidcLogin().catch(() => undefined);
  }

  dismissKeyringNotice(): void {
    this.dispatch({ type: 'dismiss_keyring_notice' });
  }

  async reopenBrowser(): Promise<void> {
    const url = this.getState().authorizationUrl;
    if (!url) return;
    await openExternal(this.ipc, url, this.openWindow);
  }

  async logout(): Promise<void> {
    this.generation++;
    this.dispatch({ type: 'logout_start' });
    try {
      await this.ipc.logout(this.environment().oidcIssuerUrl);
    } catch (error) {
      log.warn('logout_failed', { error });
    }
    this.dispatch({ type: 'logout_done' });
  }

  /** A launch refused for an expired session or missing second factor opens the sign-in dialog. */
  reportLaunchError(text: string): void {
    const kind = classifyAuthError(text);
    if (kind === 'mfa_required' || kind === 'session_expired') {
      this.dispatch({ type: 'login_failed', code: kind, detail: text });
    }
  }

  openModal(): void {
    this.dispatch({ type: 'open_modal' });
  }

  dismissFeedback(): void {
    this.dispatch({ type: 'dismiss_feedback' });
  }
}
