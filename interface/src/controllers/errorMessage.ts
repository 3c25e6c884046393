import { formatText, type Catalog } from '../i18n/catalog';
import { formatBytes, pluralText, sizePlural } from '../i18n/format';

type Params = Readonly<Record<string, string | undefined>>;

/** Codes whose sentence is another code's: several back-end codes ask the player for the same step. */
const SAME_SENTENCE_AS: Readonly<Record<string, string>> = {
  not_authenticated: 'session_expired',
  unauthorized: 'session_expired',
  invalid_state: 'sign_in_unverified',
  invalid_nonce: 'sign_in_unverified',
  invalid_id_token: 'sign_in_unverified',
  invalid_callback: 'sign_in_unverified',
};

// Transport failures whose text tells of a certificate or handshake problem.
const TLS_FAILURE = /\b(ssl|tls|certificate|handshake)\b/i;

/** Codes that tell the player to wait: shown as a notice, not as a failure. */
const NOTICE_CODES: ReadonlySet<string> = new Set(['realm_closed', 'rate_limited', 'login_cancelled']);

export function isNoticeCode(code: string | undefined): boolean {
  return code !== undefined && NOTICE_CODES.has(code);
}

/**
 * The catalog entry that explains an error: the code itself, refined by what the details show
 * (a TLS failure, the HTTP status of an API answer).
 */
export function sentenceKey(code: string, params: Params): string {
  if (code === 'network_error' && TLS_FAILURE.test(params.detail ?? '')) return 'tls_error';
  if (code === 'api_error') {
    const status = Number(params.status);
    if (status === 401) return 'session_expired';
    if (status === 403) return 'forbidden';
    if (status >= 500) return 'server_error';
  }
  return SAME_SENTENCE_AS[code] ?? code;
}

function lookup(group: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(group, key) ? group[key] : undefined;
}

/** "You can try again in 12 seconds." until `retryAtMs`, then "You can try again now." */
export function retryWaitText(retryAtMs: number, nowMs: number, catalog: Catalog): string {
  const help = catalog.deck.errorHelp;
  const seconds = Math.ceil((retryAtMs - nowMs) / 1000);
  if (!(seconds > 0)) return help.retryNow;
  return pluralText(seconds, catalog.meta.code, { one: help.retryInOne, other: help.retryInOther });
}

/**
 * The one sentence shown for an error code, with the step the player can take. It names no code,
 * no raw byte count and no address: those stay in the details.
 */
export function errorSentence(code: string, params: Params, catalog: Catalog, nowMs = Date.now()): string {
  const errors = catalog.deck.errors;
  const locale = catalog.meta.code;
  const key = sentenceKey(code, params);
  if (key === 'insufficient_disk_space') {
    const margin = params.margin_bytes !== undefined && Number(params.margin_bytes) > 0;
    return formatText(margin ? errors.insufficient_disk_space_margin : errors.insufficient_disk_space, {
      needed: formatBytes(params.needed_bytes, locale),
      free: formatText(sizePlural(params.free_bytes, locale) === 'one' ? catalog.deck.errorHelp.freeOne : catalog.deck.errorHelp.freeOther, {
        size: formatBytes(params.free_bytes, locale),
      }),
      margin: margin ? formatBytes(params.margin_bytes, locale) : undefined,
    });
  }
  const template = lookup(errors, key) ?? lookup(catalog.playerControls.errors, key) ?? errors.generic;
  return formatText(template, {
    file: params.file,
    platform: params.platform,
    channel: params.channel,
    wait: key === 'rate_limited' ? retryWaitText(Number(params.retry_at ?? 0), nowMs, catalog) : undefined,
  });
}

/** The back end's whole text for the details area: its code, then what it said. */
export function errorDetails(code: string, params: Params, fallback: string): string {
  const detail = params.detail || fallback;
  if (!detail) return code;
  return detail.startsWith(code) ? detail : `${code}: ${detail}`;
}
