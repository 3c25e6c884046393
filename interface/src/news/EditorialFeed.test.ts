import { afterEach, describe, expect, it, vi } from 'vitest';
import { getCatalog } from '../i18n/catalog';
import { setLogSink } from '../lib/diagnostics';
import { LauncherIpc } from '../ipc/launcherIpc';
import { ScriptedTransport } from '../testing/scriptedTransport';
import { EditorialFeed, resolveSiteBase } from './EditorialFeed';

const devlogReply = JSON.stringify({ docs: [{ id: 'd1', editionNumber: 4, title: '**Four**', slug: 'four' }] });

function setup(handler: (args: Record<string, unknown>) => unknown, embedded: boolean, fetchImpl?: typeof fetch) {
  const lines: string[] = [];
  setLogSink((_l, line) => lines.push(line.replace('[Talvex Launcher]', '')));
  const transport = new ScriptedTransport({ fetch_cms_json: handler }, embedded);
  return { transport, lines, feed: new EditorialFeed(new LauncherIpc(transport), getCatalog, fetchImpl) };
}

afterEach(() => {
  setLogSink(null);
  vi.useRealTimers();
});

describe('EditorialFeed', () => {
  it('asks the content proxy with the query and locale of each list', async () => {
    const { transport, feed } = setup(() => devlogReply, true);
    const devlogs = await feed.fetchHeroArticles('https://cms.test/', 'en-US', 'https://site.test');
    await feed.fetchPatchNotes('https://cms.test', 'pt-BR', 'https://site.test');
    expect(transport.callsOf('fetch_cms_json')).toEqual([
      { url: 'https://cms.test/api/devlogs?limit=5&sort=-editionNumber&depth=1&where[_status][equals]=published&locale=en-US', timeoutMs: 3500 },
      { url: 'https://cms.test/api/news?where[category][equals]=patch_notes&limit=5&sort=-publishedAt&locale=pt-BR', timeoutMs: 3500 },
    ]);
    expect(devlogs).toMatchObject([{ id: 'd1', title: 'Four', articleUrl: 'https://site.test/en/devlogs/four' }]);
  });

  it('gives up after 3500 ms with a time-out warning and no direct request', async () => {
    vi.useFakeTimers();
    const fetchImpl = vi.fn();
    const { feed, lines } = setup(() => new Promise(() => undefined), false, fetchImpl);
    const result = feed.fetchPatchNotes('https://cms.test', 'pt-BR', 'https://site.test');
    const check = expect(result).rejects.toThrow(/timeout/);
    await vi.advanceTimersByTimeAsync(3500);
    await check;
    expect(lines).toEqual(['[WARN][news] fetch_timeout']);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('inside the launcher a proxy failure is logged and gives no data', async () => {
    const fetchImpl = vi.fn();
    const { feed, lines } = setup(() => Promise.reject(new Error('not allowed')), true, fetchImpl);
    await expect(feed.fetchHeroArticles('https://cms.test', 'pt-BR', 'https://site.test')).rejects.toThrow('not allowed');
    expect(lines).toEqual(['[WARN][news] ipc_request_failed']);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('outside the launcher falls back to a direct GET asking for JSON', async () => {
    const requests: [string, RequestInit | undefined][] = [];
    const fetchImpl = (async (url: string, init?: RequestInit) => {
      requests.push([url, init]);
      return url.includes('devlogs') ? new Response(devlogReply) : new Response('nope', { status: 502 });
    }) as typeof fetch;
    const { feed, lines } = setup(() => Promise.reject(new Error('unknown command')), false, fetchImpl);
    expect(await feed.fetchHeroArticles('https://cms.test', 'es-ES', 'https://site.test')).toHaveLength(1);
    expect((requests[0][1]?.headers as Record<string, string>).Accept).toBe('application/json');
    await expect(feed.fetchPatchNotes('https://cms.test', 'es-ES', 'https://site.test')).rejects.toThrow('HTTP 502');
    expect(lines).toEqual(['[WARN][news] http_error']);
  });

  it.each([
    ['https://site.test/', 'https://account.test/me', 'https://site.test'],
    ['', 'https://account.test:8443/profile', 'https://account.test:8443'],
    ['', 'not a url', 'https://talvex.com'],
  ])('site base from %j and %j', (site, account, expected) => {
    expect(resolveSiteBase(site, account)).toBe(expected);
  });
});
