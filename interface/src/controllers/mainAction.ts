import type { ProgressStatus } from '../ipc/types';
import { isBusyStatus } from './progress';

export type MainActionKind = 'install' | 'update' | 'play' | 'login' | 'running' | 'busy' | 'disabled';

export interface MainActionInput {
  isSelfUpdating: boolean;
  status: ProgressStatus;
  isReady: boolean;
  isGameInstalled: boolean;
  isSignedIn: boolean;
  isSigningIn: boolean;
}

/** The launch controller's own view of what the main button does. */
export function controllerActionKind(input: Pick<MainActionInput, 'isSelfUpdating' | 'status' | 'isReady' | 'isGameInstalled'>): MainActionKind {
  if (input.isSelfUpdating) return 'disabled';
  if (isBusyStatus(input.status)) return 'busy';
  if (input.isReady) return 'play';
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
  const disabled =
    kind === 'disabled' || kind === 'busy' || kind === 'running' || input.isSelfUpdating || input.isSigningIn;
  return { kind, disabled };
}

/** Whether the channel switch accepts a change. */
export function channelSwitchDisabled(input: { isBusy: boolean; isSelfUpdating: boolean; isRunning: boolean; isSigningIn: boolean }): boolean {
  return input.isBusy || input.isSelfUpdating || input.isRunning || input.isSigningIn;
}
