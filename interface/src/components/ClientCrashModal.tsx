import { useEffect, useState } from 'react';
import { useServices } from '../app/services';
import { COMMUNITY_INVITE_URL } from '../config/settings';
import { crashPresentation, recommendedCrashAction, type CrashAction } from '../controllers/crashReport';
import { operationRefused } from '../controllers/mainAction';
import { useBusyInput } from '../app/useBusy';
import { useStore } from '../controllers/useStore';
import { formatText } from '../i18n/catalog';
import { useLocale } from '../i18n/LocaleProvider';
import type { CrashReport } from '../ipc/types';
import { CloseIcon, ChatIcon, ChevronIcon, CopyIcon, FileIcon, PlayIcon, ShieldIcon, WrenchIcon } from './Icons';
import { Modal } from './Modal';

const COPIED_FEEDBACK_MS = 2200;

function CrashDetails({ report }: { report: CrashReport }) {
  const { catalog } = useLocale();
  const t = catalog.crashModal.technical;
  const rows: [string, string][] = [
    [t.crashIdLabel, report.crash_id],
    [t.versionLabel, report.client_version],
    [t.channelLabel, report.channel ?? t.standaloneChannel],
    [t.platformLabel, `${report.os}/${report.arch}`],
    [t.exitCodeLabel, report.exit_code === null ? t.unknownValue : String(report.exit_code)],
  ];
  if (report.location) rows.push([t.locationLabel, report.location]);
  return (
    // A scrolling area: reachable by keyboard so that its text can be scrolled without a pointer.
    <div id="CrashTechnicalDetails" className="tvx-crash__details tvx-selectable" role="region" tabIndex={0} aria-labelledby="BtnCrashToggleDetails">
      <dl>
        {rows.map(([label, value]) => (
          <div key={label} className="tvx-crash__row">
            <dt>{label}</dt>
            <dd className="tvx-mono">{value}</dd>
          </div>
        ))}
      </dl>
      <div className="tvx-crash__block">
        <span className="tvx-crash__block-label">{t.messageLabel}</span>
        <pre className="tvx-mono">{report.message}</pre>
      </div>
      {report.output_log_tail && (
        <div className="tvx-crash__block">
          <span className="tvx-crash__block-label">{t.outputLogTailLabel}</span>
          <pre className="tvx-mono tvx-crash__tail" tabIndex={0}>{report.output_log_tail}</pre>
        </div>
      )}
    </div>
  );
}

/** What went wrong with the game client and the ways to go on. */
export function ClientCrashModal() {
  const { crash, patch } = useServices();
  const activeCrash = useStore(crash, (s) => s.activeCrash);
  const launcherVersion = useStore(patch, (s) => s.launcherVersion);
  const busy = operationRefused(useBusyInput());
  const { catalog } = useLocale();
  const [expanded, setExpanded] = useState(false);
  const [copied, setCopied] = useState(false);
  const crashId = activeCrash?.crash_id;

  useEffect(() => {
    setExpanded(false);
    setCopied(false);
  }, [crashId]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!activeCrash) return null;
  const t = catalog.crashModal;
  const presentation = crashPresentation(activeCrash);
  const kind = t.kinds[presentation];
  const title = formatText(kind.title, { code: activeCrash.exit_code });
  const recommended = recommendedCrashAction(presentation);
  const close = () => crash.dismissCrash();
  const act = (run: () => Promise<void>) => () => {
    close();
    void run();
  };
  const actions: { id: string; action: CrashAction; label: string; icon: React.ReactElement; run: () => Promise<void> }[] = [
    { id: 'BtnCrashRestart', action: 'restart', label: t.actions.restart, icon: <PlayIcon size={16} />, run: () => patch.playGame(false) },
    { id: 'BtnCrashSafeMode', action: 'safeMode', label: t.actions.safeMode, icon: <ShieldIcon size={16} />, run: () => patch.playGame(true) },
    { id: 'BtnCrashVerifyRepair', action: 'verifyAndRepair', label: t.actions.verifyAndRepair, icon: <WrenchIcon size={16} />, run: () => patch.verifyAndRepairGame() },
  ];
  const recommendedId = actions.find((a) => a.action === recommended)!.id;

  return (
    <Modal id="ClientCrashModal" title={title} onClose={close} tone="danger" className="tvx-crash" initialFocusId={recommendedId} returnFocusId="BtnPlay">
      <div className="tvx-crash__badges">
        <span className="tvx-pill tvx-pill--danger">{t.badge}</span>
        <span className="tvx-pill tvx-pill--muted tvx-mono">{activeCrash.crash_id}</span>
      </div>
      <button type="button" className="tvx-modal__close" aria-label={t.closeButton} onClick={close}>
        <CloseIcon size={16} />
      </button>
      <p className="tvx-crash__description">{kind.description}</p>
      <p className="tvx-crash__hint">{kind.recommendedHint}</p>
      <div className="tvx-crash__actions">
        {actions.map((a) => (
          <button
            key={a.id}
            id={a.id}
            type="button"
            className={`tvx-btn ${a.action === recommended ? 'tvx-btn--gold is-recommended' : 'tvx-btn--ghost'}`}
            data-recommended={a.action === recommended}
            aria-disabled={busy}
            onClick={busy ? undefined : act(a.run)}
          >
            {a.icon} {a.label}
          </button>
        ))}
      </div>
      <button
        type="button"
        id="BtnCrashToggleDetails"
        className="tvx-crash__toggle"
        aria-expanded={expanded}
        aria-controls="CrashTechnicalDetails"
        onClick={() => setExpanded((v) => !v)}
      >
        <ChevronIcon size={16} className={expanded ? 'is-open' : ''} />
        <span>{expanded ? t.technical.toggleHide : t.technical.toggleShow}</span>
        <span className="tvx-muted tvx-small">
          {activeCrash.client_version} · {activeCrash.os}/{activeCrash.arch}
        </span>
      </button>
      {expanded && <CrashDetails report={activeCrash} />}
      <p className="tvx-crash__note tvx-small tvx-muted">{t.footer.safeModeNote}</p>
      <footer className="tvx-modal__footer tvx-crash__footer">
        <button
          type="button"
          id="BtnCrashCopyReport"
          className="tvx-btn tvx-btn--ghost tvx-btn--sm"
          onClick={() => void crash.copyReportToClipboard(launcherVersion).then((ok) => setCopied(ok))}
        >
          <CopyIcon size={14} /> <span aria-live="polite">{copied ? t.actions.copiedFeedback : t.actions.copyReport}</span>
        </button>
        <button type="button" id="BtnCrashOpenLogs" className="tvx-btn tvx-btn--ghost tvx-btn--sm" onClick={() => void crash.openLogsDir()}>
          <FileIcon size={14} /> {t.actions.openLogs}
        </button>
        <button
          type="button"
          id="BtnCrashReportDiscord"
          className="tvx-btn tvx-btn--ghost tvx-btn--sm"
          onClick={() => void crash.openExternalLink(COMMUNITY_INVITE_URL)}
        >
          <ChatIcon size={14} /> {t.actions.reportDiscord}
        </button>
      </footer>
    </Modal>
  );
}
