import { useEffect, useState } from 'react';
import { useServices } from '../app/services';
import { useLocale } from '../i18n/LocaleProvider';
import { Modal } from './Modal';

/** Asked when the window is closed while an update runs: pause it and quit, or keep running. */
export function CloseDuringUpdateDialog() {
  const { patch, ipc } = useServices();
  const { catalog } = useLocale();
  const t = catalog.playerControls.closeDuringUpdate;
  const [open, setOpen] = useState(false);
  const [quitting, setQuitting] = useState(false);

  useEffect(() => ipc.subscribeCloseRequested(() => setOpen(true)), [ipc]);
  if (!open) return null;

  const quit = async () => {
    setQuitting(true);
    try {
      await patch.pauseAndClose();
    } finally {
      setQuitting(false);
      setOpen(false);
    }
  };
  return (
    <Modal id="CloseDuringUpdateDialog" title={t.message} onClose={() => setOpen(false)} initialFocusId="BtnKeepRunning">
      <footer className="tvx-modal__footer">
        <span />
        <div className="tvx-modal__buttons">
          <button type="button" id="BtnKeepRunning" className="tvx-btn tvx-btn--ghost" disabled={quitting} onClick={() => setOpen(false)}>
            {t.keepRunning}
          </button>
          <button type="button" id="BtnPauseAndQuit" className="tvx-btn tvx-btn--gold" disabled={quitting} onClick={() => void quit()}>
            {t.quit}
          </button>
        </div>
      </footer>
    </Modal>
  );
}
