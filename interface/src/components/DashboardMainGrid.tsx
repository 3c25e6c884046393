import { useId } from 'react';
import { useServices } from '../app/services';
import { buildSettings } from '../config/settings';
import { useStore } from '../controllers/useStore';
import { formatText } from '../i18n/catalog';
import { useLocale } from '../i18n/LocaleProvider';
import { resolveSiteBase } from '../news/EditorialFeed';
import { openExternal } from '../lib/openExternal';
import { pad2 } from '../lib/text';
import { categoryLabel, categoryTone, localePath, type Devlog, type PatchNote } from '../news/records';
import { useNews } from '../news/useNews';
import { AlertIcon, ExternalIcon, FileIcon, RefreshIcon } from './Icons';

function useArticleOpener(siteBase: string) {
  const { ipc } = useServices();
  const { locale } = useLocale();
  return (url: string | undefined, current?: string) => {
    const target = url || current || `${siteBase}${localePath(locale)}/devlogs`;
    void openExternal(ipc, target);
  };
}

function FeaturedDevlog({ devlog, open }: { devlog: Devlog; open: (url?: string) => void }) {
  const { catalog } = useLocale();
  const hero = catalog.hero;
  return (
    <article id="FeaturedDevlogCard" className="tvx-card tvx-card--parchment tvx-featured" aria-labelledby="FeaturedDevlogTitle" aria-describedby="FeaturedDevlogMeta FeaturedDevlogSummary">
      <div className="tvx-featured__eyebrow">
        <span>{hero.featuredTitle}</span>
        <span className="tvx-featured__meta" id="FeaturedDevlogMeta">
          {hero.devlogLabel} #{pad2(devlog.editionNumber)} · {devlog.publishedAt}
        </span>
      </div>
      <div className="tvx-featured__badges">
        <span className="tvx-pill tvx-pill--ink">
          {hero.editionPrefix} #{pad2(devlog.editionNumber)}
        </span>
        <span className="tvx-pill tvx-pill--gold">{devlog.phase}</span>
      </div>
      <h3 id="FeaturedDevlogTitle" className="tvx-featured__title tvx-clamp-2">
        {devlog.title}
      </h3>
      <p className="tvx-featured__summary tvx-clamp-3" id="FeaturedDevlogSummary">
        {devlog.summary}
      </p>
      {devlog.highlights.length > 0 && (
        <section className="tvx-highlights" aria-label={catalog.devlogs.highlightsSectionTitle}>
          <h4>{catalog.devlogs.highlightsSectionTitle}</h4>
          <ul>
            {devlog.highlights.slice(0, 4).map((h) => (
              <li key={h.title} className="tvx-clamp-1">
                <strong>{h.title}</strong>
                {h.description && <span>: {h.description}</span>}
              </li>
            ))}
          </ul>
        </section>
      )}
      <button type="button" id="BtnReadFullArticle" className="tvx-btn tvx-btn--ink" onClick={() => open(devlog.articleUrl)}>
        {hero.readFullArticle.replace(/\s*→\s*$/, '')}
        <ExternalIcon size={14} />
      </button>
    </article>
  );
}

function PreviousDevlogs({ devlogs, open, archiveUrl }: { devlogs: Devlog[]; open: (url?: string) => void; archiveUrl: string }) {
  const { catalog } = useLocale();
  if (devlogs.length === 0) {
    return (
      <div id="PreviousDevlogsRow" className="tvx-previous">
        <button type="button" className="tvx-card tvx-card--dark tvx-previous__card tvx-previous__card--wide" onClick={() => open(archiveUrl)}>
          <span className="tvx-eyebrow">{catalog.devlogs.publishedEditionsLabel}</span>
          <span className="tvx-previous__title">{catalog.devlogs.previousDevlogsArchiveTitle}</span>
        </button>
      </div>
    );
  }
  return (
    <div id="PreviousDevlogsRow" className="tvx-previous" aria-label={catalog.hero.paginationLabel} role="group">
      {devlogs.map((devlog) => (
        // The whole card opens the edition on a click; its title is the button, described by the date.
        <div
          key={devlog.id}
          className={`tvx-card tvx-card--dark tvx-previous__card tvx-clickable ${devlogs.length === 1 ? 'tvx-previous__card--wide' : ''}`}
          onClick={() => open(devlog.articleUrl)}
        >
          <span className="tvx-eyebrow" id={`PreviousDevlogMeta-${devlog.id}`}>
            {catalog.hero.devlogLabel} #{pad2(devlog.editionNumber)} · {devlog.publishedAt}
          </span>
          <button type="button" className="tvx-card-title" aria-describedby={`PreviousDevlogMeta-${devlog.id}`}>
            <span className="tvx-previous__title tvx-clamp-2">{devlog.title}</span>
          </button>
          <span className="tvx-previous__cta" aria-hidden="true">
            {catalog.hero.readEdition} <ExternalIcon size={12} />
          </span>
        </div>
      ))}
    </div>
  );
}

function DevlogsColumn({ news, open, archiveUrl }: { news: ReturnType<typeof useNews>; open: (url?: string) => void; archiveUrl: string }) {
  const { catalog } = useLocale();
  const [featured, ...rest] = news.devlogs;
  if (!featured && news.loading) {
    return (
      <section id="DevlogsColumnSkeleton" className="tvx-devlogs" aria-busy="true" aria-label={catalog.cms.loading}>
        <div className="tvx-skeleton tvx-skeleton--hero" />
        <div className="tvx-previous">
          <div className="tvx-skeleton" />
          <div className="tvx-skeleton" />
        </div>
      </section>
    );
  }
  if (!featured) {
    return (
      <section id="DevlogsColumnEmpty" className="tvx-devlogs tvx-empty">
        <AlertIcon size={28} />
        <p className="tvx-empty__title">{catalog.cms.error}</p>
        <button type="button" id="BtnCmsRetry" className="tvx-btn tvx-btn--ghost" onClick={news.retry}>
          <RefreshIcon size={14} /> {catalog.cms.retry}
        </button>
      </section>
    );
  }
  return (
    <section id="DevlogsColumn" className="tvx-devlogs" aria-label={catalog.hero.featuredTitle}>
      <FeaturedDevlog devlog={featured} open={open} />
      <PreviousDevlogs devlogs={rest.slice(0, 2)} open={open} archiveUrl={archiveUrl} />
    </section>
  );
}

function PatchNoteItem({ note, open }: { note: PatchNote; open: (url?: string) => void }) {
  const { catalog } = useLocale();
  const id = useId();
  // The whole card opens the note on a click; its title is the button, described by the category,
  // the date and the excerpt.
  return (
    <li className="tvx-note tvx-clickable" onClick={() => open(note.articleUrl)}>
      <span className="tvx-note__meta" id={`${id}-meta`}>
        <span className={`tvx-pill tvx-pill--${categoryTone(note.category)}`}>{categoryLabel(note.category, catalog)}</span>
        <span className="tvx-muted">{note.publishedAt}</span>
      </span>
      <button type="button" className="tvx-card-title" aria-describedby={`${id}-meta ${id}-excerpt`}>
        <span className="tvx-note__title tvx-clamp-1">{note.title}</span>
      </button>
      <span className="tvx-note__excerpt tvx-clamp-2" id={`${id}-excerpt`}>
        {note.excerpt}
      </span>
    </li>
  );
}

function PatchNotesColumn({ notes, loading, open }: { notes: PatchNote[]; loading: boolean; open: (url?: string) => void }) {
  const { catalog } = useLocale();
  const t = catalog.patchNotes;
  return (
    <section id="PatchNotesColumn" className="tvx-card tvx-card--dark tvx-notes" aria-labelledby="PatchNotesHeader">
      <header className="tvx-notes__header">
        <span className="tvx-eyebrow">{t.updatesHeader}</span>
        <h3 id="PatchNotesHeader">{t.patchNotesHeader}</h3>
      </header>
      {notes.length === 0 && loading ? (
        <div id="PatchNotesLoading" className="tvx-notes__loading" aria-busy="true">
          <span className="tvx-sr-only">{catalog.cms.loading}</span>
          <div className="tvx-skeleton tvx-skeleton--line" />
          <div className="tvx-skeleton tvx-skeleton--line" />
          <div className="tvx-skeleton tvx-skeleton--line" />
        </div>
      ) : notes.length === 0 ? (
        <div id="EmptyPatchNotesState" className="tvx-empty">
          <FileIcon size={26} />
          <p className="tvx-empty__title">{t.emptyPatchNotesTitle}</p>
          <p className="tvx-muted">{t.emptyPatchNotesDescription}</p>
        </div>
      ) : (
        <ul className="tvx-notes__list">
          {notes.map((note) => (
            <PatchNoteItem key={note.id} note={note} open={open} />
          ))}
        </ul>
      )}
    </section>
  );
}

/** Above both columns when they show the stored copy: from when, and a way to try again. */
function StaleNotice({ savedAt, retry }: { savedAt: number; retry: () => void }) {
  const { catalog, locale } = useLocale();
  const when = new Intl.DateTimeFormat(locale, { dateStyle: 'long', timeStyle: 'short' }).format(new Date(savedAt));
  return (
    <p id="NewsStaleNotice" className="tvx-stale" role="status">
      <span>{formatText(catalog.cms.lastUpdated, { date: when })}</span>
      <button type="button" id="BtnNewsRetry" className="tvx-link-btn" onClick={retry}>
        <RefreshIcon size={12} /> {catalog.cms.retry}
      </button>
    </p>
  );
}

export function DashboardMainGrid() {
  const { feed, newsCache, patch } = useServices();
  const env = useStore(patch, (s) => s.env);
  const { locale } = useLocale();
  const siteBase = resolveSiteBase(buildSettings.SITE_URL, env.accountPortalUrl);
  const news = useNews(feed, newsCache, env.cmsUrl, locale, siteBase);
  const openArticle = useArticleOpener(siteBase);
  const currentUrl = news.devlogs[0]?.articleUrl;
  const open = (url?: string) => openArticle(url, currentUrl);
  return (
    <main id="DashboardMainGrid" className={`tvx-grid ${news.staleSince !== null ? 'is-stale' : ''}`}>
      {news.staleSince !== null && <StaleNotice savedAt={news.staleSince} retry={news.retry} />}
      <DevlogsColumn news={news} open={open} archiveUrl={`${siteBase}${localePath(locale)}/devlogs`} />
      <PatchNotesColumn notes={news.patchNotes} loading={news.loading} open={open} />
    </main>
  );
}
