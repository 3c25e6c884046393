// A cookie jar for one host that honours cookie paths and expiry, which the provider's
// interaction and resume cookies depend on.
export class CookieJar {
  constructor() { this.cookies = new Map(); } // "name;path" -> { name, value, path, expires }

  store(setCookieHeaders, requestPath) {
    for (const header of setCookieHeaders) {
      const [pair, ...attributes] = header.split(';').map((part) => part.trim());
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const cookie = { name: pair.slice(0, eq), value: pair.slice(eq + 1), path: defaultPath(requestPath), expires: Infinity };
      for (const attribute of attributes) {
        const [key, ...rest] = attribute.split('=');
        const value = rest.join('=');
        const name = key.toLowerCase();
        if (name === 'path' && value.startsWith('/')) cookie.path = value;
        if (name === 'max-age') cookie.expires = Date.now() + Number(value) * 1000;
        if (name === 'expires' && cookie.expires === Infinity) cookie.expires = Date.parse(value);
      }
      const key = `${cookie.name};${cookie.path}`;
      if (cookie.expires <= Date.now()) this.cookies.delete(key);
      else this.cookies.set(key, cookie);
    }
  }

  headerFor(path) {
    const now = Date.now();
    return [...this.cookies.values()]
      .filter((cookie) => cookie.expires > now && pathMatches(path, cookie.path))
      .sort((a, b) => b.path.length - a.path.length)
      .map((cookie) => `${cookie.name}=${cookie.value}`)
      .join('; ');
  }
}

function defaultPath(requestPath) {
  const slash = requestPath.lastIndexOf('/');
  return slash <= 0 ? '/' : requestPath.slice(0, slash);
}

function pathMatches(requestPath, cookiePath) {
  if (requestPath === cookiePath) return true;
  if (!requestPath.startsWith(cookiePath)) return false;
  return cookiePath.endsWith('/') || requestPath[cookiePath.length] === '/';
}
