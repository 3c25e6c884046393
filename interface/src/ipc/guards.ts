// Checks of command results at the boundary: a result of the wrong shape is an error, not a cast.
import { isObject } from '../lib/text';
import type { AuthSession, ClientPreferences, LauncherUpdate, ReleaseNotice, UninstallReport } from './types';

export type Guard<T> = (value: unknown) => value is T;

export const isString: Guard<string> = (value): value is string => typeof value === 'string';
export const isBoolean: Guard<boolean> = (value): value is boolean => typeof value === 'boolean';
export const isNull: Guard<null> = (value): value is null => value === null;
export const isStringOrNull: Guard<string | null> = (value): value is string | null => value === null || typeof value === 'string';
/** Results the interface turns into its own form (normalised crash reports, JSON bodies). */
export const isAnything: Guard<unknown> = (_value): _value is unknown => true;

export const isAuthSession: Guard<AuthSession> = (value): value is AuthSession =>
  isObject(value) &&
  typeof value.authenticated === 'boolean' &&
  (value.user === undefined || value.user === null || isObject(value.user)) &&
  (value.persistedInKeyring === undefined || typeof value.persistedInKeyring === 'boolean');

export const isClientPreferences: Guard<ClientPreferences> = (value): value is ClientPreferences =>
  isObject(value) &&
  typeof value.fullscreen === 'boolean' &&
  typeof value.vsync === 'boolean' &&
  typeof value.locale === 'string' &&
  typeof value.exists === 'boolean';

export const isLauncherUpdateOrNull: Guard<LauncherUpdate | null> = (value): value is LauncherUpdate | null =>
  value === null || (isObject(value) && typeof value.version === 'string');

const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

export const isUninstallReport: Guard<UninstallReport> = (value): value is UninstallReport =>
  isObject(value) && isCount(value.removedFiles) && isCount(value.removedBytes) && isCount(value.keptFiles);

export const isReleaseNotice: Guard<ReleaseNotice> = (value): value is ReleaseNotice =>
  isObject(value) &&
  typeof value.version === 'string' &&
  isCount(value.downloadBytes) &&
  typeof value.updateAvailable === 'boolean' &&
  typeof value.notModified === 'boolean' &&
  typeof value.notified === 'boolean' &&
  isCount(value.nextCheckMs);

export class MalformedResultError extends Error {
  constructor(cmd: string) {
    super(`malformed result of ${cmd}`);
    this.name = 'MalformedResultError';
  }
}
