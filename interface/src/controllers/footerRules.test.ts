import { describe, expect, it } from 'vitest';
import { getCatalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { channelChangeRefused, resolveMainAction, type BusyInput, type MainActionInput } from './mainAction';
import { errorRecord, idleRecord, INITIAL_PROGRESS, readyRecord, windowTitleFor } from './progress';
import { statusLineText, type SelfUpdateView } from './statusLine';

const en = getCatalog('en-US');
const pt = getCatalog('pt-BR');
const noSelfUpdate: SelfUpdateView = { isUpdating: false, targetVersion: null, installed: false };

describe('main button', () => {
  const base: MainActionInput = { operation: null, isSelfUpdating: false, status: 'idle', isReady: false, isGameInstalled: false, isSignedIn: true, isSigningIn: false };
  it.each<[string, Partial<MainActionInput>, string, boolean]>([
    ['self-update wins over everything', { isSelfUpdating: true, status: 'downloading', isReady: true }, 'disabled', true],
    ['busy while files move', { status: 'extracting', isReady: true }, 'busy', true],
    ['busy while checking even when running was set before', { status: 'checking' }, 'busy', true],
    ['play when ready and signed in', { status: 'ready', isReady: true, isGameInstalled: true }, 'play', false],
    ['login when ready but nobody signed in', { status: 'ready', isReady: true, isSignedIn: false }, 'login', false],
    ['running game', { status: 'running', isReady: true, isSignedIn: false }, 'running', true],
    ['update when installed but not current', { status: 'error', isGameInstalled: true }, 'update', false],
    ['install otherwise', { status: 'idle' }, 'install', false],
    ['update when a release came out while open', { status: 'ready', isReady: true, isGameInstalled: true, updateAvailable: true }, 'update', false],
    ['install stays available while a sign-in waits for the browser', { isSigningIn: true }, 'install', false],
    ['sign-in is not offered twice while one waits', { isSigningIn: true, status: 'ready', isReady: true, isSignedIn: false }, 'login', true],
    ['busy from the PLAY click until the launch has answered', { operation: 'launch', status: 'running', isReady: true }, 'busy', true],
    ['busy while an update run is followed, even after its ready record', { operation: 'update', status: 'ready', isReady: true }, 'busy', true],
  ])('%s', (_name, patch, kind, disabled) => {
    expect(resolveMainAction({ ...base, ...patch })).toEqual({ kind, disabled });
  });
});

describe('channel change', () => {
  const idle: BusyInput = { operation: null, status: 'ready', isSelfUpdating: false, isSigningIn: false };
  it.each<[string, Partial<BusyInput>, boolean]>([
    ['allowed when nothing runs', {}, false],
    ['refused during an update', { operation: 'update' }, true],
    ['refused during a launch', { operation: 'launch' }, true],
    ['refused while the game runs', { status: 'running' }, true],
    ['refused while files are checked', { status: 'checking' }, true],
    ['refused during a sign-in', { isSigningIn: true }, true],
    ['refused while the launcher updates itself', { isSelfUpdating: true }, true],
  ])('%s', (_name, patch, refused) => {
    expect(channelChangeRefused({ ...idle, ...patch })).toBe(refused);
  });
});

describe('status line', () => {
  const record = (patch: Partial<PatchProgress>): PatchProgress => ({ ...INITIAL_PROGRESS, phase_key: undefined, ...patch });

  it('shows the self-update message first', () => {
    const err = errorRecord('io_error', { detail: 'x' });
    expect(statusLineText(err, { isUpdating: true, targetVersion: '0.17.0', installed: false }, en)).toBe('Updating launcher to v0.17.0...');
    expect(statusLineText(err, { isUpdating: true, targetVersion: null, installed: false }, en)).toBe('Updating Talvex launcher...');
    expect(statusLineText(err, { isUpdating: true, targetVersion: '0.17.0', installed: true }, en)).toBe('Update installed. Restarting launcher...');
  });

  it.each<[string, PatchProgress, string]>([
    ['error text filled with file', errorRecord('checksum_mismatch', { detail: 'Checksum mismatch for game.zip', file: 'game.zip' }), 'The file game.zip appears corrupted or incomplete. Please try updating again.'],
    ['error file from current_file', record({ status: 'error', error_code: 'checksum_mismatch', current_file: 'sprites.dat' }), 'The file sprites.dat appears corrupted or incomplete. Please try updating again.'],
    ['platform parameter', errorRecord('platform_not_found', { detail: 'd', platform: 'macos-arm64' }), 'No compatible build was found for macos-arm64 in this update. Try again later.'],
    ['disk space in readable sizes, no folder or byte count', errorRecord('insufficient_disk_space', { detail: 'd', folder: '/games/live', needed_bytes: '3221225472', free_bytes: '740000000' }), 'Not enough disk space: the update needs 3.2\u00a0GB and 740\u00a0MB is free. Free up space and try again.'],
    ['disk space with the room kept free', errorRecord('insufficient_disk_space', { detail: 'd', folder: '/g', needed_bytes: '68000000', free_bytes: '1000000', margin_bytes: '64000000' }), 'Not enough disk space: the update needs 68\u00a0MB, including 64\u00a0MB kept free, and 1.0\u00a0MB is free. Free up space and try again.'],
    ['resume notice from the record\'s bytes in MB of 10^6', record({ status: 'downloading', phase_key: 'resuming_download', downloaded_bytes: 300_000_000, total_bytes: 1_024_000_000, params: { file: 'game.zip', resumedMb: '286.1', totalMb: '976.6' } }), 'Resuming game.zip from 300.0\u00a0MB of 1,024.0\u00a0MB...'],
    ['waiting for the network', record({ status: 'downloading', phase_key: 'waiting_for_network', params: { retryInSeconds: '8' } }), 'Waiting for the connection… retrying in 8 s'],
    ['file check names the file', record({ status: 'checking', phase_key: 'verifying_files_progress', params: { current: '12', total: '20000', file: 'sprites/a.bmp' } }), 'Checking installed files: 12 / 20000 (sprites/a.bmp)'],
    ['unknown code gets the generic sentence, not the message', record({ status: 'error', error_code: 'weird', message: 'Update error: boom' }), 'Something went wrong. Try again; if it keeps happening, copy the details for the team.'],
    ['no detail at all', record({ status: 'error', error_code: 'network_error' }), 'The connection to the server failed. Check your internet connection and try again.'],
    ['phase text with sizes from the bytes', record({ status: 'downloading', phase_key: 'downloading_package_progress', downloaded_bytes: 1_000_000, total_bytes: 2_000_000, params: { downloadedMb: '0.9', totalMb: '1.9', percent: '50' } }), 'Downloading: 1.0\u00a0MB / 2.0\u00a0MB (50%)'],
    ['chunk download sizes from the bytes', record({ status: 'downloading', phase_key: 'downloading_chunks_progress', downloaded_bytes: 3_000_000, total_bytes: 12_000_000, params: { downloadedMb: '2.9', totalMb: '11.4', percent: '25' } }), 'Downloading changes: 3.0\u00a0MB / 12.0\u00a0MB (25%)'],
    ['repair size from the bytes', record({ status: 'downloading', phase_key: 'repairing_files', total_bytes: 5_500_000, params: { files: '2', totalMb: '5.2' } }), 'Repairing: 2 files need 5.5\u00a0MB'],
    ['unknown phase falls to the message', record({ status: 'downloading', phase_key: 'brand_new', message: 'Fetching extras' }), 'Fetching extras'],
    ['file while downloading without text', record({ status: 'downloading', current_file: 'minimap.zip' }), 'Updating: minimap.zip'],
    ['status text', record({ status: 'verifying' }), 'Verifying game files...'],
    ['running status', record({ status: 'running' }), 'Game is running'],
  ])('%s', (_name, progress, expected) => {
    expect(statusLineText(progress, noSelfUpdate, en)).toBe(expected);
  });

  it('uses the catalog of the current locale', () => {
    expect(statusLineText(idleRecord('install_prompt'), noSelfUpdate, pt)).toBe('Clique em INSTALAR para baixar o cliente de jogo.');
    expect(statusLineText(readyRecord('ready_to_launch_version', { version: '1.2.0' }), noSelfUpdate, en)).toBe('Game ready to launch (v1.2.0)!');
    expect(statusLineText(INITIAL_PROGRESS, noSelfUpdate, pt)).toBe('Inicializando launcher...');
    const disk = errorRecord('insufficient_disk_space', { detail: 'd', folder: '/j', needed_bytes: '3500000', free_bytes: '999' });
    expect(statusLineText(disk, noSelfUpdate, getCatalog('es-ES'))).toBe(
      'No hay suficiente espacio en disco: la actualización necesita 3,5\u00a0MB y hay 1\u00a0kB libre. Libera espacio e inténtalo de nuevo.',
    );
    // The plural follows the size as shown: "1,0 MB livre", "2,5 MB livres".
    const one = errorRecord('insufficient_disk_space', { needed_bytes: '68000000', free_bytes: '1000000', margin_bytes: '64000000' });
    expect(statusLineText(one, noSelfUpdate, pt)).toBe(
      'Espaço em disco insuficiente: a atualização precisa de 68\u00a0MB, incluindo 64\u00a0MB mantidos livres, e há 1,0\u00a0MB livre. Libere espaço e tente novamente.',
    );
    const some = errorRecord('insufficient_disk_space', { needed_bytes: '68000000', free_bytes: '2500000' });
    expect(statusLineText(some, noSelfUpdate, pt)).toContain('e há 2,5\u00a0MB livres.');
    const download = record({ status: 'downloading', phase_key: 'downloading_package_progress', downloaded_bytes: 3_500_000, total_bytes: 1_250_000_000, params: { percent: '0' } });
    expect(statusLineText(download, noSelfUpdate, pt)).toBe('Baixando: 3,5\u00a0MB / 1.250,0\u00a0MB (0%)');
  });
});

describe('window title', () => {
  it.each<[Partial<PatchProgress>, string]>([
    [{ status: 'downloading', progress_pct: 41.6 }, '[42%] Talvex Launcher'],
    [{ status: 'verifying', progress_pct: 140 }, '[100%] Talvex Launcher'],
    [{ status: 'extracting', progress_pct: Number.NaN }, '[0%] Talvex Launcher'],
    [{ status: 'checking', progress_pct: 50 }, 'Talvex Launcher'],
    [{ status: 'ready', progress_pct: 100 }, 'Talvex Launcher'],
  ])('%j', (patch, title) => {
    expect(windowTitleFor({ ...INITIAL_PROGRESS, ...patch })).toBe(title);
  });
});
