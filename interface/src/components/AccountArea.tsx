import { useServices } from '../app/services';
import { initialsFor } from '../controllers/authState';
import { useStore } from '../controllers/useStore';
import { useLocale } from '../i18n/LocaleProvider';
import { openExternal } from '../lib/openExternal';
import { LoginIcon, ShieldIcon, Spinner } from './Icons';
import { MenuButton } from './Menu';

/** Sign-in button or the signed-in player's chip with its menu. */
export function AccountArea() {
  const { auth, patch, ipc } = useServices();
  const state = useStore(auth, (s) => s);
  const accountPortalUrl = useStore(patch, (s) => s.env.accountPortalUrl);
  const { catalog } = useLocale();
  const t = catalog.auth;

  if (state.status === 'authenticating') {
    return (
      <button type="button" id="BtnTopNavAuthenticating" className="tvx-btn tvx-btn--ghost tvx-btn--sm" aria-busy="true" onClick={() => auth.openModal()}>
        <Spinner size={14} /> {t.signInButton}
      </button>
    );
  }

  const user = state.status === 'authenticated' ? state.user : null;
  if (!user) {
    const mfa = state.status === 'mfa_required';
    return (
      <button
        type="button"
        id="BtnTopNavSignIn"
        className={`tvx-btn tvx-btn--sm ${mfa ? 'tvx-btn--danger' : 'tvx-btn--ghost'}`}
        disabled={state.isHydrating}
        aria-busy={state.isHydrating}
        title={state.isHydrating ? t.checkingSession : undefined}
        onClick={() => void auth.startLogin()}
      >
        {state.isHydrating ? <Spinner size={14} /> : <LoginIcon size={14} />}
        {t.signInButton}
        {mfa && <span className="tvx-pill tvx-pill--danger">{t.mfaRequiredBadge}</span>}
      </button>
    );
  }

  const handle = user.preferredUsername || user.name || '';
  const openAccount = () => void openExternal(ipc, accountPortalUrl);
  return (
    <MenuButton
      buttonId="BtnAccountChip"
      menuId="AccountChipPopover"
      label={`${t.accountMenuLabel}: @${handle}`}
      buttonClassName="tvx-chip"
      labelVisible
      buttonContent={
        <>
          <span className="tvx-sr-only">{t.accountMenuLabel}: </span>
          <span className="tvx-chip__avatar" aria-hidden="true">
            {initialsFor(user)}
          </span>
          <span className="tvx-chip__name">@{handle}</span>
          {user.mfaVerified && <ShieldIcon size={14} className="tvx-gold" />}
        </>
      }
      header={
        <div className="tvx-account">
          <strong>{user.name || handle}</strong>
          <span>@{handle}</span>
          {user.email && <span className="tvx-muted">{user.email}</span>}
          <span className={`tvx-pill ${user.mfaVerified ? 'tvx-pill--success' : 'tvx-pill--muted'}`}>
            {user.mfaVerified ? t.mfaProtectedBadge : t.mfaNotEnabledBadge}
          </span>
        </div>
      }
      items={[
        { id: 'BtnManageAccount', label: t.manageAccount, onSelect: openAccount },
        {
          id: 'BtnAccountSignOut',
          label: state.isLoggingOut ? t.signingOut : t.signOut,
          disabled: state.isLoggingOut,
          onSelect: () => void auth.logout(),
        },
      ]}
    />
  );
}
