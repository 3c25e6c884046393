import type { BusyInput } from '../controllers/mainAction';
import { useStore } from '../controllers/useStore';
import { useServices } from './services';

/** What the busy rules look at, for components: changes only when one of the four does. */
export function useBusyInput(): BusyInput {
  const { patch, auth, selfUpdater } = useServices();
  const operation = useStore(patch, (s) => s.operation);
  const status = useStore(patch, (s) => s.progress.status);
  const isSelfUpdating = useStore(selfUpdater, (s) => s.isUpdating);
  const isSigningIn = useStore(auth, (s) => s.status === 'authenticating');
  return { operation, status, isSelfUpdating, isSigningIn };
}
