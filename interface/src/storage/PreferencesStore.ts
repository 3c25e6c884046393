import { isChannel, type Channel } from '../config/environment';
import { DEFAULT_LOCALE, isSupportedLocale } from '../i18n/catalog';
import type { LocaleTag } from '../ipc/types';

export const StorageKey = Object.freeze({
  channel: 'talvex_update_channel',
  locale: 'talvex_launcher_locale',
  legacyLocale: 'talvex_locale',
  fullscreen: 'talvex_fullscreen',
  vsync: 'talvex_vsync',
  preferredChannelId: 'talvex_preferred_channel_id',
  lastUpdateAttempt: '__talvex_launcher_last_update_attempt',
  bandwidthLimit: 'talvex_bandwidth_limit_mbps',
  /** Followed by the channel: the installation folder the player chose for it. */
  installDirPrefix: 'talvex_install_dir_',
});

export interface LastUpdateAttempt {
  version: string;
  timestamp: number;
  attempts: number;
}

type StorageSource = () => Storage;

const NOT_READ = Symbol('unusable');

/**
 * The launcher's settings in local storage. Storage that throws never breaks a caller: reads then
 * answer from the values this store last wrote (or the defaults), and writes keep those values.
 */
export class PreferencesStore {
  private memory = new Map<string, string | null>();

  constructor(private readonly storage: StorageSource = () => window.localStorage) {}

  /** The stored text, null when missing, NOT_READ when storage is unusable. */
  private read(key: string): string | null | typeof NOT_READ {
    try {
      return this.storage().getItem(key);
    } catch {
      return NOT_READ;
    }
  }

  private readValid<T>(key: string, parse: (text: string | null) => T | undefined, fallback: T): T {
    const stored = this.read(key);
    const text = stored === NOT_READ ? (this.memory.get(key) ?? null) : stored;
    return parse(text) ?? fallback;
  }

  private write(key: string, value: string): void {
    this.memory.set(key, value);
    try {
      this.storage().setItem(key, value);
    } catch {
      // Kept in memory for this session.
    }
  }

  private remove(key: string): void {
    this.memory.set(key, null);
    try {
      this.storage().removeItem(key);
    } catch {
      // Nothing to do.
    }
  }

  getChannel(): Channel {
    return this.readValid<Channel>(StorageKey.channel, (t) => (isChannel(t) ? t : undefined), 'live');
  }

  setChannel(channel: Channel): void {
    this.write(StorageKey.channel, channel);
  }

  /** The installation folder chosen for the channel; null for the channel's default folder. */
  getInstallDir(channel: Channel): string | null {
    return this.readValid<string | null>(StorageKey.installDirPrefix + channel, (t) => (t && t.trim() ? t : undefined), null);
  }

  setInstallDir(channel: Channel, dir: string): void {
    this.write(StorageKey.installDirPrefix + channel, dir);
  }

  /** The interface locale, moving a value found under the legacy key to the current one. */
  getLocale(): LocaleTag {
    const current = this.read(StorageKey.locale);
    if (current === NOT_READ) {
      const remembered = this.memory.get(StorageKey.locale);
      return isSupportedLocale(remembered) ? remembered : DEFAULT_LOCALE;
    }
    if (isSupportedLocale(current)) {
      if (this.read(StorageKey.legacyLocale) !== null) this.remove(StorageKey.legacyLocale);
      return current;
    }
    const legacy = this.read(StorageKey.legacyLocale);
    if (legacy !== NOT_READ && isSupportedLocale(legacy)) {
      this.write(StorageKey.locale, legacy);
      this.remove(StorageKey.legacyLocale);
      return legacy;
    }
    return DEFAULT_LOCALE;
  }

  setLocale(locale: LocaleTag): void {
    this.write(StorageKey.locale, locale);
    this.remove(StorageKey.legacyLocale);
  }

  getFullscreen(): boolean {
    return this.readValid(StorageKey.fullscreen, (t) => t === 'true', false);
  }

  setFullscreen(value: boolean): void {
    this.write(StorageKey.fullscreen, String(value));
  }

  getVsync(): boolean {
    return this.readValid(StorageKey.vsync, (t) => t === 'true', false);
  }

  setVsync(value: boolean): void {
    this.write(StorageKey.vsync, String(value));
  }

  /** The download speed limit in MB/s (10^6 bytes), null for no limit. */
  getBandwidthLimitMbps(): number | null {
    return this.readValid<number | null>(
      StorageKey.bandwidthLimit,
      (t) => {
        const value = t === null ? NaN : Number(t);
        return Number.isFinite(value) && value > 0 ? value : undefined;
      },
      null,
    );
  }

  setBandwidthLimitMbps(value: number | null): void {
    if (value === null || !Number.isFinite(value) || value <= 0) this.remove(StorageKey.bandwidthLimit);
    else this.write(StorageKey.bandwidthLimit, String(value));
  }

  getPreferredChannelId(): number {
    return this.readValid(
      StorageKey.preferredChannelId,
      (t) => (t !== null && /^\d+$/.test(t) && Number(t) > 0 && Number.isSafeInteger(Number(t)) ? Number(t) : undefined),
      1,
    );
  }

  setPreferredChannelId(id: number): void {
    if (Number.isSafeInteger(id) && id > 0) this.write(StorageKey.preferredChannelId, String(id));
  }

  getLastUpdateAttempt(): LastUpdateAttempt | null {
    return this.readValid<LastUpdateAttempt | null>(StorageKey.lastUpdateAttempt, parseAttempt, null);
  }

  setLastUpdateAttempt(attempt: LastUpdateAttempt): void {
    this.write(StorageKey.lastUpdateAttempt, JSON.stringify(attempt));
  }

  removeLastUpdateAttempt(): void {
    this.remove(StorageKey.lastUpdateAttempt);
  }

  /** True when the launcher holds any setting the game client shares. */
  hasStoredClientPreferences(): boolean {
    const keys = [StorageKey.fullscreen, StorageKey.vsync, StorageKey.locale, StorageKey.legacyLocale];
    return keys.some((key) => {
      const stored = this.read(key);
      return stored === NOT_READ ? (this.memory.get(key) ?? null) !== null : stored !== null;
    });
  }

  /** Removes every setting except the self-update record. */
  clear(): void {
    const attempt = this.memory.get(StorageKey.lastUpdateAttempt);
    this.memory = new Map();
    if (attempt !== undefined) this.memory.set(StorageKey.lastUpdateAttempt, attempt);
    for (const key of Object.values(StorageKey)) {
      if (key === StorageKey.lastUpdateAttempt) continue;
      try {
        this.storage().removeItem(key);
      } catch {
        // Nothing to do.
      }
    }
  }
}

function parseAttempt(text: string | null): LastUpdateAttempt | undefined {
  if (!text) return undefined;
  try {
    const value = JSON.parse(text) as Partial<LastUpdateAttempt>;
    if (value && typeof value.version === 'string') {
      return {
        version: value.version,
        timestamp: typeof value.timestamp === 'number' ? value.timestamp : 0,
        attempts: typeof value.attempts === 'number' ? value.attempts : 1,
      };
    }
  } catch {
    // An unreadable record counts as none.
  }
  return undefined;
}
