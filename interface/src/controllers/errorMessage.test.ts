import { describe, expect, it } from 'vitest';
import { getCatalog, SUPPORTED_LOCALES } from '../i18n/catalog';
import { KNOWN_ERROR_CODES } from '../lib/errors';
import { errorDetails, errorSentence, isNoticeCode, retryWaitText, sentenceKey } from './errorMessage';

const en = getCatalog('en-US');

// What a backend error typically carries with its code.
const params = {
  detail: 'Request to https://api.talvex.test/realms/live failed: 0x1F 3221225472 bytes',
  file: 'game.zip',
  platform: 'linux-x86_64',
  channel: 'live',
  needed_bytes: '68000000',
  free_bytes: '1000000',
  margin_bytes: '64000000',
  retry_at: '30000',
};

describe('error sentences', () => {
  it.each(SUPPORTED_LOCALES.flatMap((locale) => KNOWN_ERROR_CODES.map((code) => [locale, code] as const)))(
    '%s %s: one sentence of its own with a next step, no code, byte count or address',
    (locale, code) => {
      const catalog = getCatalog(locale);
      const sentence = errorSentence(code, params, catalog, 0);
      expect(sentence).not.toMatch(/\{\w+\}/);
      expect(sentence).not.toContain(code);
      expect(sentence).not.toMatch(/https?:|\/realms|0x|3221225472|68000000|bytes/);
      if (code !== 'generic') expect(sentence).not.toBe(catalog.deck.errors.generic);
      // A sentence that ends the matter ("already running", "cancelled") needs no step; the rest name one.
      expect(sentence.split(/[.!]\s/).length >= 2 || ['client_already_running', 'login_cancelled'].includes(code), sentence).toBe(true);
      if (locale !== 'en-US') expect(sentence).not.toBe(errorSentence(code, params, en, 0));
    },
  );

  it('names the channel in maintenance', () => {
    expect(errorSentence('realm_closed', { channel: 'live' }, en)).toBe('Talvex live is in maintenance. Try again later.');
  });

  it.each<[string, string, Record<string, string>, string]>([
    ['a certificate failure is a TLS problem', 'network_error', { detail: 'SSL certificate problem: unable to get local issuer certificate' }, 'tls_error'],
    ['a reset connection stays a network problem', 'network_error', { detail: 'Connection reset by peer' }, 'network_error'],
    ['a 502 from the API is a server problem', 'api_error', { status: '502' }, 'server_error'],
    ['a 403 from the API is a refusal', 'api_error', { status: '403' }, 'forbidden'],
    ['a 401 from the API is an ended session', 'api_error', { status: '401' }, 'session_expired'],
    ['a 418 from the API is an unexpected answer', 'api_error', { status: '418' }, 'api_error'],
    ['a bad state of the redirect cannot be verified', 'invalid_state', {}, 'sign_in_unverified'],
  ])('%s', (_name, code, extra, expected) => {
    expect(sentenceKey(code, extra)).toBe(expected);
  });

  it('counts down a rate limit with the plural of the locale, then says go ahead', () => {
    expect(retryWaitText(30_000, 0, en)).toBe('You can try again in 30 seconds.');
    expect(retryWaitText(30_000, 29_001, en)).toBe('You can try again in 1 second.');
    expect(retryWaitText(30_000, 30_000, en)).toBe('You can try again now.');
    expect(errorSentence('rate_limited', { retry_at: '2000' }, getCatalog('pt-BR'), 0)).toBe('Muitas tentativas em pouco tempo. Você pode tentar novamente em 2 segundos.');
    expect(errorSentence('rate_limited', { retry_at: 'x' }, getCatalog('es-ES'), 0)).toBe('Demasiados intentos en poco tiempo. Ya puedes volver a intentarlo.');
  });

  it('treats maintenance, a rate limit and a cancelled sign-in as notices, the rest as failures', () => {
    expect(['realm_closed', 'rate_limited', 'login_cancelled'].every(isNoticeCode)).toBe(true);
    expect(['network_error', 'launch_failed', 'api_error', undefined].some(isNoticeCode)).toBe(false);
  });

  it('keeps the whole back-end text for the details, with its code once', () => {
    expect(errorDetails('realm_closed', { detail: 'Realm live is closed' }, '')).toBe('realm_closed: Realm live is closed');
    expect(errorDetails('launch_failed', { detail: 'launch_failed: spawn: ENOENT' }, '')).toBe('launch_failed: spawn: ENOENT');
    expect(errorDetails('network_error', {}, 'Update error: Network error: reset')).toBe('network_error: Update error: Network error: reset');
    expect(errorDetails('io_error', {}, '')).toBe('io_error');
  });
});
