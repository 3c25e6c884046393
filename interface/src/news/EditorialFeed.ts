import { BUILT_IN_SITE_URL } from '../config/settings';
import type { Catalog } from '../i18n/catalog';
import { createLogger } from '../lib/diagnostics';
import { errorText } from '../lib/errors';
import { stripTrailingSlashes } from '../lib/text';
import { NEWS_TIMEOUT_MS, type LauncherIpc } from '../ipc/launcherIpc';
import { TimeoutError } from '../ipc/transport';
import { mapDevlog, mapDocuments, mapPatchNote, type Devlog, type PatchNote } from './records';

const log = createLogger('news');

/** The site articles link to: the site setting, else the account page's origin, else the built-in site. */
export function resolveSiteBase(siteUrl: string, accountPortalUrl: string): string {
  if (siteUrl.trim()) return stripTrailingSlashes(siteUrl);
  try {
    if (accountPortalUrl.trim()) return stripTrailingSlashes(new URL(accountPortalUrl).origin);
  } catch {
    // Not a URL: fall through.
  }
  return stripTrailingSlashes(BUILT_IN_SITE_URL);
}

export const devlogsPath = (locale: string) =>
  `/api/devlogs?limit=5&sort=-editionNumber&depth=1&where[_status][equals]=published&locale=${encodeURIComponent(locale)}`;
export const patchNotesPath = (locale: string) =>
  `/api/news?where[category][equals]=patch_notes&limit=5&sort=-publishedAt&locale=${encodeURIComponent(locale)}`;

/** Devlogs and patch notes from the content service, through the back end's content proxy. */
export class EditorialFeed {
  constructor(
    private readonly ipc: LauncherIpc,
    private readonly catalogFor: (locale: string) => Catalog,
    private readonly fetchImpl: typeof fetch = (...args) => fetch(...args),
  ) {}

  async fetchHeroArticles(cmsBase: string, locale: string, siteBase: string): Promise<Devlog[]> {
    const reply = await this.fetchJson(stripTrailingSlashes(cmsBase) + devlogsPath(locale));
    const ctx = { locale, siteBase, catalog: this.catalogFor(locale) };
    return mapDocuments(reply, (doc, index) => mapDevlog(doc, index, ctx));
  }

  async fetchPatchNotes(cmsBase: string, locale: string, siteBase: string): Promise<PatchNote[]> {
    const reply = await this.fetchJson(stripTrailingSlashes(cmsBase) + patchNotesPath(locale));
    const ctx = { locale, siteBase, catalog: this.catalogFor(locale) };
    return mapDocuments(reply, (doc, index) => mapPatchNote(doc, index, ctx));
  }

  /** The parsed reply; rejects with the failure's text when there is no data. */
  private async fetchJson(url: string): Promise<unknown> {
    let body: string;
    try {
      body = await this.ipc.fetchCmsJson(url, NEWS_TIMEOUT_MS);
    } catch (error) {
      if (error instanceof TimeoutError) {
        log.warn('fetch_timeout', { url, timeoutMs: NEWS_TIMEOUT_MS });
        throw error;
      }
      if (this.ipc.embedded) {
        log.warn('ipc_request_failed', { url, error });
        throw error;
      }
      body = await this.directGet(url);
    }
    return JSON.parse(body);
  }

  // Outside the launcher window (a plain browser during development) the content service is asked directly.
  private async directGet(url: string): Promise<string> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), NEWS_TIMEOUT_MS);
    try {
      const response = await this.fetchImpl(url, { headers: { Accept: 'application/json' }, signal: controller.signal });
      if (!response.ok) {
        log.warn('http_error', { url, status: response.status });
        throw new Error(`HTTP ${response.status}`);
      }
      return await response.text();
    } catch (error) {
      if (!(error instanceof Error && error.message.startsWith('HTTP '))) {
        log.warn('network_request_failed', { url, error: errorText(error) });
      }
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }
}
