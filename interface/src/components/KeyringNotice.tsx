import { useServices } from '../app/services';
import { useStore } from '../controllers/useStore';
import { useLocale } from '../i18n/LocaleProvider';
import { CloseIcon } from './Icons';

/** Tells the player, once, that the sign-in ends with the launcher because no keyring keeps it. */
export function KeyringNotice() {
  const { auth } = useServices();
  const shown = useStore(auth, (s) => s.keyringNotice);
  const { catalog } = useLocale();
  if (!shown) return null;
  return (
    <div id="KeyringNotice" className="tvx-keyring-notice" role="status">
      <span>{catalog.auth.keyringNotice}</span>
      <button type="button" id="BtnKeyringNoticeClose" className="tvx-modal__close" aria-label={catalog.auth.waitingModal.closeLabel} onClick={() => auth.dismissKeyringNotice()}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}
