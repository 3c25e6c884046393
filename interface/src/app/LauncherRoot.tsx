import { ErrorBoundary } from '../components/ErrorBoundary';
import { TooltipProvider } from '../components/Tooltip';
import { LocaleProvider } from '../i18n/LocaleProvider';
import { App } from './App';
import { ServicesContext, type Services } from './services';

/** The interface's layers, outermost first: error panel, locale, tooltips, the application. */
export function LauncherRoot({ services }: { services: Services }) {
  return (
    <ErrorBoundary>
      <LocaleProvider ipc={services.ipc} prefs={services.prefs}>
        <TooltipProvider delayMs={150}>
          <ServicesContext.Provider value={services}>
            <App />
          </ServicesContext.Provider>
        </TooltipProvider>
      </LocaleProvider>
    </ErrorBoundary>
  );
}
