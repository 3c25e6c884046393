import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { useServices } from '../app/services';
import { errorSentence } from '../controllers/errorMessage';
import { splitErrorCode } from '../lib/errors';
import type { AuthErrorCode } from '../controllers/authState';
import { useStore } from '../controllers/useStore';
import type { Catalog } from '../i18n/catalog';
import { useLocale } from '../i18n/LocaleProvider';
import { CloseIcon, ExternalIcon, Spinner } from './Icons';
import { Modal } from './Modal';

function errorTexts(code: AuthErrorCode, detail_: string | null, catalog: Catalog): { title: string; message: string } {
  const e = catalog.auth.errors;
  switch (code) {
    case 'mfa_required':
      return { title: e.mfaRequiredTitle, message: e.mfaRequiredMessage };
    case 'login_timeout':
      return { title: e.timeoutTitle, message: e.timeoutMessage };
    case 'session_expired':
      return { title: e.sessionExpiredTitle, message: e.sessionExpiredMessage };
    case 'access_denied':
      return { title: e.cancelledTitle, message: e.cancelledMessage };
    default: {
      // The sentence for the back end's code when it has one the interface explains.
      const { code, detail, status } = splitErrorCode(detail_ ?? '');
      const message = code && code !== 'generic' ? errorSentence(code, { detail, status: status?.toString() }, catalog) : e.genericMessage;
      return { title: e.genericTitle, message };
    }
  }
}

/** The sign-in page's address to copy by hand, when no browser could be opened for it. */
function AuthorizationUrlCopy({ url, catalog }: { url: string; catalog: Catalog }) {
  const w = catalog.auth.waitingModal;
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard?.writeText(url).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };
  return (
    <div id="OidcBrowserOpenFailed" className="tvx-oidc__copy" role="alert">
      <p>{w.browserOpenFailed}</p>
      <div className="tvx-oidc__copy-row">
        <input id="OidcAuthorizationUrl" className="tvx-input" readOnly value={url} aria-label={w.browserOpenFailed} onFocus={(e) => e.currentTarget.select()} />
        <button type="button" id="BtnOidcCopyUrl" className="tvx-btn tvx-btn--ghost tvx-btn--sm" onClick={copy}>
          {copied ? w.copied : w.copyUrl}
        </button>
      </div>
    </div>
  );
}

/**
 * The wait for the browser: a dialog that does not block the window (the news, INSTALL and the
 * rest stay usable); Escape or Cancel ends the sign-in.
 */
function WaitingPanel({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    panel.current?.querySelector<HTMLElement>('#BtnOidcCancel')?.focus();
    return () => {
      if (previous && previous.isConnected && previous !== document.body) previous.focus();
    };
  }, []);
  return (
    <div
      id="OidcWaitingModal"
      ref={panel}
      role="dialog"
      aria-modal="false"
      aria-labelledby={titleId}
      className="tvx-modal tvx-oidc tvx-oidc--panel"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <h2 id={titleId} className="tvx-modal__title">
        {title}
      </h2>
      {children}
    </div>
  );
}

/** The sign-in dialog: waiting for the browser, or what went wrong. */
export function OidcWaitingModal() {
  const { auth } = useServices();
  const state = useStore(auth, (s) => s);
  const { catalog } = useLocale();
  const authenticating = state.status === 'authenticating';
  if (!state.isModalOpen || (!authenticating && !state.errorCode)) return null;
  const w = catalog.auth.waitingModal;
  // Closing cancels a running sign-in and dismisses an error.
  const close = () => auth.cancelLogin();

  if (authenticating || !state.errorCode) {
    return (
      <WaitingPanel title={w.title} onClose={close}>
        <span className="tvx-pill tvx-pill--gold tvx-oidc__badge">{w.badge}</span>
        <button type="button" className="tvx-modal__close" aria-label={w.closeLabel} onClick={close}>
          ×
        </button>
        <div className="tvx-oidc__waiting">
          <Spinner size={28} />
          <div>
            <p>{w.description}</p>
            <p className="tvx-muted tvx-small">{w.waitingHint}</p>
          </div>
        </div>
        {state.browserOpenFailed && state.authorizationUrl && <AuthorizationUrlCopy url={state.authorizationUrl} catalog={catalog} />}
        <footer className="tvx-modal__footer">
          <span />
          <div className="tvx-modal__buttons">
            <button type="button" id="BtnOidcCancel" className="tvx-btn tvx-btn--ghost" onClick={close}>
              {w.cancelButton}
            </button>
            <button
              type="button"
              id="BtnOidcReopenBrowser"
              className="tvx-btn tvx-btn--gold"
              disabled={!state.authorizationUrl}
              onClick={() => void auth.reopenBrowser()}
            >
              <ExternalIcon size={14} /> {w.reopenBrowser}
            </button>
          </div>
        </footer>
      </WaitingPanel>
    );
  }

  const texts = errorTexts(state.errorCode, state.errorDetail, catalog);
  const cancelled = state.errorCode === 'access_denied';
  const errors = catalog.auth.errors;
  return (
    <Modal id="OidcWaitingModal" title={texts.title} onClose={close} tone={cancelled ? 'default' : 'danger'} className="tvx-oidc" initialFocusId="BtnOidcRetrySignIn">
      <span className={`tvx-pill tvx-oidc__badge ${state.errorCode === 'mfa_required' ? 'tvx-pill--danger' : 'tvx-pill--gold'}`}>
        {state.errorCode === 'mfa_required' ? catalog.auth.mfaRequiredBadge : w.badge}
      </span>
      <button type="button" className="tvx-modal__close" aria-label={w.closeLabel} onClick={close}>
        <CloseIcon size={16} />
      </button>
      <p id="OidcErrorMessage">{texts.message}</p>
      {state.errorDetail && !cancelled && (
        <details className="tvx-oidc__details">
          <summary>{catalog.deck.errorHelp.details}</summary>
          <pre className="tvx-mono tvx-selectable">{state.errorDetail}</pre>
        </details>
      )}
      <footer className="tvx-modal__footer">
        <span />
        <div className="tvx-modal__buttons">
          <button type="button" id="BtnOidcDismissError" className="tvx-btn tvx-btn--ghost" onClick={() => auth.dismissFeedback()}>
            {errors.dismiss}
          </button>
          <button type="button" id="BtnOidcRetrySignIn" className="tvx-btn tvx-btn--gold" onClick={() => void auth.startLogin()}>
            {errors.retrySignIn}
          </button>
        </div>
      </footer>
    </Modal>
  );
}
