import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../lib/errors';
import { stripTrailingSlashes } from '../lib/text';
import type { EditorialFeed } from './EditorialFeed';
import type { Devlog, PatchNote } from './records';

export interface NewsState {
  loading: boolean;
  devlogs: Devlog[];
  patchNotes: PatchNote[];
  error: string | null;
}

/** Loads both lists for a locale; a newer round makes the answers of older rounds irrelevant. */
export function useNews(feed: EditorialFeed, cmsUrl: string, locale: string, siteBase: string): NewsState & { retry: () => void } {
  const [state, setState] = useState<NewsState>({ loading: true, devlogs: [], patchNotes: [], error: null });
  const [round, setRound] = useState(0);

  useEffect(() => {
    let current = true;
    const base = stripTrailingSlashes(cmsUrl);
    if (!base) {
      setState({ loading: false, devlogs: [], patchNotes: [], error: null });
      return;
    }
    setState((previous) => ({ ...previous, loading: true }));
    void Promise.allSettled([feed.fetchHeroArticles(base, locale, siteBase), feed.fetchPatchNotes(base, locale, siteBase)]).then(
      ([devlogs, patchNotes]) => {
        if (!current) return;
        const bothFailed = devlogs.status === 'rejected' && patchNotes.status === 'rejected';
        setState({
          loading: false,
          devlogs: devlogs.status === 'fulfilled' ? devlogs.value : [],
          patchNotes: patchNotes.status === 'fulfilled' ? patchNotes.value : [],
          error: bothFailed ? errorText(devlogs.reason) : null,
        });
      },
    );
    return () => {
      current = false;
    };
  }, [feed, cmsUrl, locale, siteBase, round]);

  const retry = useCallback(() => setRound((value) => value + 1), []);
  return { ...state, retry };
}
