#!/usr/bin/env node
// The player's smoke journey inside the real launcher window: start-up, sign-in, INSTALL, PLAY.
// talvex-launcher-e2e runs under Xvfb + openbox with a private HOME, against the fixed-port local
// stack; the journey clicks with xdotool and reads the outcome from what the product exposes
// (window title and mapping, the opened sign-in address, files under HOME, the services'
// counters) and from screenshots of the window, which it keeps in BUILD/e2e-launcher-artifacts.
// Run: `ctest -R e2e_launcher_smoke` in the build folder after building talvex-launcher-e2e and
// talvex-fake-client; TALVEX_E2E_KEEP=1 keeps the temporary HOME and stack folder.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, openSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FIXED, Stack } from './stack.mjs';
import { Display, stopChild, until } from './x11.mjs';

const REPO = process.env.TALVEX_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.TALVEX_BUILD_DIR ?? join(REPO, 'build');
const LAUNCHER = join(BUILD, 'talvex-launcher-e2e');
const ARTIFACTS = join(BUILD, 'e2e-launcher-artifacts');
const TITLE = 'Talvex Launcher';

// Where things are in the 1024 × 680 window (window coordinates).
const SIGN_IN_BUTTON = { x: 882, y: 24 }; // header, left of the language and settings buttons
const MAIN_BUTTON = { x: 851, y: 640 };
const MAIN_BUTTON_BOX = { x: 752, y: 618, w: 200, h: 44 };
const ACCOUNT_AREA_BOX = { x: 700, y: 8, w: 240, h: 32 }; // sign-in button, then the account chip
const FEATURED_DEVLOG_BOX = { x: 30, y: 80, w: 600, h: 300 };
const WAIT_PANEL_OVER_DEVLOG_BOX = { x: 590, y: 100, w: 36, h: 240 }; // the sign-in wait covers it
const STATUS_LINE_BOX = { x: 200, y: 608, w: 530, h: 26 };
const HEADER_VERSION_BOX = { x: 210, y: 14, w: 380, h: 20 };

// The theme's gold (main button, avatar) and the featured devlog card's paper colour.
const gold = ([r, g, b]) => r >= 180 && g >= 130 && g <= 215 && b <= 130 && r - b >= 90;
const paper = ([r, g, b]) => r >= 215 && g >= 200 && b >= 160;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function isExecutable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** A private user for the launcher: home, runtime folder, and an xdg-open that records its URL. */
function makeUser(root) {
  const user = {
    home: join(root, 'home'),
    runtime: join(root, 'run'),
    bin: join(root, 'bin'),
    opened: join(root, 'opened.txt'),
  };
  for (const dir of [user.home, user.bin]) mkdirSync(dir, { recursive: true });
  mkdirSync(user.runtime, { mode: 0o700 });
  writeFileSync(join(user.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${user.opened}'\n`, { mode: 0o755 });
  // The folder an earlier build kept: the launcher moves it to the XDG data folder at start.
  user.oldDataDir = join(user.home, 'Library', 'Application Support', 'Talvex');
  mkdirSync(user.oldDataDir, { recursive: true });
  writeFileSync(join(user.oldDataDir, 'kept-from-earlier.txt'), 'earlier build');
  user.dataDir = join(user.home, '.local', 'share', 'talvex');
  user.installDir = join(user.dataDir, 'game');
  user.logFile = join(user.home, '.local', 'state', 'talvex', 'logs', 'launcher.log');
  user.openedUrls = () => (existsSync(user.opened) ? readFileSync(user.opened, 'utf8').split('\n').filter(Boolean) : []);
  return user;
}

/** The launcher's environment: the private user's folders and opener, no session bus. */
function launcherEnv(display, user) {
  const env = display.env({
    HOME: user.home,
    XDG_RUNTIME_DIR: user.runtime,
    XDG_CACHE_HOME: join(user.home, '.cache'),
    XDG_CONFIG_HOME: join(user.home, '.config'),
    XDG_DATA_HOME: join(user.home, '.local', 'share'),
    PATH: `${user.bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    NO_AT_BRIDGE: '1',
  });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

function startLauncher(display, user, logFile) {
  const log = openSync(logFile, 'a');
  const child = spawn(LAUNCHER, [], { env: launcherEnv(display, user), stdio: ['ignore', log, log] });
  closeSync(log);
  return child;
}

class Journey {
  constructor(display, stack, user, launcher) {
    Object.assign(this, { display, stack, user, launcher });
    this.shots = [];
  }

  /** `until`, ended at once (with an error) when the launcher has exited. */
  async waitFor(what, check, timeoutMs, intervalMs) {
    const exited = Symbol('exited');
    const value = await until(what, () => (this.launcher.exitCode !== null || this.launcher.signalCode !== null ? exited : check()), timeoutMs, intervalMs);
    if (value === exited) throw new Error(`the launcher exited (${this.launcher.exitCode ?? this.launcher.signalCode}) while waiting for ${what}`);
    return value;
  }

  shot(name) {
    const image = this.display.screenshot(this.window);
    const file = join(ARTIFACTS, `${String(this.shots.length + 1).padStart(2, '0')}-${name}.png`);
    image.savePng(file);
    this.shots.push(file);
    return image;
  }

  /** The first screenshot for which `test(image)` holds. */
  screenUntil(what, test, timeoutMs = 20000) {
    return this.waitFor(what, () => {
      const image = this.display.screenshot(this.window);
      return test(image) ? image : null;
    }, timeoutMs, 150);
  }

  async startUp() {
    this.window = await this.waitFor('the launcher window', () => this.display.windowOf(this.launcher.pid), 30000);
    await this.waitFor('the window to map', () => this.display.geometry(this.window).mapState === 'IsViewable', 15000);
    const { width, height } = this.display.geometry(this.window);
    check(width === 1024 && height === 680, `window is ${width} × ${height}`);
    check(this.display.title(this.window) === TITLE, `window title ${this.display.title(this.window)}`);
    // The interface has painted: the gold main button, and the news' featured devlog card.
    const first = await this.screenUntil('the interface with its news', (image) =>
      image.share(MAIN_BUTTON_BOX, gold) > 0.8 && image.share(FEATURED_DEVLOG_BOX, paper) > 0.5, 30000);
    check(first.colourCount() > 40, `the window shows only ${first.colourCount()} colours`);
    const cms = await this.stack.control('cms');
    check(cms.counts['GET /api/devlogs'] >= 1 && cms.counts['GET /api/news'] >= 1, `news requests ${JSON.stringify(cms.counts)}`);
    await this.waitFor('the launcher to read the live manifest', () => this.stack.cdnRequests('GET /live/manifest.json', 'Talvex-Launcher/').length >= 1, 10000);
    check(!existsSync(join(this.user.installDir, 'talvex')), 'a game client is installed before INSTALL');
    this.firstStart = this.shot('first-start');
    // Asked for its version while it runs, a second start answers itself instead of handing over.
    const asked = spawnSync(LAUNCHER, ['--version'], { env: launcherEnv(this.display, this.user), encoding: 'utf8', timeout: 10000 });
    const version = JSON.parse(readFileSync(join(BUILD, 'generated', 'interface_settings.json'), 'utf8')).VERSION;
    check(asked.status === 0 && asked.stdout === `Talvex Launcher ${version}\n`, `--version answered ${asked.status}: ${asked.stdout}${asked.stderr}`);
  }

  async signIn() {
    this.display.click(this.window, SIGN_IN_BUTTON.x, SIGN_IN_BUTTON.y);
    const url = new URL(await this.waitFor('the launcher to open the sign-in page', () => this.user.openedUrls()[0], 15000));
    check(`${url.origin}${url.pathname}` === `${FIXED.idp}/auth`, `opened ${url}`);
    check(url.searchParams.get('client_id') === 'talvex-launcher', `client_id ${url.searchParams.get('client_id')}`);
    check(url.searchParams.get('code_challenge_method') === 'S256', 'no PKCE S256 challenge');
    check(url.searchParams.get('resource') === FIXED.api, `resource ${url.searchParams.get('resource')}`);
    check(/^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(url.searchParams.get('redirect_uri')), `redirect ${url.searchParams.get('redirect_uri')}`);
    // The wait for the browser opens over the right edge of the featured devlog and leaves the
    // rest of the window as it was: the main button keeps its gold.
    await this.screenUntil('the browser-wait dialog', (image) =>
      image.share(WAIT_PANEL_OVER_DEVLOG_BOX, paper) < 0.2 && image.share(MAIN_BUTTON_BOX, gold) > 0.8, 10000);
    this.shot('sign-in-waiting');
    this.authorizationCode = this.stack.completeLogin(url.href, 'alice').params.code;
    await this.waitFor('the code exchange', async () => (await this.stack.control('idp')).grants.authorization_code?.success === 1, 15000);
    // The dialog closes and the account chip with its gold avatar takes the sign-in button's place.
    const signedIn = await this.screenUntil('the account chip', (image) =>
      image.share(ACCOUNT_AREA_BOX, gold) > 0.02 && image.share(MAIN_BUTTON_BOX, gold) > 0.8, 20000);
    check(this.firstStart.share(ACCOUNT_AREA_BOX, gold) < 0.005, 'the signed-out header already shows gold');
    check(signedIn.difference(this.firstStart, MAIN_BUTTON_BOX) < 1, 'signing in changed the main button');
    this.shot('signed-in');
  }

  async install() {
    const watch = this.display.watchTitle(this.window);
    try {
      this.display.click(this.window, MAIN_BUTTON.x, MAIN_BUTTON.y);
      await this.waitFor('the game client files', () => isExecutable(join(this.user.installDir, 'talvex')), 60000);
      await this.waitFor('the title to drop its progress', () => watch.titles.length > 1 && watch.titles.at(-1) === TITLE, 30000);
    } finally {
      await watch.stop();
    }
    const percents = watch.titles.map((t) => t.match(/^\[(\d+)%\] Talvex Launcher$/)?.[1]).filter(Boolean).map(Number);
    check(new Set(percents).size >= 2, `the title showed too little progress: ${JSON.stringify(watch.titles)}`);
    check(percents.every((p) => p >= 0 && p <= 100), `percentages out of range: ${percents}`);
    check(readFileSync(join(this.user.installDir, 'talvex.version'), 'utf8').trim() === '1.0.0', 'installed version is not 1.0.0');
    check(this.stack.cdnRequests('/live/releases/1.0.0/talvex-1.0.0-macos-arm64.zip', 'Talvex-Launcher/').length >= 1, 'the package was not downloaded');
    // Ready: the gold main button reads PLAY now (its picture changed), and so does the header.
    this.ready = await this.screenUntil('the ready state', (image) =>
      image.share(MAIN_BUTTON_BOX, gold) > 0.8 && image.difference(this.firstStart, MAIN_BUTTON_BOX) > 5 &&
      image.difference(this.firstStart, HEADER_VERSION_BOX) > 5, 20000);
    this.shot('installed-ready');
  }

  async play() {
    const lastRun = join(this.user.dataDir, 'fake-client-last-run.json');
    writeFileSync(join(this.user.dataDir, 'fake-client-mode'), 'sleep:2500');
    this.display.click(this.window, MAIN_BUTTON.x, MAIN_BUTTON.y);
    // While the game runs the launcher steps aside; it comes back when the client exits.
    await this.waitFor('the window to hide while the game runs', () => this.display.geometry(this.window).mapState === 'IsUnMapped', 20000, 50);
    const run = await this.waitFor('the demo client to start', () => existsSync(lastRun) && JSON.parse(readFileSync(lastRun, 'utf8')), 20000);
    const args = run.args.join(' ');
    check(args.includes(`--api ${FIXED.api}/realms/live`), `client arguments ${args}`);
    check(args.includes('--channel live') && args.includes('--launched-by-launcher'), `client arguments ${args}`);
    check(run.cwd === this.user.installDir, `client working folder ${run.cwd}`);
    const api = await this.stack.control('api');
    check(api.issued.length === 1 && api.issued[0].sub === 'alice', `hand-off codes ${JSON.stringify(api.issued)}`);
    check(JSON.parse(run.stdinPayload).handoff_code === api.issued[0].code, 'the client did not get the issued hand-off code');
    await this.waitFor('the window to come back', () => this.display.geometry(this.window).mapState === 'IsViewable', 20000, 50);
    const back = await this.screenUntil('the ready state after the game', (image) =>
      image.difference(this.ready, MAIN_BUTTON_BOX) < 1 && image.difference(this.ready, STATUS_LINE_BOX) > 5, 20000);
    check(back.share(ACCOUNT_AREA_BOX, gold) > 0.02, 'the account chip is gone after the game');
    const logs = readdirSync(join(this.user.dataDir, 'logs')).filter((f) => /^client-.+\.log$/.test(f));
    check(logs.length === 1, `session logs ${logs}`);
    check(this.launcher.exitCode === null, 'the launcher exited');
    this.shot('ready-after-play');
  }

  /** The launcher's own log holds a record of each step and none of the secrets the stack issued. */
  async log() {
    const text = readFileSync(this.user.logFile, 'utf8');
    check(readFileSync(join(this.user.dataDir, 'kept-from-earlier.txt'), 'utf8') === 'earlier build' &&
      !existsSync(this.user.oldDataDir), 'the earlier data folder was not moved to the XDG data folder');
    for (const record of [
      /Talvex Launcher \S+ starting, pid \d+; GTK [\d.]+, WebKitGTK [\d.]+;/,
      /moved the data folder \S+\/Library\/Application Support\/Talvex to \S+\/\.local\/share\/talvex/,
      /command platform\.updater_check (ok|failed) in \d+ ms/,
      /sign-in: authorization page handed to the browser/,
      /command auth_start_login ok in \d+ ms/,
      /update downloading in phase \S+, \d+ of \d+ bytes/,
      /command start_game_update ok in \d+ ms/,
      /command launch_game ok in \d+ ms/,
      /client exited normally/,
    ]) {
      check(record.test(text), `the launcher log has no record matching ${record}:\n${text.slice(-3000)}`);
    }
    const idp = await this.stack.control('idp');
    const api = await this.stack.control('api');
    check(idp.issuedTokens.length >= 2 && typeof this.authorizationCode === 'string', 'the stack issued no tokens or code');
    // Whole values, and each part of a token on its own (a JSON Web Token's signature, say).
    const secrets = [...idp.issuedTokens, this.authorizationCode, 'demo-password', ...api.issued.map((i) => i.code)];
    const pieces = secrets.flatMap((secret) => [secret, ...secret.split('.').filter((part) => part.length >= 16)]);
    for (const piece of pieces) {
      check(!text.includes(piece), `the launcher log holds a secret the stack issued (${piece.slice(0, 6)}…)`);
    }
  }
}

async function main() {
  check(isExecutable(LAUNCHER), `${LAUNCHER} is missing (build the talvex-launcher-e2e target)`);
  check(isExecutable(join(BUILD, 'talvex-fake-client')), `${BUILD}/talvex-fake-client is missing`);
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(ARTIFACTS, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), 'talvex-e2e-launcher-'));
  const user = makeUser(root);
  const logFile = join(ARTIFACTS, 'launcher.log');
  let display;
  let stack;
  let launcher;
  const cleanUp = async () => {
    await stopChild(launcher);
    stack?.down();
    await display?.stop();
    if (!process.env.TALVEX_E2E_KEEP) rmSync(root, { recursive: true, force: true });
  };
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => cleanUp().finally(() => process.exit(1)));
  const started = Date.now();
  let step = 'setting up';
  try {
    display = await Display.start(root);
    stack = await Stack.up({ repo: REPO, build: BUILD, dir: join(root, 'stack') });
    launcher = startLauncher(display, user, logFile);
    const journey = new Journey(display, stack, user, launcher);
    for (const [name, run] of [
      ['start-up', () => journey.startUp()],
      ['sign-in', () => journey.signIn()],
      ['install', () => journey.install()],
      ['play', () => journey.play()],
      ['log', () => journey.log()],
    ]) {
      step = name;
      const t0 = Date.now();
      await run();
      console.log(`ok ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    }
    console.log(`smoke journey passed in ${((Date.now() - started) / 1000).toFixed(1)} s; screenshots:\n  ${journey.shots.join('\n  ')}`);
  } catch (error) {
    console.error(`FAILED during ${step}: ${error.stack ?? error}`);
    try {
      if (display && launcher) {
        const window = display.windowOf(launcher.pid);
        if (window) display.screenshot(window).savePng(join(ARTIFACTS, `failure-${step}.png`));
      }
    } catch {
      // the failure itself is what matters
    }
    if (existsSync(logFile)) console.error(`launcher output (${logFile}):\n${readFileSync(logFile, 'utf8').slice(-4000)}`);
    process.exitCode = 1;
  } finally {
    await cleanUp();
  }
}

await main();
