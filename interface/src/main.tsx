import { createRoot } from 'react-dom/client';
import { LauncherRoot } from './app/LauncherRoot';
import { createServices } from './app/services';
import { connectLauncherIpc } from './ipc/connect';
import { createLogger, setLogForwarder } from './lib/diagnostics';
import { PreferencesStore } from './storage/PreferencesStore';
import './styles/theme.css';
import './styles/app.css';

const webviewLog = createLogger('webview');
window.addEventListener('error', (event) => webviewLog.error('global_error', { message: event.message, error: event.error }));
window.addEventListener('unhandledrejection', (event) => webviewLog.error('unhandled_rejection', { reason: event.reason }));

const ipc = connectLauncherIpc();
if (ipc.embedded) setLogForwarder((level, scope, message) => ipc.writeLog(level, scope, message));
const services = createServices(ipc, new PreferencesStore());
createRoot(document.getElementById('root')!).render(<LauncherRoot services={services} />);
