import { describe, expect, it } from 'vitest';
import { memoryStorage, throwingStorage } from '../testing/scriptedTransport';
import { PreferencesStore, StorageKey } from './PreferencesStore';

const storeWith = (initial: Record<string, string>) => {
  const storage = memoryStorage(initial);
  return { storage, prefs: new PreferencesStore(() => storage) };
};

describe('PreferencesStore', () => {
  it.each<[string, string, (p: PreferencesStore) => unknown, unknown]>([
    ['channel "beta" reads as live', 'talvex_update_channel=beta', (p) => p.getChannel(), 'live'],
    ['channel test', 'talvex_update_channel=test', (p) => p.getChannel(), 'test'],
    ['full screen "TRUE" reads as false', 'talvex_fullscreen=TRUE', (p) => p.getFullscreen(), false],
    ['vsync "true"', 'talvex_vsync=true', (p) => p.getVsync(), true],
    ['preferred channel id 0 reads as 1', 'talvex_preferred_channel_id=0', (p) => p.getPreferredChannelId(), 1],
    ['preferred channel id 7', 'talvex_preferred_channel_id=7', (p) => p.getPreferredChannelId(), 7],
    ['preferred channel id 2.5 reads as 1', 'talvex_preferred_channel_id=2.5', (p) => p.getPreferredChannelId(), 1],
    ['unreadable update record', '__talvex_launcher_last_update_attempt={oops', (p) => p.getLastUpdateAttempt(), null],
  ])('%s', (_name, entry, read, expected) => {
    const [key, value] = entry.split('=');
    expect(read(storeWith({ [key]: value.replace(/^=/, '') }).prefs)).toEqual(expected);
  });

  describe('locale', () => {
    it('ignores a French tag', () => {
      expect(storeWith({ talvex_launcher_locale: 'fr-FR' }).prefs.getLocale()).toBe('pt-BR');
    });

    it('moves the legacy key to the current one', () => {
      const { storage, prefs } = storeWith({ talvex_locale: 'es-ES' });
      expect(prefs.getLocale()).toBe('es-ES');
      expect(storage.getItem(StorageKey.locale)).toBe('es-ES');
      expect(storage.getItem(StorageKey.legacyLocale)).toBeNull();
    });

    it('prefers the current key and drops the legacy one', () => {
      const { storage, prefs } = storeWith({ talvex_launcher_locale: 'en-US', talvex_locale: 'es-ES' });
      expect(prefs.getLocale()).toBe('en-US');
      expect(storage.getItem(StorageKey.legacyLocale)).toBeNull();
    });
  });

  it('tells whether the launcher holds any setting shared with the client', () => {
    expect(storeWith({}).prefs.hasStoredClientPreferences()).toBe(false);
    expect(storeWith({ talvex_update_channel: 'test' }).prefs.hasStoredClientPreferences()).toBe(false);
    for (const key of ['talvex_fullscreen', 'talvex_vsync', 'talvex_launcher_locale', 'talvex_locale']) {
      expect(storeWith({ [key]: 'x' }).prefs.hasStoredClientPreferences()).toBe(true);
    }
  });

  it('clear keeps only the self-update record', () => {
    const { storage, prefs } = storeWith({
      talvex_update_channel: 'test',
      talvex_vsync: 'true',
      talvex_locale: 'es-ES',
      __talvex_launcher_last_update_attempt: '{"version":"1.0.0","timestamp":1,"attempts":1}',
      unrelated: 'kept',
    });
    prefs.clear();
    expect(storage.length).toBe(2);
    expect(prefs.getLastUpdateAttempt()).toEqual({ version: '1.0.0', timestamp: 1, attempts: 1 });
    expect(prefs.getChannel()).toBe('live');
  });

  it('keeps working for the session when storage throws on every access', () => {
    const prefs = new PreferencesStore(throwingStorage);
    expect([prefs.getChannel(), prefs.getLocale(), prefs.getFullscreen(), prefs.getVsync(), prefs.hasStoredClientPreferences()]).toEqual([
      'live',
      'pt-BR',
      false,
      false,
      false,
    ]);
    prefs.setChannel('test');
    prefs.setLocale('en-US');
    prefs.setFullscreen(true);
    prefs.setLastUpdateAttempt({ version: '2.0.0', timestamp: 5, attempts: 1 });
    expect([prefs.getChannel(), prefs.getLocale(), prefs.getFullscreen(), prefs.getVsync(), prefs.hasStoredClientPreferences()]).toEqual([
      'test',
      'en-US',
      true,
      false,
      true,
    ]);
    expect(prefs.getLastUpdateAttempt()?.version).toBe('2.0.0');
    prefs.clear();
    expect([prefs.getChannel(), prefs.getFullscreen(), prefs.getLastUpdateAttempt()?.version]).toEqual(['live', false, '2.0.0']);
  });

  it('answers the default, not a stale memory, when storage works but holds nothing valid', () => {
    const { storage, prefs } = storeWith({});
    prefs.setVsync(true);
    storage.setItem(StorageKey.vsync, 'garbage');
    expect(prefs.getVsync()).toBe(false);
  });
});
