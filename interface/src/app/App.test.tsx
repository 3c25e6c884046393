// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { LauncherIpc } from '../ipc/launcherIpc';
import { setLogSink } from '../lib/diagnostics';
import { PreferencesStore } from '../storage/PreferencesStore';
import { deferred, flush, memoryStorage, ScriptedTransport, type Handler } from '../testing/scriptedTransport';
import { LauncherRoot } from './LauncherRoot';
import { createServices } from './services';

function renderLauncher(handlers: Record<string, Handler> = {}, stored: Record<string, string> = {}) {
  const storage = memoryStorage(stored);
  const transport = new ScriptedTransport({
    'platform.app_version': () => '0.16.5',
    'platform.window_set_title': () => null,
    'platform.updater_check': () => null,
    get_default_install_dir: ({ channel }) => `/home/p/games/${channel}`,
    is_game_ready: () => true,
    get_installed_game_version: () => '1.0.0',
    check_game_update_needed: () => false,
    read_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'pt-BR', exists: true }),
    write_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'pt-BR', exists: true }),
    auth_get_session: () => ({ authenticated: false, persistedInKeyring: false }),
    consume_pending_crash_report: () => null,
    fetch_cms_json: () => JSON.stringify({ docs: [] }),
    ...handlers,
  });
  const ipc = new LauncherIpc(transport);
  const prefs = new PreferencesStore(() => storage);
  const services = createServices(ipc, prefs);
  const view = render(<LauncherRoot services={services} />);
  return { transport, storage, view };
}

const settle = () => act(() => flush(8));
const byId = (id: string) => document.getElementById(id)!;

beforeEach(() => setLogSink(() => undefined));
afterEach(() => {
  cleanup();
  setLogSink(null);
});

describe('launcher window', () => {
  it('shows the regions and asks to sign in when the game is ready', async () => {
    renderLauncher();
    await settle();
    for (const id of ['LauncherHeader', 'DashboardMainGrid', 'LauncherFooter', 'EnvironmentControl', 'ProgressTelemetry', 'PrimaryActionGroup']) {
      expect(byId(id), id).not.toBeNull();
    }
    expect(byId('BtnPlay').textContent).toBe('ENTRAR PARA JOGAR');
    expect(byId('StatusLine').textContent).toBe('Jogo pronto para iniciar (v1.0.0)!');
    expect(byId('HeaderClientVersion').textContent).toBe('Cliente v1.0.0');
    expect(byId('EmptyPatchNotesState')).not.toBeNull();
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe('100');
  });

  it('a launcher update that only the package manager can install is announced, not downloaded', async () => {
    const { transport } = renderLauncher({
      'platform.updater_check': () => ({ version: '0.17.0', currentVersion: '0.16.5', handle: 1, packageManaged: true }),
    });
    await settle();
    expect(byId('LauncherPackageNotice').textContent).toBe(
      'A versão 0.17.0 do launcher está disponível no gerenciador de pacotes do sistema.',
    );
    expect(transport.callsOf('platform.updater_download_and_install')).toEqual([]);
  });

  it('the settings dialog saves the video switches only with the done button', async () => {
    const { transport, storage } = renderLauncher();
    await settle();
    fireEvent.click(byId('BtnSettings'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByDisplayValue('/home/p/games/live')).toBeTruthy();
    fireEvent.click(byId('SwitchVsync'));
    expect(byId('SwitchVsync').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(byId('BtnModalCancel'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    // The stored value is the one read from the client file at start, not the toggled one.
    expect(storage.getItem('talvex_vsync')).toBe('false');
    expect(transport.callsOf('write_client_preferences').filter((a) => (a.preferences as { vsync: unknown }).vsync !== null)).toEqual([]);

    fireEvent.click(byId('BtnSettings'));
    expect(byId('SwitchVsync').getAttribute('aria-checked')).toBe('false');
    fireEvent.click(byId('SwitchFullscreen'));
    fireEvent.click(byId('BtnModalSave'));
    await settle();
    expect(storage.getItem('talvex_fullscreen')).toBe('true');
    expect(transport.callsOf('write_client_preferences').at(-1)).toEqual({
      preferences: { fullscreen: true, vsync: false, locale: null },
      installDir: '/home/p/games/live',
    });
  });

  it('changing the language in the settings dialog is kept after cancel and changes every text', async () => {
    const { transport, storage } = renderLauncher();
    await settle();
    fireEvent.click(byId('BtnSettings'));
    fireEvent.change(byId('settingsLocaleSelect'), { target: { value: 'en-US' } });
    fireEvent.click(byId('BtnModalCancel'));
    await settle();
    expect(storage.getItem('talvex_launcher_locale')).toBe('en-US');
    expect(transport.callsOf('write_client_preferences').at(-1)).toEqual({ preferences: { fullscreen: null, vsync: null, locale: 'en-US' }, installDir: null });
    expect(byId('BtnPlay').textContent).toBe('SIGN IN TO PLAY');
    expect(byId('StatusLine').textContent).toBe('Game ready to launch (v1.0.0)!');
    expect(byId('BtnLanguage').textContent).toBe('EN');
  });

  it('starts in the client file language when the file has one', async () => {
    renderLauncher({ read_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'en-US', exists: true }) }, { talvex_launcher_locale: 'es-ES' });
    await settle();
    expect(byId('BtnPlay').textContent).toBe('SIGN IN TO PLAY');
  });

  it('seeds a missing client file with the stored language', async () => {
    const { transport } = renderLauncher({ read_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'pt-BR', exists: false }) }, { talvex_locale: 'es-ES' });
    await settle();
    expect(byId('BtnPlay').textContent).toBe('INICIA SESIÓN PARA JUGAR');
    expect(transport.callsOf('write_client_preferences')).toContainEqual({ preferences: { fullscreen: null, vsync: null, locale: 'es-ES' }, installDir: null });
  });

  it('an expired session found at Play shows the launch error and opens the sign-in dialog', async () => {
    renderLauncher({
      auth_get_session: () => ({ authenticated: true, user: { name: 'Ana', preferredUsername: 'ana' }, persistedInKeyring: true }),
      launch_game: () => Promise.reject(new Error('session_expired: Your session has expired or was revoked. Please sign in again.')),
    });
    await settle();
    expect(byId('BtnAccountChip').textContent).toContain('@ana');
    fireEvent.click(byId('BtnPlay'));
    await settle();
    expect(byId('StatusLine').textContent).toBe('A sua sessão terminou. Entre novamente para jogar.');
    const dialog = byId('OidcWaitingModal');
    expect(dialog.textContent).toContain('Sessão expirada');
    expect(document.activeElement?.id).toBe('BtnOidcRetrySignIn');
  });

  it('without a browser the sign-in dialog offers the address to copy', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { transport } = renderLauncher({ auth_start_login: () => deferred<unknown>().promise });
    await settle();
    fireEvent.click(byId('BtnTopNavSignIn'));
    await settle();
    const url = 'https://id.test/auth?client_id=launcher&state=s';
    act(() => transport.emit('auth_login_url', { authorizationUrl: url }));
    expect(document.getElementById('OidcBrowserOpenFailed')).toBeNull();
    act(() => transport.emit('auth_browser_open_failed', { authorizationUrl: url, error: 'xdg-open exited with status 3' }));
    expect(byId('OidcBrowserOpenFailed').textContent).toContain('Nenhum navegador pôde ser aberto.');
    expect((byId('OidcAuthorizationUrl') as HTMLInputElement).value).toBe(url);
    fireEvent.click(byId('BtnOidcCopyUrl'));
    await settle();
    expect(writeText).toHaveBeenCalledWith(url);
    expect(byId('BtnOidcCopyUrl').textContent).toBe('Copiado');
  });

  it('a sign-in no keyring keeps is announced once and can be dismissed', async () => {
    const { transport } = renderLauncher();
    await settle();
    act(() => transport.emit('auth_keyring_unavailable', { reason: 'no session bus' }));
    expect(byId('KeyringNotice').textContent).toContain('Seu login não será lembrado');
    fireEvent.click(byId('BtnKeyringNoticeClose'));
    expect(document.getElementById('KeyringNotice')).toBeNull();
  });

  it('maintenance is a notice in the player\'s language, with the back end\'s text under Details', async () => {
    renderLauncher({
      auth_get_session: () => ({ authenticated: true, user: { name: 'Ana', preferredUsername: 'ana' }, persistedInKeyring: true }),
      launch_game: () => Promise.reject(new Error('realm_closed: Realm live is closed for maintenance')),
    });
    await settle();
    fireEvent.click(byId('BtnPlay'));
    await settle();
    expect(byId('StatusLine').textContent).toBe('Talvex live está em manutenção. Tente novamente mais tarde.');
    expect(byId('ProgressTelemetry').className).toContain('is-notice');
    expect(byId('ProgressTelemetry').className).not.toContain('is-danger');
    expect(byId('BtnPlay').dataset.action).toBe('play');
    expect(document.getElementById('OidcWaitingModal')).toBeNull();
    const toggle = byId('BtnStatusDetails');
    toggle.focus();
    fireEvent.click(toggle);
    expect(byId('StatusDetails').querySelector('pre')!.textContent).toBe('realm_closed: Realm live is closed for maintenance');
    byId('BtnCopyStatusDetails').focus();
    fireEvent.keyDown(byId('StatusDetails'), { key: 'Escape' });
    expect(document.getElementById('StatusDetails')).toBeNull();
    expect(document.activeElement).toBe(toggle);
  });

  it('a double click on PLAY sends one launch, shows the busy button until it answers, then the running game', async () => {
    const launched = deferred<null>();
    const { transport } = renderLauncher({
      auth_get_session: () => ({ authenticated: true, user: { name: 'Ana', preferredUsername: 'ana' }, persistedInKeyring: true }),
      launch_game: () => launched.promise,
    });
    await settle();
    fireEvent.click(byId('BtnPlay'));
    fireEvent.click(byId('BtnPlay'));
    await settle();
    expect(byId('BtnPlay').dataset.action).toBe('busy');
    // Unavailable but still focusable, so that a keyboard user's focus stays where it was.
    expect(byId('BtnPlay').getAttribute('aria-disabled')).toBe('true');
    expect(byId('SegmentTest').getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(byId('BtnSettings'));
    expect((byId('settingsChannelSelect') as HTMLSelectElement).disabled).toBe(true);
    fireEvent.click(byId('BtnModalCancel'));
    await act(async () => launched.resolve(null));
    await settle();
    expect(transport.callsOf('launch_game')).toHaveLength(1);
    expect(byId('BtnPlay').dataset.action).toBe('running');
    act(() => transport.emit('client_exited', null));
    expect(byId('BtnPlay').dataset.action).toBe('play');
    expect(byId('StatusLine').textContent).toBe('Jogo pronto para iniciar!');
  });

  it('tells a screen reader each phase once, the download quarters, and only the last of a burst', async () => {
    const run = deferred<boolean>();
    const { transport } = renderLauncher({ is_game_ready: () => false, start_game_update: () => run.promise });
    await settle();
    const said: string[] = [];
    const observer = new MutationObserver(() => said.push(byId('StatusAnnouncer').textContent ?? ''));
    observer.observe(byId('StatusAnnouncer'), { childList: true, characterData: true, subtree: true });
    fireEvent.click(byId('BtnPlay'));
    await settle();
    const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
    const emit = (record: Record<string, unknown>) =>
      act(async () => transport.emit('patch_progress', { downloaded_bytes: 0, total_bytes: 0, current_file: '', message: '', progress_pct: 0, ...record }));
    const sprites = (current: number) =>
      emit({ status: 'downloading', progress_pct: 20 + current, downloaded_bytes: current, total_bytes: 9, phase_key: 'downloading_sprites_progress', params: { current: String(current), percent: String(20 + current), total: '9' } });
    const pkg = (pct: number) =>
      emit({ status: 'downloading', progress_pct: pct, downloaded_bytes: pct * 1e6, total_bytes: 100e6, phase_key: 'downloading_package_progress', params: { percent: String(pct) } });

    await sprites(1);
    await wait(800);
    const announced = byId('StatusAnnouncer').textContent;
    expect(announced).toContain('1 / 9');
    await sprites(2);
    await wait(800);
    expect(byId('StatusLine').textContent).toContain('2 / 9');
    expect(byId('StatusAnnouncer').textContent).toBe(announced);

    for (const pct of [10, 26, 30, 49, 51, 77]) {
      await pkg(pct);
      // Well past the settle time: on a busy machine the effect that starts it may run late.
      await wait(pct === 26 || pct === 51 || pct === 77 ? 1500 : 50);
    }
    expect(said).toEqual(expect.arrayContaining(['Baixando arquivos... 25%', 'Baixando arquivos... 50%', 'Baixando arquivos... 75%']));
    expect(said.filter((text) => text.endsWith('25%'))).toHaveLength(1);
    // The end of a run: verification, unpacking and the result follow each other within moments.
    said.length = 0;
    await emit({ status: 'verifying', phase_key: 'verifying_sha256' });
    await emit({ status: 'extracting', phase_key: 'extracting_game_files' });
    await act(async () => run.resolve(true));
    await wait(800);
    expect(said).toEqual(['Instalação concluída (v1.0.0)!']);
    observer.disconnect();
    expect(document.documentElement.lang).toBe('pt-BR');
    fireEvent.click(byId('BtnLanguage'));
    expect(byId('LanguageOption-es-ES').textContent).toBe('ES Español');
    fireEvent.click(byId('LanguageOption-es-ES'));
    await settle();
    expect(document.documentElement.lang).toBe('es-ES');
  }, 20000);

  it('shows the stored news with its date in both columns when the content service fails, and tries again on focus', async () => {
    localStorage.clear();
    const docs = (url: string) =>
      url.includes('/api/news')
        ? { docs: [{ id: 'n1', title: 'Notas 0.9.4', slug: 'n', category: 'patch_notes', summary: 'Correções', publishedAt: '2025-06-03T12:00:00Z' }] }
        : { docs: [{ id: 'd1', editionNumber: 7, title: 'Diário sete', summary: 'Resumo', publishedAt: '2025-06-01T12:00:00Z' }] };
    renderLauncher({ fetch_cms_json: ({ url }) => JSON.stringify(docs(String(url))) });
    await settle();
    expect(byId('FeaturedDevlogTitle').textContent).toBe('Diário sete');
    expect(document.getElementById('NewsStaleNotice')).toBeNull();
    cleanup();

    // Next start: the devlogs answer, the patch notes do not; both columns show the stored copy.
    let requests = 0;
    renderLauncher({
      fetch_cms_json: ({ url }) => {
        requests += 1;
        if (String(url).includes('/api/news')) throw new Error('network_error: connection refused');
        return JSON.stringify({ docs: [{ id: 'd9', editionNumber: 9, title: 'Diário nove', summary: 'Novo' }] });
      },
    });
    await settle();
    expect(byId('FeaturedDevlogTitle').textContent).toBe('Diário sete');
    expect(byId('PatchNotesColumn').textContent).toContain('Notas 0.9.4');
    expect(byId('NewsStaleNotice').textContent).toMatch(/^Última atualização: .*2\d{3}.*\. Não foi possível atualizar as notícias\./);
    const before = requests;
    await act(async () => window.dispatchEvent(new Event('focus')));
    await settle();
    expect(requests).toBe(before + 2);
  });

  it('names each news card by its title, with date and excerpt as its description', async () => {
    renderLauncher({
      fetch_cms_json: ({ url }) =>
        JSON.stringify(String(url).includes('/api/news') ? { docs: [{ id: 'n1', title: 'Notas 0.9.4', slug: 'n', category: 'patch_notes', summary: 'Correções', publishedAt: '2025-06-03T12:00:00Z' }] } : { docs: [] }),
    });
    await settle();
    const note = screen.getByRole('button', { name: 'Notas 0.9.4' });
    const description = note.getAttribute('aria-describedby')!.split(' ').map((id) => byId(id).textContent).join(' ');
    expect(description).toMatch(/^Notas de atualização03 de jun\.? de 2025 Correções$/);
  });

  it('the patch notes show a loading state until they arrive, then badges in the player\'s language', async () => {
    const notes = deferred<string>();
    renderLauncher({
      fetch_cms_json: ({ url }) => (String(url).includes('/api/news') ? notes.promise : JSON.stringify({ docs: [] })),
    });
    await settle();
    expect(byId('PatchNotesLoading')).not.toBeNull();
    expect(document.getElementById('EmptyPatchNotesState')).toBeNull();
    await act(async () => notes.resolve(JSON.stringify({ docs: [{ id: 'n1', title: 'Notas 0.9.4', slug: 'n', category: 'patch_notes', summary: 's' }] })));
    await settle();
    expect(byId('PatchNotesColumn').querySelector('.tvx-pill')!.textContent).toBe('Notas de atualização');
    expect(byId('DevlogsColumnEmpty').textContent).not.toContain('Modo offline');
  });

  it('a crash report for missing assets highlights repair, which closes the dialog and repairs', async () => {
    const { transport } = renderLauncher({
      consume_pending_crash_report: () => ({ crash_id: 'c-7', kind: 'missing_assets', client_version: '1.0.0', os: 'macos', arch: 'aarch64' }),
      start_game_update: () => true,
    });
    await settle();
    const repair = byId('BtnCrashVerifyRepair');
    expect(repair.getAttribute('data-recommended')).toBe('true');
    expect(byId('BtnCrashRestart').getAttribute('data-recommended')).toBe('false');
    expect(document.activeElement).toBe(repair);
    fireEvent.click(repair);
    await settle();
    expect(document.getElementById('ClientCrashModal')).toBeNull();
    expect(transport.callsOf('start_game_update').at(-1)).toMatchObject({ forceRepair: true });
  });
});

describe('dialog keyboard handling', () => {
  it('traps Tab, closes on Escape and gives focus back', async () => {
    renderLauncher();
    await settle();
    const opener = byId('BtnSettings');
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog');
    const focusables = dialog.querySelectorAll<HTMLElement>('button:not([disabled]), select, input');
    const last = focusables[focusables.length - 1];
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(focusables[0]);
    fireEvent.keyDown(focusables[0], { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('the quick actions menu opens with the keyboard and Escape returns focus', async () => {
    renderLauncher();
    await settle();
    const button = byId('BtnQuickOptions');
    expect(button.getAttribute('aria-label')).toBe('Mais opções');
    fireEvent.keyDown(button, { key: 'ArrowDown' });
    await settle();
    const menu = byId('QuickActionsPopover');
    expect(document.activeElement?.id).toBe('QuickActionVerifyIntegrity');
    fireEvent.keyDown(menu, { key: 'ArrowUp' });
    expect(document.activeElement?.id).toBe('QuickActionUninstall');
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(document.getElementById('QuickActionsPopover')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('offers Verify & Repair only once something is installed, and names the settings entry as the dialog', async () => {
    renderLauncher({ is_game_ready: () => false, get_installed_game_version: () => null });
    await settle();
    fireEvent.keyDown(byId('BtnQuickOptions'), { key: 'ArrowDown' });
    await settle();
    expect((byId('QuickActionVerifyIntegrity') as HTMLButtonElement).disabled).toBe(true);
    expect(document.activeElement?.id).toBe('QuickActionOpenInstallDir');
    const entry = byId('QuickActionGameSettings').textContent;
    fireEvent.click(byId('QuickActionGameSettings'));
    expect(byId('GameSettingsModal').querySelector('h2')!.textContent).toBe(entry);
  });
});

describe('uninstall', () => {
  it('names the folder and the size, removes on confirmation and says how many files stayed', async () => {
    const answers = [
      { removedFiles: 120, removedBytes: 740_000_000, keptFiles: 2 },
      { removedFiles: 120, removedBytes: 740_000_000, keptFiles: 2 },
    ];
    const ready = [true, false];
    const { transport } = renderLauncher({
      uninstall_game: () => answers.shift(),
      is_game_ready: () => ready.shift() ?? false,
      get_free_space: () => 5_000_000_000,
    });
    await settle();
    fireEvent.keyDown(byId('BtnQuickOptions'), { key: 'ArrowDown' });
    await settle();
    fireEvent.click(byId('QuickActionUninstall'));
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(document.activeElement?.id).toBe('BtnUninstallCancel');
    expect(byId('UninstallSummary').textContent).toBe('Isto remove os arquivos do jogo que o launcher instalou em /home/p/games/live (740\u00a0MB).');
    fireEvent.click(within(dialog).getByText('Desinstalar'));
    await settle();
    expect(transport.callsOf('uninstall_game')).toEqual([
      { installDir: '/home/p/games/live', dryRun: true },
      { installDir: '/home/p/games/live', dryRun: false },
    ]);
    expect(byId('UninstallOutcome').textContent).toBe('O Talvex foi desinstalado. 2 outros arquivos ficaram na pasta.');
    expect(document.activeElement?.id).toBe('BtnUninstallCancel');
    expect(byId('BtnUninstallCancel').textContent).toBe('Fechar');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(byId('BtnPlay').getAttribute('data-action')).toBe('install');
    // Before INSTALL the footer says where the game goes and how much room is there.
    expect(byId('InstallTarget').textContent).toBe('Instala em /home/p/games/live · 5,0\u00a0GB livres');
  });
});

describe('closing during an update', () => {
  it('asks first; Keep running keeps it, Quit pauses the run and closes once it has ended', async () => {
    const run = deferred<boolean>();
    const { transport } = renderLauncher({
      is_game_ready: () => false,
      get_installed_game_version: () => null,
      get_remote_manifest_version: () => '1.0.0',
      start_game_update: () => run.promise,
      cancel_game_update: () => {
        run.reject(new Error('update_cancelled: The update was paused.'));
        return null;
      },
      'platform.window_close': () => null,
    });
    await settle();
    fireEvent.click(byId('BtnPlay'));
    await settle();
    act(() => transport.emit('close_requested', null));
    await settle();
    expect(screen.getByRole('dialog').textContent).toContain('Há uma atualização em andamento. Pausar e sair? Ela continua da próxima vez.');
    expect(document.activeElement?.id).toBe('BtnKeepRunning');
    fireEvent.click(byId('BtnKeepRunning'));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(transport.callsOf('cancel_game_update')).toEqual([]);

    act(() => transport.emit('close_requested', null));
    await settle();
    fireEvent.click(byId('BtnPauseAndQuit'));
    await settle();
    expect(transport.calls.map((c) => c.cmd).filter((cmd) => ['cancel_game_update', 'platform.window_close'].includes(cmd))).toEqual([
      'cancel_game_update',
      'platform.window_close',
    ]);
    expect(byId('StatusLine').textContent).toBe('Pausado em 0,0\u00a0MB de 0,0\u00a0MB');
  });
});

describe('installation folder', () => {
  it('shows the free space, moves the installed game to the chosen folder after asking, and keeps the folder for the channel', async () => {
    const chosen = ['/mnt/other/existing', '/mnt/big/talvex'];
    let finishMove = () => {};
    const { transport, storage } = renderLauncher({
      'platform.choose_folder': () => chosen.shift(),
      get_free_space: ({ path }) => (path === '/home/p/games/live' ? 3_200_000_000 : 900_000_000_000),
      move_game_install: ({ targetDir }) =>
        targetDir === '/mnt/other/existing'
          ? Promise.reject(new Error('target_not_empty: The folder /mnt/other/existing is not empty.'))
          : new Promise((resolve) => (finishMove = () => resolve({ files: 120, bytes: 740_000_000, renamed: false }))),
    });
    await settle();
    fireEvent.click(byId('BtnSettings'));
    await settle();
    expect(byId('InstallFolderFreeSpace').textContent).toBe('3,2\u00a0GB livres nesta unidade');

    fireEvent.click(byId('BtnChangeInstallFolder'));
    await settle();
    expect(byId('MoveInstallQuestion').textContent).toBe('Mover o jogo instalado para /mnt/other/existing?');
    fireEvent.click(byId('BtnMoveInstall'));
    await settle();
    expect(byId('InstallFolderError').textContent).toBe('Não foi possível usar essa pasta: Essa pasta não está vazia. Escolha uma pasta vazia ou nova.');
    expect(storage.getItem('talvex_install_dir_live')).toBeNull();

    fireEvent.click(byId('BtnChangeInstallFolder'));
    await settle();
    fireEvent.click(byId('BtnMoveInstall'));
    await settle();
    expect(byId('MoveInstallQuestion').textContent).toBe('Movendo os arquivos do jogo...');
    act(() => transport.emit('move_progress', { status: 'copying', doneBytes: 318_000_000, totalBytes: 740_000_000 }));
    expect(byId('MoveInstallQuestion').textContent).toBe('Movendo os arquivos do jogo: 42%');
    act(() => transport.emit('move_progress', { status: 'copying', doneBytes: 'lots', totalBytes: 740_000_000 }));
    expect(byId('MoveInstallQuestion').textContent).toBe('Movendo os arquivos do jogo: 42%');
    finishMove();
    await settle();
    expect(transport.callsOf('move_game_install').at(-1)).toEqual({ installDir: '/home/p/games/live', targetDir: '/mnt/big/talvex' });
    expect(storage.getItem('talvex_install_dir_live')).toBe('/mnt/big/talvex');
    expect(transport.callsOf('is_game_ready').at(-1)).toEqual({ installDir: '/mnt/big/talvex' });
    expect(byId('InstallFolderFreeSpace').textContent).toBe('900,0\u00a0GB livres nesta unidade');
  });
});

describe('recovery panel', () => {
  it('replaces the window after a rendering failure and reloads from its button', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let reloads = 0;
    const Broken = () => {
      throw new Error('render exploded');
    };
    render(
      <ErrorBoundary reload={() => reloads++}>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('Erro ao Inicializar Launcher');
    expect(screen.getByRole('alert').textContent).toContain('render exploded');
    fireEvent.click(screen.getByRole('button', { name: 'Recarregar' }));
    expect(reloads).toBe(1);
  });
});
