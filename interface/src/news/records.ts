import { formatText, type Catalog } from '../i18n/catalog';
import { isObject, pad2 } from '../lib/text';
import { MAX_FIELD_CHARS, markdownToPlainText } from './markdown';

export type DevlogPhase = 'ALFA' | 'BETA' | 'RELEASE';

export interface Highlight {
  title: string;
  description: string;
}

export interface Devlog {
  id: string;
  editionNumber: number;
  title: string;
  summary: string;
  phase: DevlogPhase;
  publishedAt: string;
  articleUrl: string;
  highlights: Highlight[];
}

export interface PatchNote {
  id: string;
  title: string;
  slug: string;
  category: string;
  excerpt: string;
  publishedAt: string;
  articleUrl: string;
}

export interface MappingContext {
  locale: string;
  siteBase: string;
  catalog: Catalog;
}

const MAX_HIGHLIGHTS = 6;
const PHASES: readonly DevlogPhase[] = ['ALFA', 'BETA', 'RELEASE'];

/** "" for Portuguese, "/en" and "/es" for the others. */
export function localePath(locale: string): string {
  if (locale === 'en-US') return '/en';
  if (locale === 'es-ES') return '/es';
  return '';
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
/** A text field as it is formatted: at most MAX_FIELD_CHARS of it. */
const field = (value: unknown): string => text(value).slice(0, MAX_FIELD_CHARS);

export function formatNewsDate(value: unknown, locale: string, style: 'long' | 'short'): string {
  const raw = text(value);
  if (raw === '') return '';
  const date = new Date(raw);
  if (Number.isNaN(date.getTime())) return raw;
  try {
    // American English writes the day without a leading zero ("June 3, 2025").
    const day = locale === 'en-US' ? 'numeric' : '2-digit';
    return new Intl.DateTimeFormat(locale, { day, month: style, year: 'numeric' }).format(date);
  } catch {
    return raw.split('T')[0];
  }
}

const BULLET = /^\s*(?:[-*•‣◦▪·]+|\[\*\]|\d+[.)])?\s*/;

/** A highlight from one line: an optional bullet, then "title: description" or just a title. */
export function highlightFromLine(line: string): Highlight | null {
  const plain = markdownToPlainText(line.replace(BULLET, ''));
  const colon = plain.indexOf(':');
  const title = (colon < 0 ? plain : plain.slice(0, colon)).trim();
  const description = colon < 0 ? '' : plain.slice(colon + 1).trim();
  return title ? { title, description } : null;
}

export function collectHighlights(doc: Record<string, unknown>): Highlight[] {
  const found: Highlight[] = [];
  const seen = new Set<string>();
  const add = (highlight: Highlight | null) => {
    if (!highlight || found.length >= MAX_HIGHLIGHTS) return;
    const key = highlight.title.toLowerCase();
    if (seen.has(key)) return;
    seen.add(key);
    found.push(highlight);
  };
  const addLines = (value: unknown) => field(value).split(/\r?\n/).forEach((line) => add(highlightFromLine(line)));

  addLines(doc.quickChanges);
  for (const section of Array.isArray(doc.sections) ? doc.sections : []) {
    if (!isObject(section)) continue;
    const title = markdownToPlainText(section.title);
    const description = markdownToPlainText(section.description);
    if (title && description) add({ title, description });
    else addLines(section.changesText);
  }
  return found;
}

export function mapDevlog(doc: Record<string, unknown>, index: number, ctx: MappingContext): Devlog {
  const editionNumber =
    typeof doc.editionNumber === 'number' && Number.isFinite(doc.editionNumber) ? doc.editionNumber : index + 1;
  const title = markdownToPlainText(doc.title) || formatText(ctx.catalog.hero.editionFallbackTitle, { number: pad2(editionNumber) });
  const phase = text(doc.phase).toUpperCase();
  const slug = text(doc.slug).trim();
  const base = `${ctx.siteBase}${localePath(ctx.locale)}/devlogs/`;
  const id = doc.id;
  return {
    id: typeof id === 'string' || typeof id === 'number' ? String(id) : `devlog-${editionNumber}`,
    editionNumber,
    title,
    summary: markdownToPlainText(doc.summary),
    phase: (PHASES as readonly string[]).includes(phase) ? (phase as DevlogPhase) : 'ALFA',
    publishedAt: formatNewsDate(doc.publishedAt || doc.createdAt, ctx.locale, 'long'),
    articleUrl: text(doc.articleUrl).trim() || (slug ? base + encodeURIComponent(slug) : base + editionNumber),
    highlights: collectHighlights(doc),
  };
}

export function mapPatchNote(doc: Record<string, unknown>, index: number, ctx: MappingContext): PatchNote {
  const slug = text(doc.slug).trim();
  const base = `${ctx.siteBase}${localePath(ctx.locale)}/news`;
  const id = doc.id;
  return {
    id: typeof id === 'string' || typeof id === 'number' ? String(id) : `patch-note-${index + 1}`,
    title: markdownToPlainText(doc.title) || ctx.catalog.patchNotes.patchNotesHeader,
    slug,
    category: text(doc.category).trim() || 'patch_notes',
    excerpt: markdownToPlainText(doc.summary) || markdownToPlainText(doc.excerpt),
    publishedAt: formatNewsDate(doc.publishedAt || doc.createdAt, ctx.locale, 'short'),
    articleUrl: slug ? `${base}/${encodeURIComponent(slug)}` : `${base}?category=patch_notes`,
  };
}

/** Maps the documents of a content-service reply by their position; other shapes give none. */
export function mapDocuments<T>(reply: unknown, map: (doc: Record<string, unknown>, index: number) => T): T[] {
  if (!isObject(reply) || !Array.isArray(reply.docs)) return [];
  return reply.docs.flatMap((doc: unknown, index: number) => (isObject(doc) ? [map(doc, index)] : []));
}

/** The badge text of a category: the catalog's name for patch notes, else the category in words. */
export function categoryLabel(category: string, catalog: Catalog): string {
  if (category.trim().toLowerCase() === 'patch_notes') return catalog.patchNotes.patchNotesHeader;
  return category.replace(/_/g, ' ');
}

export type BadgeTone = 'danger' | 'gold' | 'dimension' | 'success';

export function categoryTone(category: string): BadgeTone {
  const c = category.toLowerCase();
  if (['hotfix', 'fix', 'bug'].some((w) => c.includes(w))) return 'danger';
  if (c.includes('balance')) return 'gold';
  if (['engine', 'dimension', 'client'].some((w) => c.includes(w))) return 'dimension';
  if (['patch', 'release', 'update'].some((w) => c.includes(w))) return 'success';
  return 'gold';
}
