// The content service's list query: where[FIELD][equals]=VALUE filters, sort=FIELD or -FIELD,
// limit, page and locale, answered in the paginated { docs, totalDocs, ... } form.
export const LOCALES = ['pt-BR', 'en-US', 'es-ES'];
export const DEFAULT_LOCALE = 'pt-BR';

// Flattens a document for one locale; an unknown locale falls back to the default one.
export function localise(document, locale) {
  const { locales, ...fields } = document;
  const text = locales[LOCALES.includes(locale) ? locale : DEFAULT_LOCALE];
  return { ...fields, ...text, updatedAt: fields.publishedAt ?? fields.createdAt };
}

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined) return 1;
  if (b === null || b === undefined) return -1;
  return a < b ? -1 : 1;
}

export function runQuery(documents, searchParams) {
  const locale = searchParams.get('locale') ?? DEFAULT_LOCALE;
  let docs = documents.map((document) => localise(document, locale));
  for (const [key, value] of searchParams) {
    const filter = key.match(/^where\[([^\]]+)\]\[equals\]$/);
    if (filter) docs = docs.filter((doc) => String(doc[filter[1]]) === value);
  }
  const sort = searchParams.get('sort');
  if (sort) {
    const field = sort.replace(/^-/, '');
    const direction = sort.startsWith('-') ? -1 : 1;
    docs.sort((a, b) => direction * compare(a[field], b[field]));
  }
  const limit = Math.max(1, Number.parseInt(searchParams.get('limit') ?? '10', 10) || 10);
  const page = Math.max(1, Number.parseInt(searchParams.get('page') ?? '1', 10) || 1);
  const totalDocs = docs.length;
  const totalPages = Math.max(1, Math.ceil(totalDocs / limit));
  return {
    docs: docs.slice((page - 1) * limit, page * limit),
    totalDocs,
    limit,
    totalPages,
    page,
    pagingCounter: (page - 1) * limit + 1,
    hasPrevPage: page > 1,
    hasNextPage: page < totalPages,
    prevPage: page > 1 ? page - 1 : null,
    nextPage: page < totalPages ? page + 1 : null,
  };
}
