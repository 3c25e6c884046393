import { Component, type ErrorInfo, type ReactNode } from 'react';
import { createLogger } from '../lib/diagnostics';

const log = createLogger('webview');

interface State {
  error: Error | null;
}

/** Replaces the whole window with a recovery panel when rendering fails. */
export class ErrorBoundary extends Component<{ children: ReactNode; reload?: () => void }, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    log.error('component_did_catch', { error, componentStack: info.componentStack ?? '' });
  }

  override render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const reload = this.props.reload ?? (() => window.location.reload());
    return (
      <div className="tvx-crash-panel" role="alert">
        <h1>Erro ao Inicializar Launcher</h1>
        <pre className="tvx-selectable">{error.stack || error.message}</pre>
        <button type="button" className="tvx-btn tvx-btn--gold" onClick={reload} autoFocus>
          Recarregar
        </button>
      </div>
    );
  }
}
