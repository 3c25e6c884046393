import { useEffect, useRef, useState } from 'react';
import { ClientCrashModal } from '../components/ClientCrashModal';
import { CloseDuringUpdateDialog } from '../components/CloseDuringUpdateDialog';
import { DashboardMainGrid } from '../components/DashboardMainGrid';
import { GameSettingsModal } from '../components/GameSettingsModal';
import { KeyringNotice } from '../components/KeyringNotice';
import { LauncherFooter } from '../components/LauncherFooter';
import { LauncherHeader } from '../components/LauncherHeader';
import { OidcWaitingModal } from '../components/OidcWaitingModal';
import { isBusyStatus, windowTitleFor } from '../controllers/progress';
import { statusDetails } from '../controllers/statusLine';
import { useStore } from '../controllers/useStore';
import { useLocale } from '../i18n/LocaleProvider';
import type { ProgressStatus } from '../ipc/types';
import { useServices } from './services';

/**
 * Window title, system notifications and the sign-in dialog for launches refused by the session.
 * A component of its own that renders nothing, so that progress records re-render only it.
 */
function LauncherSideEffects() {
  const { patch, auth, ipc } = useServices();
  // Only what the effects need: a new percentage re-renders this only when the title changes.
  const title = useStore(patch, (s) => windowTitleFor(s.progress));
  const status = useStore(patch, (s) => s.progress.status);
  const errorText = useStore(patch, (s) => (s.progress.status === 'error' ? statusDetails(s.progress) : null));
  const { catalog } = useLocale();
  const previousStatus = useRef<ProgressStatus>(status);
  const lastReported = useRef<string | null>(null);

  useEffect(() => {
    void ipc.setWindowTitle(title);
  }, [ipc, title]);

  // A release notice is a desktop notification only while the window is out of sight.
  useEffect(() => {
    patch.watchReleaseNotices(() => (document.hidden || !document.hasFocus() ? catalog.playerControls.releaseNotice : null));
  }, [patch, catalog]);

  useEffect(() => {
    const before = previousStatus.current;
    previousStatus.current = status;
    if (!isBusyStatus(before) || isBusyStatus(status) || document.hasFocus()) return;
    const n = catalog.deck.notifications;
    if (status === 'ready') void ipc.notifyOsUpdateComplete(n.readyTitle, n.readyBody);
    else if (status === 'error') void ipc.notifyOsUpdateComplete(n.errorTitle, n.errorBody);
  }, [ipc, status, catalog]);

  useEffect(() => {
    if (errorText === null || errorText === lastReported.current) return;
    lastReported.current = errorText;
    auth.reportLaunchError(errorText);
  }, [auth, errorText]);
  return null;
}

/** The first Tab stop: straight to the main button, shown only while it has the focus. */
function SkipToMainButton() {
  const { catalog } = useLocale();
  return (
    <a
      id="SkipToMainButton"
      href="#BtnPlay"
      className="tvx-skip-link"
      onClick={(event) => {
        event.preventDefault();
        document.getElementById('BtnPlay')?.focus();
      }}
    >
      {catalog.topNav.skipToMainButton}
    </a>
  );
}

export function App() {
  const services = useServices();
  const [settingsOpen, setSettingsOpen] = useState(false);

  useEffect(() => {
    const { patch, auth, crash } = services;
    patch.start();
    auth.start();
    void crash.start();
    return () => {
      patch.dispose();
      auth.dispose();
      crash.dispose();
    };
  }, [services]);

  return (
    <div className="tvx-app">
      <LauncherSideEffects />
      <SkipToMainButton />
      <LauncherHeader onOpenSettings={() => setSettingsOpen(true)} />
      <DashboardMainGrid />
      <LauncherFooter onOpenSettings={() => setSettingsOpen(true)} />
      {settingsOpen && <GameSettingsModal onClose={() => setSettingsOpen(false)} />}
      <ClientCrashModal />
      <OidcWaitingModal />
      <KeyringNotice />
      <CloseDuringUpdateDialog />
    </div>
  );
}
