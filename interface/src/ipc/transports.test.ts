import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HttpTransport } from './httpTransport';
import { WebKitTransport, type BridgeWindow } from './webkitTransport';

// A real HTTP server on 127.0.0.1 speaking the development host's protocol.
let server: Server;
let base = '';
const seen: { token: string | undefined; query: string; body: string }[] = [];

const readBody = (req: IncomingMessage) =>
  new Promise<string>((resolve) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => resolve(body));
  });

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    seen.push({ token: req.headers['x-talvex-token'] as string | undefined, query: url.search, body });
    if (req.headers['x-talvex-token'] !== 'tok en') {
      res.writeHead(403).end('forbidden');
      return;
    }
    const { cmd, args } = JSON.parse(body) as { cmd: string; args: Record<string, unknown> };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (cmd === 'echo') res.end(JSON.stringify({ ok: args }));
    else if (cmd === 'nothing') res.end(JSON.stringify({ ok: null }));
    else res.end(JSON.stringify({ error: `client_already_running: Client is already running` }));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('HttpTransport', () => {
  it('posts the command with the token and unwraps ok and error answers', async () => {
    const transport = new HttpTransport(base, 'tok en');
    await expect(transport.invoke('echo', { installDir: null, n: 1 })).resolves.toEqual({ installDir: null, n: 1 });
    await expect(transport.invoke('nothing', {})).resolves.toBeNull();
    await expect(transport.invoke('launch_game', {})).rejects.toThrow('client_already_running: Client is already running');
    expect(seen[0]).toEqual({ token: 'tok en', query: '?token=tok%20en', body: '{"cmd":"echo","args":{"installDir":null,"n":1}}' });
  });

  it('fails with the status when the host refuses', async () => {
    await expect(new HttpTransport(base, 'wrong').invoke('echo', {})).rejects.toThrow('devhost answered HTTP 403');
  });

  it('opens one event stream and delivers named events as JSON', () => {
    const listeners = new Map<string, (e: { data: string }) => void>();
    const opened: string[] = [];
    const transport = new HttpTransport(base, 't', undefined, (url) => {
      opened.push(url);
      return { addEventListener: (name: string, fn: (e: { data: string }) => void) => listeners.set(name, fn) } as unknown as EventSource;
    });
    const got: unknown[] = [];
    transport.listen('patch_progress', (p) => got.push(p));
    transport.listen('client_exited', (p) => got.push(p));
    transport.listen('patch_progress', (p) => got.push(['second', p]));
    listeners.get('patch_progress')!({ data: '{"status":"checking"}' });
    listeners.get('client_exited')!({ data: 'null' });
    expect(opened).toEqual([`${base}/events?token=t`]);
    expect(got).toEqual([{ status: 'checking' }, ['second', { status: 'checking' }], null]);
  });
});

describe('WebKitTransport', () => {
  it('posts JSON text to the bridge and receives events through window.__talvex', async () => {
    const posted: string[] = [];
    const win: BridgeWindow = {};
    const bridge = { postMessage: async (m: string) => (posted.push(m), JSON.parse(m).cmd === 'fail' ? Promise.reject(new Error('io_error: x')) : { ok: true }) };
    const transport = new WebKitTransport(bridge, win);
    await expect(transport.invoke('is_game_ready', { installDir: '/g' })).resolves.toEqual({ ok: true });
    await expect(transport.invoke('fail', {})).rejects.toThrow('io_error: x');
    expect(posted[0]).toBe('{"cmd":"is_game_ready","args":{"installDir":"/g"}}');
    const got: unknown[] = [];
    transport.listen('patch_progress', (p) => got.push(p));
    win.__talvex!.emit('patch_progress', { status: 'ready' });
    win.__talvex!.emit('patch_progress', '{"status":"error"}');
    win.__talvex!.emit('other', 1);
    expect(got).toEqual([{ status: 'ready' }, { status: 'error' }]);
  });
});
