import { useEffect, useRef, useState } from 'react';
import { ClientCrashModal } from '../components/ClientCrashModal';
import { DashboardMainGrid } from '../components/DashboardMainGrid';
import { GameSettingsModal } from '../components/GameSettingsModal';
import { LauncherFooter } from '../components/LauncherFooter';
import { LauncherHeader } from '../components/LauncherHeader';
import { OidcWaitingModal } from '../components/OidcWaitingModal';
import { isBusyStatus, windowTitleFor } from '../controllers/progress';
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
  const progress = useStore(patch, (s) => s.progress);
  const { catalog } = useLocale();
  const title = windowTitleFor(progress);
  const previousStatus = useRef<ProgressStatus>(progress.status);
  const lastReported = useRef<string | null>(null);

  useEffect(() => {
    void ipc.setWindowTitle(title);
  }, [ipc, title]);

  useEffect(() => {
    const before = previousStatus.current;
    previousStatus.current = progress.status;
    if (!isBusyStatus(before) || isBusyStatus(progress.status) || document.hasFocus()) return;
    const n = catalog.deck.notifications;
    if (progress.status === 'ready') void ipc.notifyOsUpdateComplete(n.readyTitle, n.readyBody);
    else if (progress.status === 'error') void ipc.notifyOsUpdateComplete(n.errorTitle, n.errorBody);
  }, [ipc, progress.status, catalog]);

  useEffect(() => {
    if (progress.status !== 'error') return;
    const text = progress.params?.detail || progress.message || '';
    if (text === lastReported.current) return;
    lastReported.current = text;
    auth.reportLaunchError(text);
  }, [auth, progress]);
  return null;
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
      <LauncherHeader onOpenSettings={() => setSettingsOpen(true)} />
      <DashboardMainGrid />
      <LauncherFooter onOpenSettings={() => setSettingsOpen(true)} />
      {settingsOpen && <GameSettingsModal onClose={() => setSettingsOpen(false)} />}
      <ClientCrashModal />
      <OidcWaitingModal />
    </div>
  );
}
