import { createContext, useContext } from 'react';
import { getCatalog } from '../i18n/catalog';
import type { LauncherIpc } from '../ipc/launcherIpc';
import { AuthController } from '../controllers/AuthController';
import { CrashWatcher } from '../controllers/CrashWatcher';
import { PatchController } from '../controllers/PatchController';
import { SelfUpdater } from '../controllers/SelfUpdater';
import { EditorialFeed } from '../news/EditorialFeed';
import { NewsCache } from '../news/newsCache';
import type { PreferencesStore } from '../storage/PreferencesStore';

export interface Services {
  ipc: LauncherIpc;
  prefs: PreferencesStore;
  selfUpdater: SelfUpdater;
  patch: PatchController;
  auth: AuthController;
  crash: CrashWatcher;
  feed: EditorialFeed;
  newsCache: NewsCache;
}

export function createServices(ipc: LauncherIpc, prefs: PreferencesStore): Services {
  const selfUpdater = new SelfUpdater(ipc, prefs);
  const patch = new PatchController(ipc, prefs, selfUpdater);
  const auth = new AuthController(ipc, patch.environment, undefined, () => prefs.getLocale());
  patch.watchSignIn(() => auth.getState().status === 'authenticating');
  return {
    ipc,
    prefs,
    selfUpdater,
    patch,
    auth,
    crash: new CrashWatcher(ipc),
    feed: new EditorialFeed(ipc, getCatalog),
    newsCache: new NewsCache(),
  };
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error('launcher services are not available');
  return services;
}
