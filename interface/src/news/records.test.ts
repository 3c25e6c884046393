import { describe, expect, it } from 'vitest';
import { getCatalog } from '../i18n/catalog';
import { categoryTone, collectHighlights, formatNewsDate, highlightFromLine, mapDevlog, mapDocuments, mapPatchNote } from './records';

const ctx = (locale: string) => ({ locale, siteBase: 'https://talvex.test', catalog: getCatalog(locale) });

describe('devlog mapping', () => {
  it('numbers a devlog by its position and titles it with the fallback when empty', () => {
    const d = mapDevlog({ title: '  ', phase: 'beta', slug: 'a b' }, 1, ctx('en-US'));
    expect(d).toMatchObject({ editionNumber: 2, title: 'Edition #02', phase: 'BETA', id: 'devlog-2', articleUrl: 'https://talvex.test/en/devlogs/a%20b' });
  });

  it.each([
    [{ phase: 'gamma' }, 'ALFA'],
    [{ phase: 'Release' }, 'RELEASE'],
    [{}, 'ALFA'],
  ])('phase %j → %s', (doc, phase) => {
    expect(mapDevlog(doc, 0, ctx('pt-BR')).phase).toBe(phase);
  });

  it('builds article addresses from the document, the slug or the edition', () => {
    expect(mapDevlog({ articleUrl: 'https://x.test/a', slug: 's' }, 0, ctx('es-ES')).articleUrl).toBe('https://x.test/a');
    expect(mapDevlog({ editionNumber: 7 }, 0, ctx('es-ES')).articleUrl).toBe('https://talvex.test/es/devlogs/7');
    expect(mapDevlog({ editionNumber: 7, id: 99 }, 0, ctx('pt-BR'))).toMatchObject({ id: '99', articleUrl: 'https://talvex.test/devlogs/7' });
  });

  it('formats dates in the interface locale and keeps what it cannot read', () => {
    expect(formatNewsDate('2025-03-04T12:00:00Z', 'en-US', 'long')).toBe('March 4, 2025');
    expect(formatNewsDate('2025-03-04T12:00:00Z', 'pt-BR', 'long')).toBe('04 de março de 2025');
    expect(formatNewsDate('2025-03-04T12:00:00Z', 'es-ES', 'short')).toMatch(/^04 mar\.? 2025$/);
    expect(formatNewsDate('soon', 'en-US', 'long')).toBe('soon');
    expect(mapDevlog({ createdAt: '2024-12-31T23:00:00Z' }, 0, ctx('en-US')).publishedAt).toBe('December 31, 2024');
  });
});

describe('highlights', () => {
  it.each([
    ['- **Mounts**: ride faster', { title: 'Mounts', description: 'ride faster' }],
    ['*** Crafting', { title: 'Crafting', description: '' }],
    ['• Trade: new window: with tabs', { title: 'Trade', description: 'new window: with tabs' }],
    ['[*] Guilds', { title: 'Guilds', description: '' }],
    ['3) Pets: follow you', { title: 'Pets', description: 'follow you' }],
    ['12. Maps', { title: 'Maps', description: '' }],
    ['   ', null],
    ['- : orphan description', null],
  ])('%j', (line, highlight) => {
    expect(highlightFromLine(line)).toEqual(highlight);
  });

  it('takes at most six, quick changes first, skipping repeated titles', () => {
    const quickChanges = Array.from({ length: 9 }, (_, i) => `- Change ${i + 1}: detail`).join('\n');
    expect(collectHighlights({ quickChanges })).toHaveLength(6);
    const mixed = collectHighlights({
      quickChanges: '- Mounts: a\n- mounts: duplicate',
      sections: [
        { title: 'Housing', description: 'Build a home' },
        { title: 'Only title', changesText: '- Fishing: new spots\n- Housing: again' },
        'not an object',
      ],
    });
    expect(mixed).toEqual([
      { title: 'Mounts', description: 'a' },
      { title: 'Housing', description: 'Build a home' },
      { title: 'Fishing', description: 'new spots' },
    ]);
  });
});

describe('patch note mapping', () => {
  it('fills the fallbacks', () => {
    const n = mapPatchNote({ excerpt: 'Short *text*', category: '  ' }, 0, ctx('pt-BR'));
    expect(n).toMatchObject({ title: 'Notas de atualização', category: 'patch_notes', excerpt: 'Short text', articleUrl: 'https://talvex.test/news?category=patch_notes' });
    const m = mapPatchNote({ title: 'v1.2', slug: 'v1.2 notes', summary: 'Sum', excerpt: 'Ex', publishedAt: '2025-01-05T00:00:00Z' }, 0, ctx('en-US'));
    expect(m).toMatchObject({ excerpt: 'Sum', articleUrl: 'https://talvex.test/en/news/v1.2%20notes', publishedAt: 'Jan 5, 2025' });
  });

  it('reads only replies with a docs array and skips non-object elements', () => {
    expect(mapDocuments({ docs: 'x' }, (d) => d)).toEqual([]);
    expect(mapDocuments([{ a: 1 }], (d) => d)).toEqual([]);
    expect(mapDocuments({ docs: [1, { id: 'a' }, null, { id: 'b' }] }, (d, i) => `${d.id}@${i}`)).toEqual(['a@1', 'b@3']);
  });

  it.each([
    ['Hotfix', 'danger'],
    ['bugfix', 'danger'],
    ['balance', 'gold'],
    ['client_engine', 'dimension'],
    ['patch_notes', 'success'],
    ['Release', 'success'],
    ['lore', 'gold'],
  ])('category %s has tone %s', (category, tone) => {
    expect(categoryTone(category)).toBe(tone);
  });
});
