import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { createLogger } from '../lib/diagnostics';
import type { LauncherIpc } from '../ipc/launcherIpc';
import type { LocaleTag } from '../ipc/types';
import type { PreferencesStore } from '../storage/PreferencesStore';
import { DEFAULT_LOCALE, formatText, getCatalog, isSupportedLocale, type Catalog, type TextParams } from './catalog';

const log = createLogger('i18n');

export interface LocaleContextValue {
  locale: LocaleTag;
  setLocale: (locale: string) => boolean;
  catalog: Catalog;
  format: (text: string, params?: TextParams | null) => string;
}

const LocaleContext = createContext<LocaleContextValue>({
  locale: DEFAULT_LOCALE,
  setLocale: () => false,
  catalog: getCatalog(DEFAULT_LOCALE),
  format: formatText,
});

export const useLocale = (): LocaleContextValue => useContext(LocaleContext);

/**
 * Chooses the interface locale (stored value, then the game client's file when it has one),
 * and keeps storage and the client file in step when the player changes it.
 */
export function LocaleProvider({ ipc, prefs, children }: { ipc: LauncherIpc; prefs: PreferencesStore; children: ReactNode }) {
  const [locale, setCurrent] = useState<LocaleTag>(() => prefs.getLocale());
  const changedByPlayer = useRef(false);

  useEffect(() => {
    let alive = true;
    ipc
      .readClientPreferences(null)
      .then(async (file) => {
        if (!alive) return;
        if (file.exists && isSupportedLocale(file.locale)) {
          if (changedByPlayer.current) return;
          prefs.setLocale(file.locale);
          setCurrent(file.locale);
        } else if (!file.exists && prefs.hasStoredClientPreferences()) {
          await ipc.writeClientPreferences({ locale: prefs.getLocale() }, null).catch(() => undefined);
        }
      })
      .catch((error: unknown) => log.debug('read_client_locale_failed', { error }));
    return () => {
      alive = false;
    };
  }, [ipc, prefs]);

  const setLocale = useCallback(
    (next: string): boolean => {
      if (!isSupportedLocale(next)) return false;
      changedByPlayer.current = true;
      setCurrent(next);
      prefs.setLocale(next);
      ipc.writeClientPreferences({ locale: next }, null).catch((error: unknown) => log.warn('persist_locale_failed', { error }));
      return true;
    },
    [ipc, prefs],
  );

  // The page's language follows the interface, so that assistive technology reads it right.
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  const value = useMemo(
    () => ({ locale, setLocale, catalog: getCatalog(locale), format: formatText }),
    [locale, setLocale],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}
