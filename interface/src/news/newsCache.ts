// The last news and patch notes that arrived, per locale, kept in local storage so that a launcher
// without the content service still shows them, with the time they were fetched.
import { isObject } from '../lib/text';
import type { Devlog, Highlight, PatchNote } from './records';

export interface CachedNews {
  devlogs: Devlog[];
  patchNotes: PatchNote[];
  /** When the content was fetched, in milliseconds since the epoch. */
  savedAt: number;
}

const KEY_PREFIX = 'talvex_news_cache:';
// A stored copy larger than this is not read back (nor written): a few editions are a few kB.
const MAX_STORED_CHARS = 256 * 1024;
const MAX_ITEMS = 10;

const isText = (value: unknown): value is string => typeof value === 'string';
const texts = (record: Record<string, unknown>, keys: readonly string[]) => keys.every((key) => isText(record[key]));

function readHighlight(value: unknown): Highlight | null {
  return isObject(value) && texts(value, ['title', 'description']) ? { title: value.title as string, description: value.description as string } : null;
}

function readDevlog(value: unknown): Devlog | null {
  if (!isObject(value) || !texts(value, ['id', 'title', 'summary', 'phase', 'publishedAt', 'articleUrl'])) return null;
  if (!['ALFA', 'BETA', 'RELEASE'].includes(value.phase as string)) return null;
  if (typeof value.editionNumber !== 'number' || !Number.isFinite(value.editionNumber) || !Array.isArray(value.highlights)) return null;
  const highlights = value.highlights.map(readHighlight);
  if (highlights.some((h) => h === null)) return null;
  const { id, editionNumber, title, summary, phase, publishedAt, articleUrl } = value as unknown as Devlog;
  return { id, editionNumber, title, summary, phase, publishedAt, articleUrl, highlights: highlights as Highlight[] };
}

function readPatchNote(value: unknown): PatchNote | null {
  if (!isObject(value) || !texts(value, ['id', 'title', 'slug', 'category', 'excerpt', 'publishedAt', 'articleUrl'])) return null;
  const { id, title, slug, category, excerpt, publishedAt, articleUrl } = value as unknown as PatchNote;
  return { id, title, slug, category, excerpt, publishedAt, articleUrl };
}

function readList<T>(value: unknown, read: (item: unknown) => T | null): T[] | null {
  if (!Array.isArray(value) || value.length > MAX_ITEMS) return null;
  const items = value.map(read);
  return items.some((item) => item === null) ? null : (items as T[]);
}

export class NewsCache {
  constructor(private readonly storage: () => Storage | undefined = () => globalThis.localStorage) {}

  /** The copy stored for `locale`, or null when there is none or it is not one this code wrote. */
  load(locale: string): CachedNews | null {
    try {
      const text = this.storage()?.getItem(KEY_PREFIX + locale);
      if (!text || text.length > MAX_STORED_CHARS) return null;
      const value: unknown = JSON.parse(text);
      if (!isObject(value) || typeof value.savedAt !== 'number' || !Number.isFinite(value.savedAt)) return null;
      const devlogs = readList(value.devlogs, readDevlog);
      const patchNotes = readList(value.patchNotes, readPatchNote);
      return devlogs && patchNotes ? { devlogs, patchNotes, savedAt: value.savedAt } : null;
    } catch {
      return null;
    }
  }

  /** Keeps the lists of a round that fully arrived; storage failures are ignored. */
  save(locale: string, news: CachedNews): void {
    try {
      const text = JSON.stringify({ ...news, devlogs: news.devlogs.slice(0, MAX_ITEMS), patchNotes: news.patchNotes.slice(0, MAX_ITEMS) });
      if (text.length <= MAX_STORED_CHARS) this.storage()?.setItem(KEY_PREFIX + locale, text);
    } catch {
      // Storage full or unavailable: the next start fetches again.
    }
  }
}
