import { useEffect, useState } from 'react';
import { useServices } from '../app/services';
import { operationRefused } from '../controllers/mainAction';
import { useStore } from '../controllers/useStore';
import { useBusyInput } from '../app/useBusy';
import { formatText } from '../i18n/catalog';
import { formatBytes, formatPercent } from '../i18n/format';
import { useLocale } from '../i18n/LocaleProvider';
import { splitErrorCode } from '../lib/errors';
import { useFreeSpace } from './PlayerControls';

/**
 * Where the channel's game lives: the free space there, Change… (moves an installed game to the
 * chosen folder after asking) and Locate existing… (takes a folder that already holds the game;
 * the check that follows repairs what differs).
 */
export function InstallFolderControls() {
  const { patch, ipc } = useServices();
  const installDir = useStore(patch, (s) => s.installDir);
  const isGameInstalled = useStore(patch, (s) => s.isGameInstalled);
  const busy = operationRefused(useBusyInput());
  const { catalog } = useLocale();
  const t = catalog.playerControls.folder;
  const free = useFreeSpace(installDir);
  const [pendingMove, setPendingMove] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [moved, setMoved] = useState<string | null>(null);
  const moving = working && pendingMove !== null;
  const locale = catalog.meta.code;

  useEffect(() => {
    if (!moving) return undefined;
    setMoved(null);
    return ipc.subscribeMoveProgress(({ doneBytes, totalBytes }) => {
      if (totalBytes > 0) setMoved(formatPercent(doneBytes, totalBytes, locale));
    });
  }, [ipc, moving, locale]);

  const explain = (failure: unknown): string => {
    const { code, detail } = splitErrorCode(failure);
    return formatText(t.failed, { detail: code === 'target_not_empty' || code === 'target_inside_installation' ? catalog.playerControls.errors[code] : detail });
  };
  const use = async (dir: string, move: boolean) => {
    setWorking(true);
    setError(null);
    try {
      await patch.useInstallDir(dir, move);
      setPendingMove(null);
    } catch (failure) {
      setError(explain(failure));
    } finally {
      setWorking(false);
    }
  };
  const choose = async (locate: boolean) => {
    setError(null);
    const dir = await ipc.chooseFolder(t.chooseTitle, installDir).catch(() => null);
    if (!dir || dir === installDir) return;
    if (!locate && isGameInstalled) setPendingMove(dir);
    else await use(dir, false);
  };

  return (
    <div id="InstallFolderControls" className="tvx-folder-controls">
      {free !== null && (
        <span id="InstallFolderFreeSpace" className="tvx-setting__hint">
          {formatText(t.freeSpace, { size: formatBytes(free, catalog.meta.code) })}
        </span>
      )}
      <div className="tvx-modal__buttons">
        <button type="button" id="BtnChangeInstallFolder" className="tvx-btn tvx-btn--ghost" disabled={busy || working} onClick={() => void choose(false)}>
          {t.change}
        </button>
        <button type="button" id="BtnLocateInstallFolder" className="tvx-btn tvx-btn--ghost" disabled={busy || working} onClick={() => void choose(true)}>
          {t.locate}
        </button>
      </div>
      {pendingMove !== null && (
        <div id="MoveInstallConfirm" role="group" aria-labelledby="MoveInstallQuestion">
          <p id="MoveInstallQuestion">{moving ? (moved === null ? t.moving : formatText(t.movingProgress, { percent: moved })) : formatText(t.moveQuestion, { folder: pendingMove })}</p>
          <div className="tvx-modal__buttons">
            <button type="button" id="BtnMoveInstallCancel" className="tvx-btn tvx-btn--ghost" disabled={working} onClick={() => setPendingMove(null)}>
              {t.cancel}
            </button>
            <button type="button" id="BtnMoveInstall" className="tvx-btn tvx-btn--gold" disabled={working} onClick={() => void use(pendingMove, true)}>
              {t.move}
            </button>
          </div>
        </div>
      )}
      {error !== null && (
        <p id="InstallFolderError" role="alert" className="tvx-setting__hint">
          {error}
        </p>
      )}
    </div>
  );
}
