import { useServices } from '../app/services';
import { CHANNELS, type Channel } from '../config/environment';
import { channelSwitchDisabled, resolveMainAction, type MainActionKind } from '../controllers/mainAction';
import { isBusyStatus } from '../controllers/progress';
import { statusLineText } from '../controllers/statusLine';
import { telemetryView } from '../controllers/telemetry';
import { useStore } from '../controllers/useStore';
import { useLocale } from '../i18n/LocaleProvider';
import { DownloadIcon, FileIcon, FolderIcon, GamepadIcon, LoginIcon, MoreIcon, PlayIcon, RefreshIcon, SlidersIcon, Spinner, WrenchIcon } from './Icons';
import { MenuButton } from './Menu';

const ACTION_ICONS: Partial<Record<MainActionKind, () => React.ReactElement>> = {
  login: () => <LoginIcon size={20} />,
  running: () => <GamepadIcon size={20} />,
  update: () => <RefreshIcon size={20} />,
  install: () => <DownloadIcon size={20} />,
  play: () => <PlayIcon size={20} />,
};

function EnvironmentControl({ disabled }: { disabled: boolean }) {
  const { patch } = useServices();
  const { manifestChannel } = useStore(patch);
  const { catalog } = useLocale();
  const labels: Record<Channel, string> = { live: catalog.deck.live, test: catalog.deck.test };
  const select = (channel: Channel) => patch.selectManifestChannel(channel);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
    event.preventDefault();
    const next = CHANNELS[(CHANNELS.indexOf(manifestChannel) + 1) % CHANNELS.length];
    select(next);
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

function ProgressTelemetry() {
  const { patch, selfUpdater } = useServices();
  const { progress, downloadSpeed } = useStore(patch);
  const self = useStore(selfUpdater);
  const { catalog } = useLocale();
  const selfPercent = self.isUpdating ? (self.percent ?? 0) : null;
  const view = telemetryView(progress, downloadSpeed, catalog, selfPercent);
  const status = statusLineText(progress, self, catalog);
  const showEta = progress.status === 'downloading' && progress.total_bytes > 0;
  return (
    <div id="ProgressTelemetry" className={`tvx-telemetry ${view.danger ? 'is-danger' : ''}`}>
      <span id="StatusLine" className="tvx-telemetry__status" role="status" aria-live="polite" title={status}>
        {status}
      </span>
      <div
        className={`tvx-bar ${view.indeterminate ? 'is-indeterminate' : ''} ${view.danger ? 'is-danger' : ''}`}
        role="progressbar"
        aria-label={catalog.deck.telemetry.progressAriaLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.indeterminate ? undefined : view.percent}
        aria-valuetext={view.indeterminate ? status : `${view.percent}%`}
      >
        <div className="tvx-bar__fill" style={{ width: view.indeterminate ? undefined : `${view.percent}%` }} />
      </div>
      <div className="tvx-telemetry__bottom">
        <span className={`tvx-telemetry__value ${view.pulsing ? 'is-pulsing' : ''} ${view.verified ? 'is-verified' : ''}`}>
          {view.valueText}
        </span>
        {showEta && <span className="tvx-telemetry__eta">{view.remainingText}</span>}
      </div>
    </div>
  );
}

export function LauncherFooter({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { patch, auth, selfUpdater, crash } = useServices();
  const state = useStore(patch);
  const authState = useStore(auth);
  const self = useStore(selfUpdater);
  const { catalog } = useLocale();
  const isSigningIn = authState.status === 'authenticating';
  const action = resolveMainAction({
    isSelfUpdating: self.isUpdating,
    status: state.progress.status,
    isReady: state.isReady,
    isGameInstalled: state.isGameInstalled,
    isSignedIn: authState.status === 'authenticated' && authState.user !== null,
    isSigningIn,
  });
  const busy = isBusyStatus(state.progress.status);
  const switchDisabled = channelSwitchDisabled({
    isBusy: busy,
    isSelfUpdating: self.isUpdating,
    isRunning: state.progress.status === 'running',
    isSigningIn,
  });
  const onMain = () => {
    if (action.kind === 'login') void auth.startLogin();
    else if (action.kind === 'play') void patch.playGame();
    else if (action.kind === 'install' || action.kind === 'update') void patch.updateOrInstallGame(false);
  };
  const menu = catalog.deck.actions.optionsMenu;
  const Icon = ACTION_ICONS[action.kind];

  return (
    <footer id="LauncherFooter" className="tvx-footer">
      <EnvironmentControl disabled={switchDisabled} />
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
          <span>{catalog.deck.actions[action.kind]}</span>
        </button>
        <MenuButton
          buttonId="BtnQuickOptions"
          menuId="QuickActionsPopover"
          label={catalog.deck.actions.optionsTooltip}
          buttonClassName="tvx-play-options"
          buttonContent={<MoreIcon size={20} />}
          placement="above"
          items={[
            { id: 'QuickActionVerifyIntegrity', label: menu.verifyIntegrity, icon: <WrenchIcon size={16} />, disabled: busy || self.isUpdating || state.progress.status === 'running', onSelect: () => void patch.verifyAndRepairGame() },
            { id: 'QuickActionOpenInstallDir', label: menu.openInstallDir, icon: <FolderIcon size={16} />, onSelect: () => void patch.openInstallDir() },
            { id: 'QuickActionOpenLogs', label: menu.openLogs, icon: <FileIcon size={16} />, onSelect: () => void crash.openLogsDir() },
            { id: 'QuickActionOpenLauncherLog', label: menu.openLauncherLog, icon: <FileIcon size={16} />, onSelect: () => void crash.openLauncherLogDir() },
            { id: 'QuickActionGameSettings', label: menu.gameSettings, icon: <SlidersIcon size={16} />, onSelect: onOpenSettings },
          ]}
        />
      </div>
    </footer>
  );
}
