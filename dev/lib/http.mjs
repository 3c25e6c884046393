// Small HTTP helpers shared by the stack's Node services: option parsing, JSON replies, bodies,
// request counting and the listen-and-announce start-up that dev/stack waits for.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';

// Parses "--name value" pairs into an object; every option must be known and given a value.
export function parseOptions(argv, known) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i].replace(/^--/, '');
    if (!argv[i].startsWith('--') || !known.includes(name) || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete option '${argv[i]}' (known: ${known.join(', ')})`);
    }
    options[name] = argv[i + 1];
    i += 1;
  }
  return options;
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': body.length,
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

export async function readJsonBody(req) {
  const text = await readBody(req);
  if (text.trim() === '') return {};
  return JSON.parse(text);
}

// Counts requests per "METHOD /path" (query left out) so tests can assert how often the launcher
// called an endpoint. `normalise` may fold per-request path parts (ids) into one key.
export class RequestCounter {
  constructor(normalise = (path) => path) {
    this.counts = {};
    this.normalise = normalise;
  }

  record(req) {
    const key = `${req.method} ${this.normalise(requestPath(req))}`;
    this.counts[key] = (this.counts[key] ?? 0) + 1;
  }

  snapshot() { return { ...this.counts }; }

  reset() { this.counts = {}; }
}

// Starts the server and prints one "listening URL" line once it accepts connections. Under
// dev/stack the server takes over the socket the stack bound and handed down in TALVEX_LISTEN_FD
// (so no port is ever chosen first and bound later); run by hand it binds 127.0.0.1:port itself.
// With TALVEX_TLS_CERT and TALVEX_TLS_KEY (set by dev/stack) it serves HTTPS with that certificate.
export function listen(handler, port, name) {
  const tls = process.env.TALVEX_TLS_CERT && process.env.TALVEX_TLS_KEY
    ? { cert: readFileSync(process.env.TALVEX_TLS_CERT), key: readFileSync(process.env.TALVEX_TLS_KEY) }
    : null;
  const serve = (req, res) => {
    Promise.resolve(handler(req, res)).catch((error) => {
      console.error(`${name}: ${req.method} ${req.url} failed: ${error.stack ?? error}`);
      if (!res.headersSent) sendJson(res, 500, { error: 'server_error', message: String(error.message ?? error) });
      else res.destroy();
    });
  };
  const server = tls ? https.createServer(tls, serve) : http.createServer(serve);
  server.keepAliveTimeout = 30_000;
  server.on('error', (error) => {
    console.error(`${name}: cannot listen on 127.0.0.1:${port}: ${error.message}`);
    process.exit(1);
  });
  const inherited = process.env.TALVEX_LISTEN_FD;
  const announce = () => console.log(`${name} listening ${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}`);
  if (inherited) server.listen({ fd: Number(inherited) }, announce);
  else server.listen(Number(port), '127.0.0.1', announce);
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
  return server;
}

export function requestPath(req) {
  return new URL(req.url, 'http://127.0.0.1').pathname;
}
