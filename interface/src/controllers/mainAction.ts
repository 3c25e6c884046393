import type { ProgressStatus } from '../ipc/types';
import { isBusyStatus } from './progress';

export type MainActionKind = 'install' | 'update' | 'play' | 'login' | 'running' | 'busy' | 'disabled';

/** What the launch controller is doing on the player's behalf: one at a time. */
export type Operation = 'update' | 'launch' | 'uninstall' | 'move';

export interface BusyInput {
  operation: Operation | null;
  status: ProgressStatus;
  isSelfUpdating: boolean;
  isSigningIn: boolean;
}

/** An update or a launch cannot start while another runs, the game runs or the launcher updates itself. */
export function operationRefused(input: Omit<BusyInput, 'isSigningIn'>): boolean {
  return input.operation !== null || isBusyStatus(input.status) || input.status === 'running' || input.isSelfUpdating;
}

/** The channel stays as it is while anything runs, a sign-in included. */
export function channelChangeRefused(input: BusyInput): boolean {
  return operationRefused(input) || input.isSigningIn;
}

export interface MainActionInput extends BusyInput {
  isReady: boolean;
  isGameInstalled: boolean;
  isSignedIn: boolean;
  /** A newer release was published while the launcher is open. */
  updateAvailable?: boolean;
}

/** The launch controller's own view of what the main button does. */
export function controllerActionKind(
  input: Pick<MainActionInput, 'isSelfUpdating' | 'status' | 'operation' | 'isReady' | 'isGameInstalled' | 'updateAvailable'>,
): MainActionKind {
  if (input.isSelfUpdating) return 'disabled';
  if (input.operation !== null || isBusyStatus(input.status)) return 'busy';
  if (input.isReady && !(input.updateAvailable && input.isGameInstalled)) return 'play';
  if (input.isGameInstalled) return 'update';
  return 'install';
}

export interface MainAction {
  kind: MainActionKind;
  disabled: boolean;
}

/** The main button after the footer's refinements (running game, nobody signed in). */
export function resolveMainAction(input: MainActionInput): MainAction {
  let kind = controllerActionKind(input);
  if (kind !== 'disabled' && kind !== 'busy') {
    if (input.status === 'running') kind = 'running';
    else if (kind === 'play' && !input.isSignedIn) kind = 'login';
  }
  // A sign-in waiting for the browser holds back only what needs the session: an install or
  // update can run meanwhile.
  const disabled =
    kind === 'disabled' || kind === 'busy' || kind === 'running' || input.isSelfUpdating ||
    (input.isSigningIn && (kind === 'login' || kind === 'play'));
  return { kind, disabled };
}
