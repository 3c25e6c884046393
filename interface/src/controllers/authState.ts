import type { AuthSession, AuthUser } from '../ipc/types';

export type AuthStatus = 'unauthenticated' | 'authenticating' | 'authenticated' | 'mfa_required';
export type AuthErrorCode = 'mfa_required' | 'login_timeout' | 'session_expired' | 'access_denied' | 'generic';

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  isHydrating: boolean;
  isLoggingOut: boolean;
  authorizationUrl: string | null;
  errorCode: AuthErrorCode | null;
  errorDetail: string | null;
  isModalOpen: boolean;
  persistedInKeyring: boolean;
  /** No browser could be opened for `authorizationUrl`: the dialog offers it to copy. */
  browserOpenFailed: boolean;
  /** Tell the player that this sign-in ends with the launcher (no keyring keeps it). */
  keyringNotice: boolean;
}

export const INITIAL_AUTH_STATE: AuthState = Object.freeze({
  status: 'unauthenticated',
  user: null,
  isHydrating: true,
  isLoggingOut: false,
  authorizationUrl: null,
  errorCode: null,
  errorDetail: null,
  isModalOpen: false,
  persistedInKeyring: false,
  browserOpenFailed: false,
  keyringNotice: false,
});

export type AuthAction =
  | { type: 'hydrate_start' }
  | { type: 'hydrate_done'; session: AuthSession }
  | { type: 'hydrate_failed' }
  | { type: 'login_start' }
  | { type: 'login_url_received'; url: string }
  | { type: 'browser_open_failed'; url: string }
  | { type: 'keyring_unavailable' }
  | { type: 'dismiss_keyring_notice' }
  | { type: 'login_succeeded'; session: AuthSession }
  | { type: 'login_cancelled' }
  | { type: 'login_failed'; code: AuthErrorCode; detail: string | null }
  | { type: 'logout_start' }
  | { type: 'logout_done' }
  | { type: 'open_modal' }
  | { type: 'dismiss_feedback' };

const signedInUser = (session: AuthSession): AuthUser | null =>
  session.authenticated && session.user && typeof session.user === 'object' ? session.user : null;

const noErrors = { errorCode: null, errorDetail: null } as const;

export function authReducer(state: AuthState, action: AuthAction): AuthState {
  switch (action.type) {
    case 'hydrate_start':
      return { ...state, isHydrating: true };
    case 'hydrate_done': {
      const user = signedInUser(action.session);
      return {
        ...state,
        ...noErrors,
        status: user ? 'authenticated' : 'unauthenticated',
        user,
        isHydrating: false,
        authorizationUrl: null,
        browserOpenFailed: false,
        persistedInKeyring: user ? Boolean(action.session.persistedInKeyring) : false,
      };
    }
    case 'hydrate_failed':
      return { ...state, isHydrating: false, status: state.user ? 'authenticated' : 'unauthenticated' };
    case 'login_start':
      // A sign-in supersedes a session restore that has not answered yet.
      return {
        ...state,
        ...noErrors,
        status: 'authenticating',
        isModalOpen: true,
        authorizationUrl: null,
        browserOpenFailed: false,
        isHydrating: false,
      };
    case 'login_url_received':
      return state.status === 'authenticating' ? { ...state, authorizationUrl: action.url, browserOpenFailed: false } : state;
    case 'browser_open_failed':
      // Only for the page this sign-in is waiting on.
      return state.status === 'authenticating' && state.authorizationUrl === action.url
        ? { ...state, browserOpenFailed: true, isModalOpen: true }
        : state;
    case 'keyring_unavailable':
      return { ...state, keyringNotice: true };
    case 'dismiss_keyring_notice':
      return { ...state, keyringNotice: false };
    case 'login_succeeded': {
      const user = signedInUser(action.session);
      if (!user) {
        return { ...state, status: 'unauthenticated', errorCode: 'generic', errorDetail: null, isModalOpen: true };
      }
      return {
        ...state,
        ...noErrors,
        status: 'authenticated',
        user,
        isModalOpen: false,
        authorizationUrl: null,
        browserOpenFailed: false,
        persistedInKeyring: Boolean(action.session.persistedInKeyring),
      };
    }
    case 'login_cancelled':
      return {
        ...state,
        ...noErrors,
        status: state.user ? 'authenticated' : 'unauthenticated',
        isModalOpen: false,
        authorizationUrl: null,
        browserOpenFailed: false,
      };
    case 'login_failed': {
      const dropUser = action.code === 'session_expired' || action.code === 'mfa_required';
      return {
        ...state,
        status: action.code === 'mfa_required' ? 'mfa_required' : 'unauthenticated',
        user: dropUser ? null : state.user,
        persistedInKeyring: dropUser ? false : state.persistedInKeyring,
        isModalOpen: true,
        errorCode: action.code,
        errorDetail: action.detail,
      };
    }
    case 'logout_start':
      return { ...state, isLoggingOut: true, isModalOpen: false, authorizationUrl: null, browserOpenFailed: false };
    case 'logout_done':
      return { ...INITIAL_AUTH_STATE, isHydrating: false };
    case 'open_modal':
      return { ...state, isModalOpen: true };
    case 'dismiss_feedback':
      return state.status === 'authenticating' ? state : { ...state, ...noErrors, isModalOpen: false };
  }
}

export type AuthErrorClass = AuthErrorCode | 'cancelled';

/** Sorts a sign-in or launch error text into the class the interface reacts to. */
export function classifyAuthError(text: string): AuthErrorClass {
  const lower = text.toLowerCase();
  if (lower.includes('mfa_required')) return 'mfa_required';
  if (lower.includes('login_cancelled')) return 'cancelled';
  // The player said no on the provider's page: not a failure of the launcher.
  if (/provider_error:\s*access_denied\b/.test(lower)) return 'access_denied';
  if (lower.includes('login_timeout')) return 'login_timeout';
  if (lower.includes('session_expired') || lower.includes('not_authenticated')) return 'session_expired';
  return 'generic';
}

/** Two letters for the account chip. */
export function initialsFor(user: Pick<AuthUser, 'name' | 'preferredUsername' | 'email'> | null | undefined): string {
  const source = [user?.name, user?.preferredUsername, user?.email].find((v) => typeof v === 'string' && v.trim() !== '');
  const parts = (source ?? '')
    .split(/[\s._-]+/)
    .map((part) => part.replace(/[^A-Za-z0-9]/g, ''))
    .filter((part) => part !== '');
  if (parts.length === 0) return 'TX';
  const letters = parts.length >= 2 ? parts[0][0] + parts[1][0] : parts[0].slice(0, 2);
  return letters.toUpperCase();
}
