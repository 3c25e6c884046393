// Removes secrets from values before they are written to the console.

const SENSITIVE_WORDS = [
  'token',
  'authorization',
  'password',
  'passwd',
  'secret',
  'code',
  'cookie',
  'apikey',
  'api_key',
  'credential',
];
const MAX_DEPTH = 5;
const REDACTED = '[REDACTED]';

export function isSensitiveName(name: string): boolean {
  const normalised = name.toLowerCase().replace(/-/g, '_');
  return SENSITIVE_WORDS.some((word) => normalised.includes(word));
}

function decodeName(raw: string): string {
  try {
    return decodeURIComponent(raw.replace(/\+/g, ' '));
  } catch {
    return raw;
  }
}

function sanitizeUrl(url: string): string {
  const match = /^(https?:\/\/)([^/?#]*)(.*)$/is.exec(url);
  if (!match) return url;
  const [, scheme, authority, rest] = match;
  const host = authority.includes('@') ? authority.slice(authority.lastIndexOf('@') + 1) : authority;
  const queryStart = rest.indexOf('?');
  if (queryStart < 0) return scheme + host + rest;
  const hashStart = rest.indexOf('#', queryStart);
  const path = rest.slice(0, queryStart);
  const query = rest.slice(queryStart + 1, hashStart < 0 ? undefined : hashStart);
  const hash = hashStart < 0 ? '' : rest.slice(hashStart);
  const pairs = query.split('&').map((pair) => {
    const eq = pair.indexOf('=');
    const name = eq < 0 ? pair : pair.slice(0, eq);
    return isSensitiveName(decodeName(name)) ? `${name}=${REDACTED}` : pair;
  });
  return `${scheme}${host}${path}?${pairs.join('&')}${hash}`;
}

/** Strips user names, passwords and sensitive query values from every http(s) URL in a text. */
export function sanitizeText(text: string): string {
  return text.replace(/https?:\/\/[^\s"'<>`]+/gi, sanitizeUrl);
}

/** A copy of `value` that is safe to log. */
export function sanitizeForLog(value: unknown): unknown {
  const seen = new WeakSet<object>();
  const walk = (item: unknown, depth: number): unknown => {
    if (typeof item === 'string') return sanitizeText(item);
    if (item === null || typeof item !== 'object') {
      return typeof item === 'function' || typeof item === 'symbol' ? String(item) : item;
    }
    if (depth > MAX_DEPTH) return '[MaxDepth]';
    if (seen.has(item)) return '[Circular]';
    seen.add(item);
    if (item instanceof Error) return { name: item.name, message: sanitizeText(item.message) };
    if (Array.isArray(item)) return item.map((element) => walk(element, depth + 1));
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(item)) {
      out[key] = isSensitiveName(key) ? REDACTED : walk(member, depth + 1);
    }
    return out;
  };
  return walk(value, 0);
}
