import { useEffect, useRef, useState } from 'react';
import { useServices } from '../app/services';
import { formatText } from '../i18n/catalog';
import { formatBytes, pluralText } from '../i18n/format';
import { useLocale } from '../i18n/LocaleProvider';
import { errorText, splitErrorCode } from '../lib/errors';
import type { UninstallReport } from '../ipc/types';
import { Modal } from './Modal';

type Step = { kind: 'confirm' } | { kind: 'working' } | { kind: 'done'; report: UninstallReport } | { kind: 'failed'; text: string };

/** Asks before uninstalling, naming the folder and the size the launcher's files take there. */
export function UninstallDialog({ onClose }: { onClose: () => void }) {
  const { patch } = useServices();
  const { catalog } = useLocale();
  const t = catalog.playerControls.uninstall;
  const folder = patch.getState().installDir;
  const [preview, setPreview] = useState<UninstallReport | null>(null);
  const [step, setStep] = useState<Step>({ kind: 'confirm' });
  const closeRef = useRef<HTMLButtonElement>(null);
  const finished = step.kind === 'done' || step.kind === 'failed';

  // The confirm button goes once the uninstall has ended: the focus moves to the one that is left.
  useEffect(() => {
    if (finished) closeRef.current?.focus();
  }, [finished]);

  useEffect(() => {
    let live = true;
    patch.previewUninstall().then(
      (report) => live && setPreview(report),
      (error: unknown) => live && setStep({ kind: 'failed', text: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [patch]);

  const failure = (error: unknown): string => {
    const { code, detail } = splitErrorCode(error);
    const known = code === 'update_running' || code === 'client_running' ? catalog.playerControls.errors[code] : detail;
    return formatText(t.failed, { detail: known });
  };
  const confirm = async () => {
    setStep({ kind: 'working' });
    try {
      const report = await patch.uninstallGame();
      setStep(report ? { kind: 'done', report } : { kind: 'failed', text: formatText(t.failed, { detail: '' }) });
    } catch (error) {
      setStep({ kind: 'failed', text: failure(error) });
    }
  };

  const size = preview ? formatBytes(preview.removedBytes, catalog.meta.code) : t.measuring;
  return (
    <Modal id="UninstallDialog" title={t.title} onClose={onClose} tone="danger" initialFocusId="BtnUninstallCancel">
      {step.kind === 'done' ? (
        <p id="UninstallOutcome" role="status">
          {step.report.keptFiles > 0 ? pluralText(step.report.keptFiles, catalog.meta.code, { one: t.doneKeptOne, other: t.doneKeptOther }) : t.done}
        </p>
      ) : step.kind === 'failed' ? (
        <p id="UninstallOutcome" role="alert">
          {step.text}
        </p>
      ) : (
        <>
          <p id="UninstallSummary">{formatText(t.body, { folder, size })}</p>
          <p className="tvx-muted tvx-small">{t.keptNote}</p>
        </>
      )}
      <footer className="tvx-modal__footer">
        <span />
        <div className="tvx-modal__buttons">
          <button type="button" id="BtnUninstallCancel" ref={closeRef} className="tvx-btn tvx-btn--ghost" onClick={onClose}>
            {finished ? t.close : t.cancel}
          </button>
          {(step.kind === 'confirm' || step.kind === 'working') && (
            <button
              type="button"
              id="BtnUninstallConfirm"
              className="tvx-btn tvx-btn--danger"
              disabled={step.kind === 'working' || preview === null}
              onClick={() => void confirm()}
            >
              {step.kind === 'working' ? t.working : t.confirm}
            </button>
          )}
        </div>
      </footer>
    </Modal>
  );
}
