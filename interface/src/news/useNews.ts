import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../lib/errors';
import { stripTrailingSlashes } from '../lib/text';
import type { EditorialFeed } from './EditorialFeed';
import type { NewsCache } from './newsCache';
import type { Devlog, PatchNote } from './records';

export interface NewsState {
  loading: boolean;
  devlogs: Devlog[];
  patchNotes: PatchNote[];
  error: string | null;
  /** Set when the lists shown are the stored copy: when it was fetched (ms since the epoch). */
  staleSince: number | null;
}

const EMPTY: NewsState = { loading: false, devlogs: [], patchNotes: [], error: null, staleSince: null };

/**
 * Loads both lists for a locale; a newer round makes the answers of older rounds irrelevant. A
 * round where both lists arrive is stored; when either fails, both columns show the stored copy
 * (one consistent state) when there is one, and the next focus of the window tries again.
 */
export function useNews(
  feed: EditorialFeed,
  cache: NewsCache,
  cmsUrl: string,
  locale: string,
  siteBase: string,
): NewsState & { retry: () => void } {
  const [state, setState] = useState<NewsState>({ ...EMPTY, loading: true });
  const [round, setRound] = useState(0);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let current = true;
    const base = stripTrailingSlashes(cmsUrl);
    if (!base) {
      setState(EMPTY);
      return;
    }
    setState((previous) => ({ ...previous, loading: true }));
    void Promise.allSettled([feed.fetchHeroArticles(base, locale, siteBase), feed.fetchPatchNotes(base, locale, siteBase)]).then(
      ([devlogs, patchNotes]) => {
        if (!current) return;
        if (devlogs.status === 'fulfilled' && patchNotes.status === 'fulfilled') {
          cache.save(locale, { devlogs: devlogs.value, patchNotes: patchNotes.value, savedAt: Date.now() });
          setFailed(false);
          setState({ ...EMPTY, devlogs: devlogs.value, patchNotes: patchNotes.value });
          return;
        }
        setFailed(true);
        const stored = cache.load(locale);
        if (stored) {
          setState({ ...EMPTY, devlogs: stored.devlogs, patchNotes: stored.patchNotes, staleSince: stored.savedAt });
          return;
        }
        const bothFailed = devlogs.status === 'rejected' && patchNotes.status === 'rejected';
        setState({
          ...EMPTY,
          devlogs: devlogs.status === 'fulfilled' ? devlogs.value : [],
          patchNotes: patchNotes.status === 'fulfilled' ? patchNotes.value : [],
          error: bothFailed ? errorText(devlogs.reason) : null,
        });
      },
    );
    return () => {
      current = false;
    };
  }, [feed, cache, cmsUrl, locale, siteBase, round]);

  const retry = useCallback(() => setRound((value) => value + 1), []);

  // A player coming back to the window after a failed round gets a fresh attempt.
  useEffect(() => {
    if (!failed) return undefined;
    window.addEventListener('focus', retry);
    return () => window.removeEventListener('focus', retry);
  }, [failed, retry]);

  return { ...state, retry };
}
