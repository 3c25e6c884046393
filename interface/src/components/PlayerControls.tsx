import { useEffect, useState } from 'react';
import { useServices } from '../app/services';
import { formatText } from '../i18n/catalog';
import { formatBytes } from '../i18n/format';
import { isBusyStatus } from '../controllers/progress';
import { timeLeftText } from '../controllers/downloadRate';
import { useStore } from '../controllers/useStore';
import { useLocale } from '../i18n/LocaleProvider';

/**
 * PAUSE while an update run is under way, RESUME once one was paused. One button for both, so that
 * keyboard focus stays on it from one to the other.
 */
export function PauseResumeButton() {
  const { patch } = useServices();
  const operation = useStore(patch, (s) => s.operation);
  const status = useStore(patch, (s) => s.progress.status);
  const phase = useStore(patch, (s) => s.progress.phase_key);
  const { catalog } = useLocale();
  const t = catalog.playerControls;
  const pausable = operation === 'update' && isBusyStatus(status);
  // Shown from the paused record on, also while the paused run is still winding up, so that the
  // button (and the focus on it) stays.
  const resumable = !pausable && phase === 'update_paused';
  if (!pausable && !resumable) return null;
  return (
    <button
      id="BtnPauseResume"
      type="button"
      className="tvx-btn tvx-btn--ghost tvx-btn--sm tvx-pause-resume"
      data-action={pausable ? 'pause' : 'resume'}
      title={pausable ? t.pauseLabel : t.resumeLabel}
      onClick={() => void (pausable ? patch.pauseUpdate() : patch.resumeUpdate())}
    >
      {pausable ? t.pause : t.resume}
    </button>
  );
}

/** "about 2 min left" under the bar, once the download has been measured long enough. */
export function TimeLeft() {
  const { patch } = useServices();
  const seconds = useStore(patch, (s) => s.etaSeconds, { throttleMs: 100 });
  const { catalog } = useLocale();
  const text = timeLeftText(seconds, catalog.playerControls.timeLeft);
  return text ? <span className="tvx-telemetry__eta">{text}</span> : null;
}

/** The free bytes where `folder` lies (null until known, or when it cannot be told). */
export function useFreeSpace(folder: string): number | null {
  const { ipc } = useServices();
  const [free, setFree] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    setFree(null);
    if (folder) ipc.getFreeSpace(folder).then((bytes) => live && setFree(bytes), () => undefined);
    return () => {
      live = false;
    };
  }, [ipc, folder]);
  return free;
}

/** Before the first INSTALL: where the game will go and the room there (Settings can change it). */
export function InstallTarget() {
  const { patch } = useServices();
  const installDir = useStore(patch, (s) => s.installDir);
  const { catalog } = useLocale();
  const free = useFreeSpace(installDir);
  if (!installDir || free === null) return null;
  return (
    <span id="InstallTarget" className="tvx-telemetry__eta tvx-install-target" title={installDir}>
      {formatText(catalog.playerControls.installTarget, { folder: installDir, size: formatBytes(free, catalog.meta.code) })}
    </span>
  );
}
