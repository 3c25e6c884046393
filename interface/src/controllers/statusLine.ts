import { formatText, type Catalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';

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

/** A byte count as people read it: "740 MB", "3.2 GB" (powers of 10^3). */
export function formatSize(bytesText: string | undefined): string {
  const bytes = Number(bytesText);
  if (!Number.isFinite(bytes) || bytes < 0) return bytesText ?? '';
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(1, Math.round(bytes / 1e3))} KB`;
}

function lookup(group: Readonly<Record<string, string>>, key: string | undefined): string | undefined {
  return key !== undefined && Object.prototype.hasOwnProperty.call(group, key) ? group[key] : undefined;
}

function phaseText(catalog: Catalog, key: string | undefined): string | undefined {
  return lookup(catalog.deck.phases, key) ?? lookup(catalog.playerControls.phases, key);
}

/** The footer's status text. */
export function statusLineText(progress: PatchProgress, selfUpdate: SelfUpdateView, catalog: Catalog): string {
  const updating = selfUpdateMessage(selfUpdate, catalog);
  if (updating !== null) return updating;

  const params = progress.params ?? {};
  const deck = catalog.deck;
  let text: string | undefined;
  if (progress.error_code) {
    const template =
      lookup(deck.errors, progress.error_code) ?? lookup(catalog.playerControls.errors, progress.error_code) ?? deck.errors.generic;
    text = formatText(template, {
      detail: params.detail || progress.message || deck.errors.unknown,
      file: params.file ?? progress.current_file,
      platform: params.platform,
      folder: params.folder,
      needed: formatSize(params.needed_bytes),
      free: formatSize(params.free_bytes),
    });
  } else if (phaseText(catalog, progress.phase_key) !== undefined) {
    text = formatText(phaseText(catalog, progress.phase_key)!, params);
  } else if (progress.message) {
    text = progress.message;
  }
  if (text !== undefined) return text;

  if ((progress.status === 'downloading' || progress.status === 'extracting') && progress.current_file) {
    return formatText(deck.telemetry.updatingFilePrefix, { file: progress.current_file });
  }
  return lookup(deck.status, progress.status) ?? deck.status.ready;
}
