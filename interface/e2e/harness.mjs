// Processes and files the journeys need: the stack's addresses, an interface built for them,
// the development host with its own HOME, and Chromium.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const interfaceDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const artifactsDir = join(interfaceDir, 'e2e-artifacts');

export class PrerequisiteError extends Error {}

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  return null;
}

const repoDir = resolve(interfaceDir, '..');

/**
 * Everything the journeys need, or a PrerequisiteError naming what is missing. Without
 * TALVEX_STACK_JSON a stack of our own is started with dev/stack and `stopStack` ends it.
 */
export function checkPrerequisites() {
  const devhost = process.env.TALVEX_DEVHOST;
  let stackJson = process.env.TALVEX_STACK_JSON;
  const problems = [];
  if (!devhost) problems.push('TALVEX_DEVHOST is not set (path of the talvex-devhost executable)');
  else if (!existsSync(devhost)) problems.push(`TALVEX_DEVHOST=${devhost} does not exist`);
  if (stackJson && !existsSync(stackJson)) problems.push(`TALVEX_STACK_JSON=${stackJson} does not exist`);
  const chromium = process.env.TALVEX_CHROMIUM ?? findOnPath('chromium');
  if (!chromium) problems.push('chromium is not on PATH (Debian package "chromium")');
  if (problems.length) throw new PrerequisiteError(problems.join('\n'));
  let ownStack = null;
  if (!stackJson) {
    ownStack = startOwnStack(dirname(resolve(devhost)));
    stackJson = join(ownStack, 'stack.json');
  }
  const stack = JSON.parse(readFileSync(stackJson, 'utf8'));
  for (const key of ['cdn', 'idp', 'api', 'apiLive', 'apiTest', 'cms']) {
    if (typeof stack[key] !== 'string') throw new PrerequisiteError(`${stackJson} has no "${key}" address`);
  }
  return { devhost: resolve(devhost), stack, chromium, ownStack };
}

function startOwnStack(devhostDir) {
  const script = join(repoDir, 'dev', 'stack');
  if (!existsSync(script)) throw new PrerequisiteError(`TALVEX_STACK_JSON is not set and ${script} does not exist`);
  const dir = mkdtempSync(join(tmpdir(), 'talvex-e2e-stack-'));
  const buildDir = process.env.TALVEX_BUILD_DIR ?? devhostDir;
  console.log(`e2e: starting the local stack in ${dir}`);
  const result = spawnSync(script, ['up', '--dir', dir, '--chunked', '--build-dir', buildDir, '--owner-pid', String(process.pid)], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new PrerequisiteError(`dev/stack up failed (exit ${result.status}):\n${result.stdout}\n${result.stderr}`);
  }
  return dir;
}

/**
 * Chromium keeps a certificate store of its own. Over HTTPS it is told to accept exactly the
 * stack's server key (by the digest of its public key), the stand-in for the player's browser
 * that trusts the real provider's certificate; plain HTTP needs nothing.
 */
export function trustStackCertificate(stack) {
  if (!stack.serverCertFile) return [];
  const spki = new X509Certificate(readFileSync(stack.serverCertFile)).publicKey.export({ type: 'spki', format: 'der' });
  return [`--ignore-certificate-errors-spki-list=${createHash('sha256').update(spki).digest('base64')}`];
}

export function stopStack(dir) {
  if (!dir) return;
  spawnSync(join(repoDir, 'dev', 'stack'), ['down', '--dir', dir], { stdio: 'ignore' });
  removeTemporary(dir);
}

/** Temporary folders go away unless TALVEX_E2E_KEEP asks to look at them. */
export function removeTemporary(dir) {
  if (dir && !process.env.TALVEX_E2E_KEEP) rmSync(dir, { recursive: true, force: true });
}

/** Builds the interface with the stack's addresses into a fresh folder. */
export function buildInterfaceFor(stack) {
  const work = mkdtempSync(join(tmpdir(), 'talvex-e2e-ui-'));
  const settingsFile = join(work, 'interface_settings.json');
  writeFileSync(
    settingsFile,
    JSON.stringify({
      VERSION: '0.16.5',
      CDN_URL: stack.cdn,
      OIDC_ISSUER_URL: stack.idp,
      ACCOUNT_PORTAL_URL: `${stack.idp}/account`,
      API_URL: stack.api,
      API_LIVE_URL: stack.apiLive,
      API_TEST_URL: stack.apiTest,
      CMS_URL: stack.cms,
      SITE_URL: 'https://talvex.test',
    }),
  );
  const outDir = join(work, 'dist');
  const vite = join(interfaceDir, 'node_modules', 'vite', 'bin', 'vite.js');
  const result = spawnSync(process.execPath, [vite, 'build', '--outDir', outDir, '--logLevel', 'warn'], {
    cwd: interfaceDir,
    env: { ...process.env, TALVEX_INTERFACE_SETTINGS: settingsFile },
    encoding: 'utf8',
  });
  if (result.status !== 0) throw new Error(`interface build failed:\n${result.stdout}\n${result.stderr}`);
  return outDir;
}

/**
 * A running `talvex-devhost serve --http PORT` with its own HOME; its output lines are kept. Its
 * update runs take the free space from a file while the journey writes one (`reportFreeSpace`).
 */
export class Devhost {
  constructor(binary, assets) {
    this.binary = binary;
    this.assets = assets;
    this.home = mkdtempSync(join(tmpdir(), 'talvex-e2e-home-'));
    this.runtime = mkdtempSync(join(tmpdir(), 'talvex-e2e-run-'));
    this.freeSpaceFile = join(this.runtime, 'free-space-bytes');
    this.folderAnswerFile = join(this.runtime, 'folder-answer');
    // Further options of the host, kept over restarts (a short release check interval, say).
    this.extraArgs = [];
    this.lines = [];
    this.waiters = [];
  }

  get userDir() {
    return join(this.home, 'Library', 'Application Support', 'Talvex');
  }

  /** From now on update runs see `bytes` free on every file system; null: the real free space. */
  reportFreeSpace(bytes) {
    if (bytes === null) rmSync(this.freeSpaceFile, { force: true });
    else writeFileSync(this.freeSpaceFile, String(bytes));
  }

  /** From now on the folder chooser answers `path`; null: the player cancels it. */
  answerFolderChooser(path) {
    if (path === null) rmSync(this.folderAnswerFile, { force: true });
    else writeFileSync(this.folderAnswerFile, path);
  }

  /** A command sent as the window's shell would send it (a close request, say). */
  async invoke(cmd, args = {}) {
    const address = new URL(this.url);
    const response = await fetch(`${address.origin}/invoke?token=${address.searchParams.get('token')}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    });
    return response.json();
  }

  /** Starts serving on `port` (0: any free one); answers the address with its session token. */
  async start(port = 0) {
    const runtime = this.runtime;
    // The macOS profile: the journeys check the folders and platform key the contract names.
    const args = ['--platform', 'macos', 'serve', '--http', String(port), '--assets', this.assets,
      '--free-space-file', this.freeSpaceFile, '--folder-answer-file', this.folderAnswerFile, ...this.extraArgs];
    this.child = spawn(this.binary, args, {
      env: {
        ...process.env,
        HOME: this.home,
        XDG_CACHE_HOME: join(this.home, '.cache'),
        XDG_CONFIG_HOME: join(this.home, '.config'),
        XDG_DATA_HOME: join(this.home, '.local', 'share'),
        XDG_RUNTIME_DIR: runtime,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let buffer = '';
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        this.lines.push(line);
        for (const waiter of [...this.waiters]) waiter();
      }
    });
    const exited = new Promise((_, reject) =>
      this.child.once('exit', (code) => reject(new Error(`talvex-devhost exited (${code}) before serving:\n${this.stderr}`))),
    );
    const from = this.lines.length;
    const serving = await Promise.race([this.waitForLine(/^serving (http:\S+)$/, 15000, from), exited]);
    this.url = serving.match(/^serving (http:\S+)$/)[1];
    return this.url;
  }

  /**
   * Ends the host the hard way (SIGKILL: no chance to tidy up, as in a crash) and starts it again
   * with the same HOME on the same port, so the page's origin and local storage stay. Answers the
   * new address.
   */
  async killAndRestart() {
    const port = new URL(this.url).port;
    this.child.removeAllListeners('exit');
    const done = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await done;
    return this.start(Number(port));
  }

  /** The first output line (from `from` on) that matches, waiting up to `timeoutMs`. */
  waitForLine(pattern, timeoutMs = 10000, from = 0) {
    return new Promise((resolvePromise, reject) => {
      const check = () => {
        const line = this.lines.slice(from).find((l) => pattern.test(l));
        if (line === undefined) return false;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        resolvePromise(line);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`no devhost line matching ${pattern} within ${timeoutMs} ms; last lines:\n${this.lines.slice(-15).join('\n')}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      const done = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await done;
      clearTimeout(timer);
    }
    removeTemporary(this.home);
    removeTemporary(this.runtime);
    removeTemporary(dirname(this.assets));
  }
}
