import { useServices } from '../app/services';
import { useBusyInput } from '../app/useBusy';
import { useMemo, useState } from 'react';
import { CHANNELS, type Channel } from '../config/environment';
import { channelChangeRefused, operationRefused, resolveMainAction, type MainActionKind } from '../controllers/mainAction';
import { formatSize, statusLineText } from '../controllers/statusLine';
import { telemetryView } from '../controllers/telemetry';
import { useStore } from '../controllers/useStore';
import { formatText } from '../i18n/catalog';
import { useLocale } from '../i18n/LocaleProvider';
import { DownloadIcon, FileIcon, FolderIcon, GamepadIcon, LoginIcon, MoreIcon, PlayIcon, RefreshIcon, SlidersIcon, Spinner, TrashIcon, WrenchIcon } from './Icons';
import { MenuButton } from './Menu';
import { InstallTarget, PauseResumeButton, TimeLeft } from './PlayerControls';
import { UninstallDialog } from './UninstallDialog';

const PROGRESS_REDRAW = { throttleMs: 100 };

const ACTION_ICONS: Partial<Record<MainActionKind, () => React.ReactElement>> = {
  login: () => <LoginIcon size={20} />,
  running: () => <GamepadIcon size={20} />,
  update: () => <RefreshIcon size={20} />,
  install: () => <DownloadIcon size={20} />,
  play: () => <PlayIcon size={20} />,
};

function EnvironmentControl({ disabled }: { disabled: boolean }) {
  const { patch } = useServices();
  const manifestChannel = useStore(patch, (s) => s.manifestChannel);
  const { catalog } = useLocale();
  const labels: Record<Channel, string> = { live: catalog.deck.live, test: catalog.deck.test };
  const select = (channel: Channel) => patch.selectManifestChannel(channel);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
    event.preventDefault();
    const next = CHANNELS[(CHANNELS.indexOf(manifestChannel) + 1) % CHANNELS.length];
    if (!select(next)) return;
    document.getElementById(next === 'live' ? 'SegmentLive' : 'SegmentTest')?.focus();
  };
  return (
    <div className="tvx-env">
      <span className="tvx-env__label" id="EnvironmentLabel">
        {catalog.deck.environmentLabel}
      </span>
      <div id="EnvironmentControl" role="radiogroup" aria-labelledby="EnvironmentLabel" className="tvx-segments" onKeyDown={onKeyDown}>
        {CHANNELS.map((channel) => (
          <button
            key={channel}
            id={channel === 'live' ? 'SegmentLive' : 'SegmentTest'}
            type="button"
            role="radio"
            aria-checked={manifestChannel === channel}
            tabIndex={manifestChannel === channel ? 0 : -1}
            className="tvx-segment"
            disabled={disabled}
            onClick={() => select(channel)}
          >
            {labels[channel]}
          </button>
        ))}
      </div>
    </div>
  );
}

/**
 * The status line as shown, and what a screen reader is told: the text of each new phase, error
 * or completion once, not every progress step inside a phase.
 */
function StatusLine({ text, announceKey, isError }: { text: string; announceKey: string; isError: boolean }) {
  const [expanded, setExpanded] = useState(false);
  // Recomputed only when the phase changes: a new text within the same phase is not announced.
  const announcement = useMemo(() => text, [announceKey]);
  return (
    <>
      <span
        id="StatusLine"
        className={`tvx-telemetry__status ${isError ? 'is-error' : ''} ${expanded ? 'is-expanded' : ''}`}
        title={text}
        tabIndex={isError ? 0 : undefined}
        onClick={() => isError && setExpanded((value) => !value)}
        onBlur={() => setExpanded(false)}
      >
        {text}
      </span>
      <span id="StatusAnnouncer" className="tvx-sr-only" role="status" aria-live="polite">
        {announcement}
      </span>
    </>
  );
}

function ProgressTelemetry() {
  const { patch, selfUpdater } = useServices();
  // Progress records can arrive hundreds of times a second; the figures are redrawn ten times.
  const progress = useStore(patch, (s) => s.progress, PROGRESS_REDRAW);
  const downloadSpeed = useStore(patch, (s) => s.downloadSpeed, PROGRESS_REDRAW);
  const self = useStore(selfUpdater, (s) => s);
  const { catalog, locale } = useLocale();
  const selfPercent = self.isUpdating ? (self.percent ?? 0) : null;
  const view = telemetryView(progress, downloadSpeed, catalog, selfPercent);
  const status = statusLineText(progress, self, catalog);
  const showEta = progress.status === 'downloading' && progress.total_bytes > 0;
  const showTarget = progress.phase_key === 'install_prompt';
  const announceKey = [locale, progress.status, progress.phase_key, progress.error_code, self.isUpdating, self.installed].join('|');
  return (
    <div id="ProgressTelemetry" className={`tvx-telemetry ${view.danger ? 'is-danger' : ''}`}>
      <StatusLine text={status} announceKey={announceKey} isError={view.danger} />
      <div
        className={`tvx-bar ${view.indeterminate ? 'is-indeterminate' : ''} ${view.danger ? 'is-danger' : ''}`}
        role="progressbar"
        aria-label={catalog.deck.telemetry.progressAriaLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.indeterminate ? undefined : view.percent}
        aria-valuetext={view.indeterminate ? status : `${view.percent}%`}
      >
        <div className="tvx-bar__fill" style={{ transform: view.indeterminate ? undefined : `scaleX(${view.percent / 100})` }} />
      </div>
      <PauseResumeButton />
      {showTarget && (
        <div className="tvx-telemetry__bottom">
          <InstallTarget />
        </div>
      )}
      {(view.valueText || showEta) && (
        <div className="tvx-telemetry__bottom">
          <span id="TelemetryValue" className={`tvx-telemetry__value ${view.pulsing ? 'is-pulsing' : ''} ${view.verified ? 'is-verified' : ''}`}>
            {view.valueText}
          </span>
          {showEta && <TimeLeft />}
        </div>
      )}
      {self.packageManagerVersion !== null && (
        <span id="LauncherPackageNotice" className="tvx-telemetry__notice">
          {formatText(catalog.deck.telemetry.launcherUpdateByPackageManager, { version: self.packageManagerVersion })}
        </span>
      )}
    </div>
  );
}

export function LauncherFooter({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { patch, auth, crash } = useServices();
  const busy = useBusyInput();
  const isReady = useStore(patch, (s) => s.isReady);
  const isGameInstalled = useStore(patch, (s) => s.isGameInstalled);
  const isSignedIn = useStore(auth, (s) => s.status === 'authenticated' && s.user !== null);
  const pendingRelease = useStore(patch, (s) => s.pendingRelease);
  const { catalog } = useLocale();
  const action = resolveMainAction({ ...busy, isReady, isGameInstalled, isSignedIn, updateAvailable: pendingRelease !== null });
  const actionLabel =
    action.kind === 'update' && pendingRelease !== null
      ? `${catalog.deck.actions.update} · ${formatSize(String(pendingRelease.downloadBytes))}`
      : catalog.deck.actions[action.kind];
  const onMain = () => {
    if (action.kind === 'login') void auth.startLogin();
    else if (action.kind === 'play') void patch.playGame();
    else if (action.kind === 'install' || action.kind === 'update') void patch.updateOrInstallGame(false);
  };
  const menu = catalog.deck.actions.optionsMenu;
  const Icon = ACTION_ICONS[action.kind];
  const [uninstalling, setUninstalling] = useState(false);

  return (
    <footer id="LauncherFooter" className="tvx-footer">
      <EnvironmentControl disabled={channelChangeRefused(busy)} />
      <ProgressTelemetry />
      <div id="PrimaryActionGroup" className="tvx-primary">
        <button
          id="BtnPlay"
          type="button"
          className={`tvx-play tvx-play--${action.kind}`}
          data-action={action.kind}
          disabled={action.disabled}
          aria-busy={action.kind === 'busy'}
          onClick={onMain}
        >
          {action.kind === 'busy' ? <Spinner size={20} /> : Icon?.()}
          <span>{actionLabel}</span>
        </button>
        <MenuButton
          buttonId="BtnQuickOptions"
          menuId="QuickActionsPopover"
          label={catalog.deck.actions.optionsTooltip}
          buttonClassName="tvx-play-options"
          buttonContent={<MoreIcon size={20} />}
          placement="above"
          items={[
            { id: 'QuickActionVerifyIntegrity', label: menu.verifyIntegrity, icon: <WrenchIcon size={16} />, disabled: operationRefused(busy), onSelect: () => void patch.verifyAndRepairGame() },
            { id: 'QuickActionOpenInstallDir', label: menu.openInstallDir, icon: <FolderIcon size={16} />, onSelect: () => void patch.openInstallDir() },
            { id: 'QuickActionOpenLogs', label: menu.openLogs, icon: <FileIcon size={16} />, onSelect: () => void crash.openLogsDir() },
            { id: 'QuickActionOpenLauncherLog', label: menu.openLauncherLog, icon: <FileIcon size={16} />, onSelect: () => void crash.openLauncherLogDir() },
            { id: 'QuickActionGameSettings', label: menu.gameSettings, icon: <SlidersIcon size={16} />, onSelect: onOpenSettings },
            { id: 'QuickActionUninstall', label: catalog.playerControls.uninstall.menuItem, icon: <TrashIcon size={16} />, disabled: operationRefused(busy) || !isGameInstalled, onSelect: () => setUninstalling(true) },
          ]}
        />
      </div>
      {uninstalling && <UninstallDialog onClose={() => setUninstalling(false)} />}
    </footer>
  );
}
