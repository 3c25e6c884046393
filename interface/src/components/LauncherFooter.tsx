import { useServices } from '../app/services';
import { useBusyInput } from '../app/useBusy';
import { useEffect, useRef, useState } from 'react';
import { CHANNELS, type Channel } from '../config/environment';
import { channelChangeRefused, operationRefused, resolveMainAction, type MainActionKind } from '../controllers/mainAction';
import { isNoticeCode } from '../controllers/errorMessage';
import { statusDetails, statusLineText } from '../controllers/statusLine';
import { announcedQuarter, announcementText, telemetryView } from '../controllers/telemetry';
import { useStore } from '../controllers/useStore';
import { formatText } from '../i18n/catalog';
import { formatBytes } from '../i18n/format';
import { useLocale } from '../i18n/LocaleProvider';
import { DownloadIcon, FileIcon, FolderIcon, GamepadIcon, LoginIcon, MoreIcon, PlayIcon, RefreshIcon, SlidersIcon, Spinner, TrashIcon, WrenchIcon } from './Icons';
import { MenuButton } from './Menu';
import { InstallTarget, PauseResumeButton, TimeLeft } from './PlayerControls';
import { UninstallDialog } from './UninstallDialog';

const PROGRESS_REDRAW = { throttleMs: 100 };
// Phases closer together than this are announced as the last of them.
const ANNOUNCE_SETTLE_MS = 700;

const ACTION_ICONS: Partial<Record<MainActionKind, () => React.ReactElement>> = {
  login: () => <LoginIcon size={20} />,
  running: () => <GamepadIcon size={20} />,
  update: () => <RefreshIcon size={20} />,
  install: () => <DownloadIcon size={20} />,
  play: () => <PlayIcon size={20} />,
};

/**
 * The channel switch: arrow keys move the focus between the two channels, Enter or Space (or a
 * click) switches, so that looking at the other channel never starts loading it.
 */
function EnvironmentControl({ disabled }: { disabled: boolean }) {
  const { patch } = useServices();
  const manifestChannel = useStore(patch, (s) => s.manifestChannel);
  const [focused, setFocused] = useState<Channel | null>(null);
  const { catalog } = useLocale();
  const labels: Record<Channel, string> = { live: catalog.deck.live, test: catalog.deck.test };
  const tabStop = focused ?? manifestChannel;
  const segmentId = (channel: Channel) => (channel === 'live' ? 'SegmentLive' : 'SegmentTest');
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (!['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
    event.preventDefault();
    const next = CHANNELS[(CHANNELS.indexOf(tabStop) + 1) % CHANNELS.length];
    setFocused(next);
    document.getElementById(segmentId(next))?.focus();
  };
  return (
    <div className="tvx-env">
      <span className="tvx-env__label" id="EnvironmentLabel">
        {catalog.deck.environmentLabel}
      </span>
      <div
        id="EnvironmentControl"
        role="group"
        aria-labelledby="EnvironmentLabel"
        className="tvx-segments"
        onKeyDown={onKeyDown}
        onBlur={(event) => {
          if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(null);
        }}
      >
        {CHANNELS.map((channel) => (
          <button
            key={channel}
            id={segmentId(channel)}
            type="button"
            aria-pressed={manifestChannel === channel}
            aria-disabled={disabled}
            tabIndex={tabStop === channel ? 0 : -1}
            className="tvx-segment"
            onFocus={() => setFocused(channel)}
            onClick={() => {
              if (!disabled) patch.selectManifestChannel(channel);
            }}
          >
            {labels[channel]}
          </button>
        ))}
      </div>
    </div>
  );
}

/** Re-renders once a second until `untilMs` has passed: a countdown in the status line. */
function useSecondsUntil(untilMs: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (untilMs === null || untilMs <= Date.now()) return undefined;
    setNow(Date.now());
    const timer = window.setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= untilMs) window.clearInterval(timer);
    }, 1000);
    return () => window.clearInterval(timer);
  }, [untilMs]);
  return now;
}

/**
 * What a screen reader is told, once per phase or download quarter: a burst of phases that follow
 * each other quickly (the end of a download) is read as its last one only.
 */
function useAnnouncement(key: string, text: string): string {
  const [said, setSaid] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  useEffect(() => {
    const timer = window.setTimeout(() => setSaid(latest.current), ANNOUNCE_SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [key]);
  return said;
}

/** The back end's whole text of an error, under a "Details" button, with a button to copy it. */
function StatusDetails({ sentence, details }: { sentence: string; details: string }) {
  const { catalog } = useLocale();
  const help = catalog.deck.errorHelp;
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const toggle = useRef<HTMLButtonElement>(null);
  const close = () => {
    setOpen(false);
    toggle.current?.focus();
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(`${sentence}\n${details}`);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  return (
    // Escape closes the panel from the button as well as from inside it.
    <span
      className="tvx-status-details__anchor"
      onKeyDown={(event) => {
        if (event.key === 'Escape' && open) {
          event.stopPropagation();
          close();
        }
      }}
    >
      <button
        ref={toggle}
        id="BtnStatusDetails"
        type="button"
        className="tvx-status-details__toggle"
        aria-expanded={open}
        aria-controls="StatusDetails"
        onClick={() => (open ? close() : setOpen(true))}
      >
        {help.details}
      </button>
      {open && (
        <div
          id="StatusDetails"
          className="tvx-status-details"
          role="region"
          aria-label={help.details}
        >
          <pre className="tvx-status-details__text">{details}</pre>
          <button type="button" id="BtnCopyStatusDetails" className="tvx-btn tvx-btn--ghost" onClick={() => void copy()}>
            {copied ? help.copied : help.copyDetails}
          </button>
        </div>
      )}
    </span>
  );
}

function ProgressTelemetry() {
  const { patch, selfUpdater } = useServices();
  // Progress records can arrive hundreds of times a second; the figures are redrawn ten times.
  const progress = useStore(patch, (s) => s.progress, PROGRESS_REDRAW);
  const downloadSpeed = useStore(patch, (s) => s.downloadSpeed, PROGRESS_REDRAW);
  const self = useStore(selfUpdater, (s) => s);
  const { catalog, locale } = useLocale();
  const retryAt = progress.params?.retry_at !== undefined ? Number(progress.params.retry_at) : null;
  const now = useSecondsUntil(retryAt);
  const selfPercent = self.isUpdating ? (self.percent ?? 0) : null;
  const view = telemetryView(progress, downloadSpeed, catalog, selfPercent);
  const status = statusLineText(progress, self, catalog, now);
  const details = self.isUpdating ? null : statusDetails(progress);
  const notice = isNoticeCode(progress.error_code);
  const showEta = progress.status === 'downloading' && progress.total_bytes > 0;
  const showTarget = progress.phase_key === 'install_prompt';
  const announceKey = [locale, progress.status, progress.phase_key, progress.error_code, self.isUpdating, self.installed, announcedQuarter(progress)].join('|');
  const announcement = useAnnouncement(announceKey, announcementText(progress, status, catalog));
  return (
    <div id="ProgressTelemetry" className={`tvx-telemetry ${view.danger ? 'is-danger' : ''} ${notice ? 'is-notice' : ''}`}>
      <div className="tvx-telemetry__top">
        <span id="StatusLine" className={`tvx-telemetry__status ${details ? 'has-details' : ''}`} title={status}>
          {status}
        </span>
        {details !== null && <StatusDetails sentence={status} details={details} />}
      </div>
      <span id="StatusAnnouncer" className="tvx-sr-only" role="status" aria-live="polite">
        {announcement}
      </span>
      <div
        className={`tvx-bar ${view.indeterminate ? 'is-indeterminate' : ''} ${view.danger ? 'is-danger' : ''}`}
        role="progressbar"
        aria-label={catalog.deck.telemetry.progressAriaLabel}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.indeterminate ? undefined : view.percent}
        aria-valuetext={view.indeterminate ? undefined : `${view.percent}%`}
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
      ? `${catalog.deck.actions.update} · ${formatBytes(pendingRelease.downloadBytes, catalog.meta.code)}`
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
          aria-disabled={action.disabled}
          aria-busy={action.kind === 'busy'}
          onClick={() => {
            if (!action.disabled) onMain();
          }}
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
            { id: 'QuickActionVerifyIntegrity', label: menu.verifyIntegrity, icon: <WrenchIcon size={16} />, disabled: operationRefused(busy) || !isGameInstalled, onSelect: () => void patch.verifyAndRepairGame() },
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
