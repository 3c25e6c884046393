import { describe, expect, it } from 'vitest';
import { buildCatalogs, catalogKeys, formatText, getCatalog, shortLanguageName } from './catalog';

const catalogs = buildCatalogs('id.example.test');
const get = (catalog: unknown, path: string): unknown =>
  path.split('.').reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], catalog);

// The full key list as the product defines it, group by group.
const EXPECTED_KEYS: Record<string, string[]> = {
  meta: ['code', 'display_name'],
  topNav: ['brandTitle', 'brandSubtitle', 'phaseBadge', 'phaseTooltip', 'wikiTooltip', 'clientLabel', 'launcherLabel', 'settingsTooltip', 'languageLabel', 'skipToMainButton'],
  'topNav.tabs': ['home', 'devlogs', 'patchNotes', 'community'],
  'topNav.network': ['online', 'offline', 'probing'],
  hero: ['gameTitle', 'featuredTitle', 'devlogLabel', 'editionPrefix', 'editionFallbackTitle', 'readFullArticle', 'readEdition', 'paginationLabel'],
  secondary: ['communityCardTitle', 'communityCardDesc', 'joinDiscord', 'patchNotesTitle', 'patchNotesDesc', 'previousDevlogsTitle', 'previousDevlogsDesc'],
  deck: ['environmentLabel', 'live', 'test', 'clientEngineInfo', 'versionInfo'],
  'deck.status': ['idle', 'checking', 'downloading', 'verifying', 'extracting', 'ready', 'error', 'running'],
  'deck.telemetry': ['updatingFilePrefix', 'downloadedSummary', 'hashVerified', 'verifyingHash', 'launcherUpdating', 'launcherUpdatingVersion', 'launcherUpdateInstalled', 'launcherUpdateByPackageManager', 'progressAriaLabel'],
  'deck.phases': [
    'ready_to_check', 'initializing', 'install_prompt', 'cdn_unreachable', 'update_check_failed', 'checking_updates', 'checking_manifest', 'preparing_repair', 'update_found',
    'downloading_file', 'downloading_package_progress', 'verifying_sha256', 'extracting_game_files', 'downloading_appearances',
    'downloading_sprite_catalog', 'downloading_sprites_progress', 'downloading_minimap', 'downloading_minimap_progress', 'retrying_minimap',
    'verifying_minimap_sha256', 'extracting_minimap', 'downloading_locale_catalog', 'resuming_download', 'waiting_for_network', 'verifying_files_progress', 'checking_files_progress', 'repairing_files',
    'downloading_chunks_progress', 'installing_files_progress', 'content_index_unusable', 'up_to_date', 'up_to_date_generic', 'update_complete',
    'update_complete_generic', 'install_complete', 'install_complete_generic', 'ready_to_launch', 'ready_to_launch_version', 'launching_game',
  ],
  'deck.errors': [
    'io_error', 'network_error', 'tls_error', 'json_error', 'checksum_mismatch', 'platform_not_found', 'extraction_error', 'invalid_manifest',
    'insufficient_disk_space', 'insufficient_disk_space_margin', 'update_failed', 'init_dir_failed', 'launch_failed', 'client_already_running',
    'realm_closed', 'rate_limited', 'server_error', 'api_error', 'forbidden', 'session_expired', 'mfa_required', 'login_timeout', 'login_cancelled',
    'provider_error', 'sign_in_unverified', 'browser_open_failed', 'loopback_bind_failed', 'credential_store_error', 'invalid_config', 'generic', 'unknown',
  ],
  'deck.errorHelp': ['details', 'copyDetails', 'copied', 'freeOne', 'freeOther', 'retryNow', 'retryInOne', 'retryInOther'],
  'deck.actions': ['play', 'login', 'running', 'update', 'install', 'busy', 'disabled', 'optionsTooltip'],
  'deck.actions.optionsMenu': ['verifyIntegrity', 'openInstallDir', 'openLogs', 'openLauncherLog', 'gameSettings', 'clearCache'],
  'deck.notifications': ['readyTitle', 'readyBody', 'errorTitle', 'errorBody'],
  settingsModal: [
    'title', 'subtitle', 'installDirLabel', 'browseButton', 'openFolderButton', 'channelLabel', 'channelLive', 'channelTest', 'languageLabel',
    'languageSubtitle', 'graphicsLabel', 'fullscreenLabel', 'vsyncLabel', 'bandwidthLabel', 'bandwidthHint', 'bandwidthInvalid', 'bandwidthSaved', 'channelHint', 'bandwidthOff', 'saveButton', 'cancelButton', 'installedVersionLabel', 'notInstalled',
    'closeButton', 'doneButton',
  ],
  social: ['communityLabel', 'discordTooltip', 'xTooltip', 'instagramTooltip', 'facebookTooltip'],
  patchNotes: ['patchNotesHeader', 'updatesHeader', 'emptyPatchNotesBadge', 'emptyPatchNotesTitle', 'emptyPatchNotesDescription', 'emptyPatchNotesHint'],
  devlogs: ['publishedEditionsLabel', 'highlightsSectionTitle', 'previousDevlogsArchiveTitle'],
  cms: ['loading', 'error', 'retry', 'lastUpdated', 'offlineNotice'],
  crashModal: ['badge', 'closeButton'],
  'crashModal.kinds.missing_assets': ['title', 'description', 'recommendedHint'],
  'crashModal.kinds.fatal_startup': ['title', 'description', 'recommendedHint'],
  'crashModal.kinds.panic': ['title', 'description', 'recommendedHint'],
  'crashModal.kinds.native_crash': ['title', 'description', 'recommendedHint'],
  'crashModal.kinds.unexpected_exit': ['title', 'description', 'recommendedHint'],
  'crashModal.actions': ['restart', 'safeMode', 'verifyAndRepair', 'copyReport', 'copiedFeedback', 'openLogs', 'reportDiscord'],
  'crashModal.technical': ['toggleShow', 'toggleHide', 'crashIdLabel', 'versionLabel', 'channelLabel', 'platformLabel', 'exitCodeLabel', 'locationLabel', 'messageLabel', 'outputLogTailLabel', 'standaloneChannel', 'unknownValue'],
  'crashModal.footer': ['safeModeNote'],
  auth: ['signInButton', 'checkingSession', 'accountMenuLabel', 'mfaProtectedBadge', 'mfaNotEnabledBadge', 'mfaRequiredBadge', 'manageAccount', 'signOut', 'signingOut', 'keyringNotice'],
  'auth.waitingModal': ['badge', 'title', 'description', 'waitingHint', 'reopenBrowser', 'cancelButton', 'closeLabel', 'browserOpenFailed', 'copyUrl', 'copied'],
  'auth.errors': ['mfaRequiredTitle', 'mfaRequiredMessage', 'timeoutTitle', 'timeoutMessage', 'sessionExpiredTitle', 'sessionExpiredMessage', 'cancelledTitle', 'cancelledMessage', 'genericTitle', 'genericMessage', 'retrySignIn', 'dismiss'],
  // The player's controls: pause and resume, time left, uninstall, closing during an update.
  playerControls: ['releaseNotice', 'pause', 'resume', 'pauseLabel', 'resumeLabel', 'installTarget'],
  'playerControls.phases': ['update_paused'],
  'playerControls.timeLeft': ['lessThanMinute', 'minutes', 'hoursMinutes'],
  'playerControls.uninstall': ['menuItem', 'title', 'body', 'keptNote', 'confirm', 'cancel', 'close', 'working', 'done', 'doneKeptOne', 'doneKeptOther', 'failed', 'measuring'],
  'playerControls.errors': ['update_running', 'client_running', 'update_cancelled', 'target_not_empty', 'target_inside_installation'],
  'playerControls.folder': ['change', 'locate', 'chooseTitle', 'freeSpace', 'moveQuestion', 'move', 'cancel', 'moving', 'movingProgress', 'failed'],
  'playerControls.closeDuringUpdate': ['message', 'quit', 'keepRunning'],
};
const expectedKeys = Object.entries(EXPECTED_KEYS).flatMap(([group, keys]) => keys.map((k) => `${group}.${k}`)).sort();

describe('catalogs', () => {
  it('list exactly the keys of the product in every locale', () => {
    for (const [tag, catalog] of Object.entries(catalogs)) {
      expect([...catalogKeys(catalog)].sort(), tag).toEqual(expectedKeys);
      for (const key of expectedKeys) expect(typeof get(catalog, key), `${tag} ${key}`).toBe('string');
    }
  });

  it('say no word twice in a row', () => {
    const doubled = /(?<![\p{L}\d])([\p{L}]+)\s+\1(?![\p{L}\d])/iu;
    for (const [tag, catalog] of Object.entries(catalogs)) {
      for (const key of expectedKeys) expect(get(catalog, key) as string, `${tag} ${key}`).not.toMatch(doubled);
    }
  });

  it('hold no empty text and the same placeholders in every locale', () => {
    const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const key of expectedKeys) {
      const en = get(catalogs['en-US'], key) as string;
      for (const tag of ['pt-BR', 'es-ES'] as const) {
        const text = get(catalogs[tag], key) as string;
        expect(text.trim(), `${tag} ${key}`).not.toBe('');
        expect(placeholders(text), `${tag} ${key}`).toEqual(placeholders(en));
      }
    }
  });

  it('translate every sentence: no English text is left in the Portuguese and Spanish catalogs', () => {
    // Names and short tokens that are the same in every language.
    const shared = new Set(['TALVEX', 'Talvex MMORPG', 'Talvex Identity', 'Error: {detail}', 'Downloading: {downloadedMb} MB / {totalMb} MB ({percent}%)', 'Launcher']);
    const englishWords = /(?<!\p{L})(the|and|your|with|please|could|not|update|download|game|sign|file|failed|click|loading|settings|open)(?!\p{L})/iu;
    for (const tag of ['pt-BR', 'es-ES'] as const) {
      for (const key of expectedKeys) {
        const text = get(catalogs[tag], key) as string;
        const en = get(catalogs['en-US'], key) as string;
        if (key === 'meta.code' || key === 'meta.display_name' || shared.has(text)) continue;
        expect(text === en && text.length > 3 ? `${key}: ${text}` : '', tag).toBe('');
        expect(englishWords.test(text.replace(/\{\w+\}/g, '')) ? `${key}: ${text}` : '', tag).toBe('');
      }
    }
  });

  it.each<[string, string, string]>([
    ['deck.actions.play', 'PLAY', 'JOGAR'],
    ['deck.actions.login', 'SIGN IN TO PLAY', 'ENTRAR PARA JOGAR'],
    ['deck.actions.running', 'IN GAME', 'EM JOGO'],
    ['deck.actions.update', 'UPDATE', 'ATUALIZAR'],
    ['deck.actions.install', 'INSTALL', 'INSTALAR'],
    ['deck.actions.busy', 'WAIT...', 'AGUARDE...'],
    ['deck.actions.disabled', 'UNAVAILABLE', 'INDISPONÍVEL'],
    ['deck.status.idle', 'Ready to play', 'Pronto para jogar'],
    ['deck.status.checking', 'Checking for updates...', 'Verificando atualizações...'],
    ['deck.status.downloading', 'Downloading game files...', 'Baixando arquivos...'],
    ['deck.status.verifying', 'Verifying game files...', 'Verificando arquivos do jogo...'],
    ['deck.status.extracting', 'Installing game files...', 'Instalando arquivos do jogo...'],
    ['deck.status.ready', 'Game client up to date', 'Cliente 100% atualizado'],
    ['deck.status.error', 'Update failed', 'Falha na atualização'],
    ['deck.status.running', 'Game is running', 'Jogo em execução'],
    ['deck.phases.initializing', 'Initializing launcher...', 'Inicializando launcher...'],
    ['deck.phases.install_prompt', 'Click INSTALL to download the game client.', 'Clique em INSTALAR para baixar o cliente de jogo.'],
    ['topNav.phaseBadge', 'ALPHA', 'ALFA'],
    ['meta.display_name', 'English (US)', 'Português (Brasil)'],
  ])('%s reads as given', (key, en, pt) => {
    expect(get(catalogs['en-US'], key)).toBe(en);
    expect(get(catalogs['pt-BR'], key)).toBe(pt);
  });

  it.each<[string, string]>([
    ['deck.phases.checking_updates', 'Checking for client updates...'],
    ['deck.phases.update_found', 'Update found! Downloading packages...'],
    ['deck.phases.downloading_sprites_progress', 'Downloading textures and sprites: {current} / {total} ({percent}%)'],
    ['deck.phases.retrying_minimap', 'Retrying minimap download (attempt {attempt}/{maxRetries})...'],
    ['deck.phases.up_to_date', 'Game up to date (v{version})!'],
    ['deck.phases.update_complete_generic', 'Update completed successfully!'],
    ['deck.phases.launching_game', 'Launching Talvex MMORPG... Have fun!'],
    ['deck.errors.checksum_mismatch', 'The file {file} appears corrupted or incomplete. Please try updating again.'],
    ['deck.errors.platform_not_found', 'No compatible build was found for {platform} in this update. Try again later.'],
    ['deck.errors.client_already_running', 'The game client is already running.'],
    ['deck.errors.unknown', 'unknown failure'],
    ['deck.telemetry.updatingFilePrefix', 'Updating: {file}'],
    ['deck.notifications.readyTitle', 'Talvex Ready to Play'],
    ['deck.notifications.errorTitle', 'Talvex Update Failed'],
    ['crashModal.kinds.native_crash.recommendedHint', 'Recommended: launch in Safe Mode to bypass incompatible display or graphics settings.'],
    ['crashModal.footer.safeModeNote', 'Safe Mode starts in a 1080×720 window with V-Sync off without changing your saved settings.'],
    ['auth.errors.timeoutMessage', 'No response was received from your browser within 2 minutes. Try signing in again.'],
    ['cms.offlineNotice', 'Offline Mode — showing locally saved content.'],
    ['hero.editionFallbackTitle', 'Edition #{number}'],
  ])('en-US %s reads as given', (key, text) => {
    expect(get(catalogs['en-US'], key)).toBe(text);
  });

  it('names the configured identity provider host in the sign-in texts', () => {
    for (const catalog of Object.values(buildCatalogs('login.other.test:8443'))) {
      for (const key of ['auth.waitingModal.description', 'auth.waitingModal.waitingHint', 'auth.errors.mfaRequiredMessage']) {
        expect(get(catalog, key)).toContain('login.other.test:8443');
      }
      expect(get(catalog, 'auth.errors.mfaRequiredMessage')).toMatch(/6/);
    }
  });

  it('are frozen and fall back to Portuguese for unknown tags', () => {
    expect(getCatalog('fr-FR').meta.code).toBe('pt-BR');
    expect(Object.isFrozen(catalogs['es-ES'].deck.errors)).toBe(true);
    expect(shortLanguageName(catalogs['es-ES'])).toBe('Español');
  });
});

describe('formatText', () => {
  it('fills only present, non-null parameters', () => {
    expect(formatText('Downloading {file}...')).toBe('Downloading {file}...');
    expect(formatText('Downloading {file}...', { other: 'x' })).toBe('Downloading {file}...');
    expect(formatText('Downloading {file}...', { file: null })).toBe('Downloading {file}...');
    expect(formatText('{a}/{b} {a}', { a: 1, b: 'two' })).toBe('1/two 1');
    expect(formatText('{toString}', {})).toBe('{toString}');
  });
});
