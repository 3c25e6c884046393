import { describe, expect, it } from 'vitest';
import { memoryStorage } from '../testing/scriptedTransport';
import { NewsCache, type CachedNews } from './newsCache';

const news: CachedNews = {
  devlogs: [{ id: 'd1', editionNumber: 7, title: 'Sete', summary: 'S', phase: 'BETA', publishedAt: '1 de junho de 2025', articleUrl: 'https://site/devlogs/7', highlights: [{ title: 'A', description: 'b' }] }],
  patchNotes: [{ id: 'n1', title: 'Notas', slug: 'n', category: 'patch_notes', excerpt: 'E', publishedAt: '3 de jun. de 2025', articleUrl: 'https://site/news/n' }],
  savedAt: 1_750_000_000_000,
};

describe('stored news', () => {
  it('gives back what was saved, per locale', () => {
    const cache = new NewsCache(() => memoryStorage());
    const storage = memoryStorage();
    const shared = new NewsCache(() => storage);
    shared.save('pt-BR', news);
    expect(shared.load('pt-BR')).toEqual(news);
    expect(shared.load('es-ES')).toBeNull();
    expect(cache.load('pt-BR')).toBeNull();
  });

  it.each<[string, string]>([
    ['not JSON', '{'],
    ['no date', JSON.stringify({ ...news, savedAt: undefined })],
    ['a devlog with a number for a title', JSON.stringify({ ...news, devlogs: [{ ...news.devlogs[0], title: 7 }] })],
    ['an unknown phase', JSON.stringify({ ...news, devlogs: [{ ...news.devlogs[0], phase: 'GAMMA' }] })],
    ['a highlight that is not an object', JSON.stringify({ ...news, devlogs: [{ ...news.devlogs[0], highlights: ['x'] }] })],
    ['a patch note without its address', JSON.stringify({ ...news, patchNotes: [{ ...news.patchNotes[0], articleUrl: null }] })],
    ['too many items', JSON.stringify({ ...news, patchNotes: Array(11).fill(news.patchNotes[0]) })],
    ['far too long', JSON.stringify({ ...news, padding: 'x'.repeat(300 * 1024) })],
  ])('ignores a stored copy with %s', (_name, text) => {
    const storage = memoryStorage({ 'talvex_news_cache:pt-BR': text });
    expect(new NewsCache(() => storage).load('pt-BR')).toBeNull();
  });

  it('keeps working without storage', () => {
    const broken = new NewsCache(() => {
      throw new Error('storage disabled');
    });
    expect(() => broken.save('pt-BR', news)).not.toThrow();
    expect(broken.load('pt-BR')).toBeNull();
  });
});
