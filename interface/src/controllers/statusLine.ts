import { formatText, type Catalog } from '../i18n/catalog';
import { formatMegabytes } from '../i18n/format';
import type { PatchProgress } from '../ipc/types';
import { errorDetails, errorSentence } from './errorMessage';

export interface SelfUpdateView {
  isUpdating: boolean;
  targetVersion: string | null;
  installed: boolean;
}

/** The launcher's own update message, or null when it is not updating. */
export function selfUpdateMessage(selfUpdate: SelfUpdateView, catalog: Catalog): string | null {
  if (!selfUpdate.isUpdating) return null;
  const t = catalog.deck.telemetry;
  if (selfUpdate.installed) return t.launcherUpdateInstalled;
  return selfUpdate.targetVersion
    ? formatText(t.launcherUpdatingVersion, { version: selfUpdate.targetVersion })
    : t.launcherUpdating;
}

/**
 * The sizes a phase text shows, from the record's byte counts in the interface's own unit and
 * number format (the back end's preformatted figures are not used).
 */
function sizeParams(progress: PatchProgress, locale: string): Record<string, string> {
  return {
    downloadedSize: formatMegabytes(progress.downloaded_bytes, locale),
    totalSize: formatMegabytes(progress.total_bytes, locale),
  };
}

/** What the details area of an error shows: the back end's whole text, or null without an error. */
export function statusDetails(progress: PatchProgress): string | null {
  if (!progress.error_code) return null;
  return errorDetails(progress.error_code, progress.params ?? {}, progress.message);
}

function lookup(group: Readonly<Record<string, string>>, key: string | undefined): string | undefined {
  return key !== undefined && Object.prototype.hasOwnProperty.call(group, key) ? group[key] : undefined;
}

function phaseText(catalog: Catalog, key: string | undefined): string | undefined {
  return lookup(catalog.deck.phases, key) ?? lookup(catalog.playerControls.phases, key);
}

/** The footer's status text. */
export function statusLineText(progress: PatchProgress, selfUpdate: SelfUpdateView, catalog: Catalog, nowMs = Date.now()): string {
  const updating = selfUpdateMessage(selfUpdate, catalog);
  if (updating !== null) return updating;

  const params = progress.params ?? {};
  const deck = catalog.deck;
  let text: string | undefined;
  if (progress.error_code) {
    text = errorSentence(progress.error_code, { file: progress.current_file || undefined, ...params }, catalog, nowMs);
  } else if (phaseText(catalog, progress.phase_key) !== undefined) {
    text = formatText(phaseText(catalog, progress.phase_key)!, { ...params, ...sizeParams(progress, catalog.meta.code) });
  } else if (progress.message) {
    text = progress.message;
  }
  if (text !== undefined) return text;

  if ((progress.status === 'downloading' || progress.status === 'extracting') && progress.current_file) {
    return formatText(deck.telemetry.updatingFilePrefix, { file: progress.current_file });
  }
  return lookup(deck.status, progress.status) ?? deck.status.ready;
}
