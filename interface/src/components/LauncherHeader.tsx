import { useServices } from '../app/services';
import { COMMUNITY_INVITE_URL, WIKI_URL } from '../config/settings';
import { useStore } from '../controllers/useStore';
import { getCatalog, shortLanguageName, SUPPORTED_LOCALES } from '../i18n/catalog';
import { useLocale } from '../i18n/LocaleProvider';
import { openExternal } from '../lib/openExternal';
import { AccountArea } from './AccountArea';
import { BookIcon, ChatIcon, GearIcon, LogoMark } from './Icons';
import { MenuButton } from './Menu';
import { Tooltip } from './Tooltip';

export const twoLetterCode = (locale: string) => locale.slice(0, 2).toUpperCase();

function LanguageSelector() {
  const { locale, setLocale, catalog } = useLocale();
  return (
    <Tooltip text={catalog.meta.display_name}>
      <MenuButton
        buttonId="BtnLanguage"
        menuId="LanguageMenu"
        label={`${twoLetterCode(locale)} · ${catalog.topNav.languageLabel}: ${catalog.meta.display_name}`}
        buttonClassName="tvx-icon-btn tvx-icon-btn--text"
        buttonContent={twoLetterCode(locale)}
        items={SUPPORTED_LOCALES.map((tag) => ({
          id: `LanguageOption-${tag}`,
          label: (
            <>
              <span className="tvx-menu__code" aria-hidden="true">
                {twoLetterCode(tag)}
              </span>{' '}
              <span lang={tag}>{shortLanguageName(getCatalog(tag))}</span>
            </>
          ),
          checked: tag === locale,
          onSelect: () => setLocale(tag),
        }))}
      />
    </Tooltip>
  );
}

function Versions() {
  const { patch } = useServices();
  const { clientVersion, isGameInstalled, launcherVersion, remoteVersion } = useStore(patch, (s) => ({
    clientVersion: s.clientVersion,
    isGameInstalled: s.isGameInstalled,
    launcherVersion: s.launcherVersion,
    remoteVersion: s.remoteVersion,
  }));
  const { catalog, format } = useLocale();
  const nav = catalog.topNav;
  const client =
    isGameInstalled && clientVersion
      ? `${nav.clientLabel} v${clientVersion}`
      : catalog.settingsModal.notInstalled + (remoteVersion ? ` · ${format(catalog.deck.versionInfo, { version: remoteVersion })}` : '');
  // Each version is a phrase of its own (a list), not one run of text.
  return (
    <ul className="tvx-versions">
      <li id="HeaderClientVersion">{client}</li>
      {launcherVersion && <li id="HeaderLauncherVersion">{`${nav.launcherLabel} v${launcherVersion}`}</li>}
    </ul>
  );
}

export function LauncherHeader({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { ipc } = useServices();
  const { catalog } = useLocale();
  const nav = catalog.topNav;
  const brand = nav.brandTitle;

  return (
    <header id="LauncherHeader" className="tvx-header">
      <div className="tvx-brand">
        <LogoMark />
        <span className="tvx-wordmark" role="img" aria-label={brand}>
          <span aria-hidden="true">{brand.slice(0, -2)}</span>
          <span aria-hidden="true" className="tvx-gold">
            {brand.slice(-2)}
          </span>
        </span>
        <Tooltip text={nav.phaseTooltip}>
          {/* Not a Tab stop (it does nothing); its explanation is read with it. */}
          <span className="tvx-phase-badge" role="note">
            {nav.phaseBadge}
            <span className="tvx-sr-only"> — {nav.phaseTooltip}</span>
          </span>
        </Tooltip>
        <Versions />
      </div>
      <nav className="tvx-header__actions" aria-label={nav.tabs.community}>
        <Tooltip text={catalog.social.discordTooltip}>
          <button type="button" id="LinkDiscord" className="tvx-link-btn" onClick={() => void openExternal(ipc, COMMUNITY_INVITE_URL)}>
            <ChatIcon size={16} /> Discord
          </button>
        </Tooltip>
        <Tooltip text={nav.wikiTooltip}>
          <button type="button" id="LinkWiki" className="tvx-link-btn" onClick={() => void openExternal(ipc, WIKI_URL)}>
            <BookIcon size={16} /> Wiki
          </button>
        </Tooltip>
        <span className="tvx-divider" aria-hidden="true" />
        <AccountArea />
        <LanguageSelector />
        <Tooltip text={nav.settingsTooltip}>
          <button type="button" id="BtnSettings" className="tvx-icon-btn" aria-label={nav.settingsTooltip} onClick={onOpenSettings}>
            <GearIcon />
          </button>
        </Tooltip>
      </nav>
    </header>
  );
}
