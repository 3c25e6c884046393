// The player's journeys, in order; each one starts where the previous one left the launcher.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync, mkdirSync, existsSync, openSync, readSync, writeSync, closeSync, statSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { join } from 'node:path';
import { chooseInHeader, expectAccessible, scanInEveryLocale } from './axe.mjs';

const LOGIN_PASSWORD = 'e2e-password';

export async function until(what, check, timeoutMs = 15000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

const text = (page, selector) => page.locator(selector).first().innerText();
const attr = (page, selector, name) => page.locator(selector).first().getAttribute(name);

async function expectText(page, selector, expected, timeoutMs) {
  await until(`${selector} to read ${JSON.stringify(expected)}`, async () => {
    const t = (await text(page, selector)).trim();
    return expected instanceof RegExp ? expected.test(t) : t === expected;
  }, timeoutMs).catch(async (error) => {
    throw new Error(`${error.message}; it reads ${JSON.stringify(await text(page, selector).catch(() => '<missing>'))}`);
  });
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function readClientToml(devhost) {
  const file = join(devhost.userDir, 'client.toml');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

function setClientMode(devhost, mode) {
  mkdirSync(devhost.userDir, { recursive: true });
  writeFileSync(join(devhost.userDir, 'fake-client-mode'), mode);
}

/** Records every status text and bar value the footer shows from now on. */
async function recordTelemetry(page) {
  await page.evaluate(() => {
    const seen = (window.__telemetry = []);
    const root = document.getElementById('ProgressTelemetry');
    const take = () => {
      const bar = root.querySelector('[role=progressbar]');
      seen.push({ status: document.getElementById('StatusLine').textContent, value: bar.getAttribute('aria-valuenow'), action: document.getElementById('BtnPlay').dataset.action });
    };
    new MutationObserver(take).observe(root.parentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

async function signIn(page, devhost, account, { onCallbackPage } = {}) {
  const from = devhost.lines.length;
  await page.click('#BtnTopNavSignIn');
  await page.waitForSelector('#OidcWaitingModal');
  const line = await devhost.waitForLine(/^open (https?:\/\/127\.0\.0\.1:\d+\/auth\?\S+)$/, 15000, from);
  const authorizationUrl = line.slice('open '.length);
  await until('the reopen button to be enabled', async () => (await attr(page, '#BtnOidcReopenBrowser', 'disabled')) === null);
  const browserTab = await page.context().newPage();
  try {
    await browserTab.goto(authorizationUrl);
    // A browser that signed in before still holds the provider's session: consent only.
    await browserTab.waitForSelector('#login, #consent-form');
    if ((await browserTab.locator('#login').count()) > 0) {
      await browserTab.fill('#login', account);
      await browserTab.fill('#password', LOGIN_PASSWORD);
      await Promise.all([browserTab.waitForNavigation(), browserTab.click('#submit')]);
      await browserTab.waitForSelector('#consent-form');
    }
    await Promise.all([browserTab.waitForNavigation({ url: /127\.0\.0\.1:\d+\/callback/ }), browserTab.click('#consent-form #submit')]);
    if (onCallbackPage) await onCallbackPage(browserTab);
  } finally {
    await browserTab.close();
  }
  await expectText(page, '#BtnAccountChip', new RegExp(`@${account}`), 20000);
}

/** The host ended the hard way and started again, the page opened on it anew (a next start). */
async function restartHost(page, devhost) {
  await page.goto('about:blank');
  const url = await devhost.killAndRestart();
  await page.goto(url);
}

/** Signed in again (a restarted host holds no session), back on the live channel, ready to play. */
async function signInOnLive(page, devhost) {
  await signIn(page, devhost, 'alice');
  await page.click('#SegmentLive');
  await expectText(page, '#BtnPlay', 'JOGAR', 30000);
}

export function journeys({ stack }) {
  return [
    {
      name: 'first start shows the install prompt and the news',
      async run({ page, shot }) {
        await expectText(page, '#BtnPlay', 'INSTALAR');
        await expectText(page, '#StatusLine', 'Clique em INSTALAR para baixar o cliente de jogo.');
        await page.waitForSelector('#DevlogsColumn #FeaturedDevlogTitle');
        const title = (await text(page, '#FeaturedDevlogTitle')).trim();
        assert(title.length > 0, 'the featured devlog has no title');
        const notes = await page.locator('#PatchNotesColumn li').count();
        assert(notes > 0, 'no patch notes are listed');
        await expectText(page, '#HeaderClientVersion', /^Não instalado · Versão disponível: v1\.0\.0$/);
        assert((await page.evaluate(() => document.documentElement.scrollHeight)) <= 680, 'the window scrolls');
        assert((await text(page, '#ProgressTelemetry')).indexOf('✓') < 0, 'a first start claims verified files');
        await shot('first-start');
        await scanInEveryLocale(page, 'signed out');
      },
    },
    {
      name: 'sign-in opens the identity provider and the account chip appears',
      async run({ page, devhost, shot }) {
        await signIn(page, devhost, 'alice');
        await page.click('#BtnAccountChip');
        await page.waitForSelector('#AccountChipPopover');
        const menu = await text(page, '#AccountChipPopover');
        assert(menu.includes('Alice Andrade') && menu.includes('alice@talvex.test'), `account menu reads ${menu}`);
        await shot('signed-in-account-menu');
        await page.keyboard.press('Escape');
      },
    },
    {
      name: 'INSTALL shows live progress and ends ready',
      async run({ page, devhost, shot }) {
        await recordTelemetry(page);
        const from = devhost.lines.length;
        await page.click('#BtnPlay');
        await until('the install to finish', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 120000, 50);
        const seen = await page.evaluate(() => window.__telemetry);
        assert(seen.some((s) => s.action === 'busy'), 'the main button never showed the busy state');
        const values = new Set(seen.map((s) => s.value).filter((v) => v !== null));
        assert(values.size >= 3, `the bar showed too few values: ${[...values]}`);
        assert(devhost.lines.slice(from).some((l) => l.startsWith('event patch_progress') && l.includes('"downloading"')), 'no download progress event');
        await expectText(page, '#StatusLine', /^Instalação concluída \(v1\.0\.0\)!$/);
        await expectText(page, '#BtnPlay', 'JOGAR');
        await expectText(page, '#HeaderClientVersion', 'Cliente v1.0.0');
        await shot('installed-ready');
        await scanInEveryLocale(page, 'signed in, ready');
      },
    },
    {
      name: 'PLAY starts the demo client, shows the running state, and its exit brings ready back',
      async run({ page, devhost, shot }) {
        setClientMode(devhost, 'sleep:2500');
        const from = devhost.lines.length;
        await page.click('#BtnPlay');
        await until('the running state', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'running', 20000, 50);
        await expectText(page, '#BtnPlay', 'EM JOGO');
        assert((await attr(page, '#BtnPlay', 'aria-disabled')) === 'true', 'the running button is not disabled');
        await shot('game-running');
        await devhost.waitForLine(/^window hide$/, 10000, from);
        await devhost.waitForLine(/^event client_exited/, 20000, from);
        await until('ready again', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 10000);
        await expectText(page, '#StatusLine', 'Jogo pronto para iniciar!');
        const run = JSON.parse(readFileSync(join(devhost.userDir, 'fake-client-last-run.json'), 'utf8'));
        assert(run.args.includes('--api') && run.args.includes(stack.apiLive), `client arguments ${run.args}`);
      },
    },
    {
      name: 'a double-click on PLAY starts the client once',
      async run({ page, devhost, shot }) {
        setClientMode(devhost, 'sleep:1500');
        const launches = [];
        const onRequest = (request) => {
          if (request.url().includes('/invoke') && (request.postData() ?? '').includes('"launch_game"')) launches.push(request.postData());
        };
        page.on('request', onRequest);
        try {
          const from = devhost.lines.length;
          await page.dblclick('#BtnPlay');
          await until('the running state', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'running', 20000, 50);
          await shot('double-click-running');
          await devhost.waitForLine(/^event client_exited/, 20000, from);
          await until('ready again', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 10000);
          await expectText(page, '#StatusLine', 'Jogo pronto para iniciar!');
          assert(launches.length === 1, `${launches.length} launch_game calls for one double-click`);
          const exits = devhost.lines.slice(from).filter((l) => l.startsWith('event client_exited')).length;
          assert(exits === 1, `${exits} client sessions for one double-click`);
        } finally {
          page.off('request', onRequest);
        }
      },
    },
    {
      name: 'a crashing client opens the crash dialog and Verify & Repair runs a repair',
      async run({ page, devhost, shot }) {
        // The dialog in the other two locales first, each from a crash of its own.
        for (const tag of ['en-US', 'es-ES']) {
          await chooseInHeader(page, tag);
          setClientMode(devhost, 'crash-report:missing_assets,exit:3');
          await page.click('#BtnPlay');
          await page.waitForSelector('#ClientCrashModal', { timeout: 30000 });
          await page.click('#BtnCrashToggleDetails');
          await expectAccessible(page, `crash dialog (${tag})`);
          await page.keyboard.press('Escape');
          await page.waitForSelector('#ClientCrashModal', { state: 'detached' });
          await until('ready again', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 10000);
        }
        await chooseInHeader(page, 'pt-BR');
        setClientMode(devhost, 'crash-report:missing_assets,exit:3');
        const from = devhost.lines.length;
        await page.click('#BtnPlay');
        await page.waitForSelector('#ClientCrashModal', { timeout: 30000 });
        assert((await attr(page, '#BtnCrashVerifyRepair', 'data-recommended')) === 'true', 'Verify & Repair is not the highlighted action');
        assert((await attr(page, '#BtnCrashRestart', 'data-recommended')) === 'false', 'Restart is highlighted too');
        await expectText(page, '#ClientCrashModal h2', 'Arquivos do jogo ausentes ou corrompidos');
        await page.click('#BtnCrashToggleDetails');
        await page.waitForSelector('#CrashTechnicalDetails');
        await shot('crash-dialog');
        await expectAccessible(page, 'crash dialog (pt-BR)');
        setClientMode(devhost, 'sleep:100');
        const repairFrom = devhost.lines.length;
        await page.click('#BtnCrashVerifyRepair');
        await page.waitForSelector('#ClientCrashModal', { state: 'detached' });
        await devhost.waitForLine(/^event patch_progress .*"preparing_repair"/, 20000, repairFrom);
        await until('the repair to finish', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 120000);
        await expectText(page, '#StatusLine', /^(Atualização concluída com sucesso|Jogo atualizado)/);
        assert(devhost.lines.slice(from).some((l) => l.startsWith('event client_crashed')), 'no client_crashed event');
      },
    },
    {
      name: 'the settings dialog saves video switches into client.toml and cancel does not',
      async run({ page, devhost, shot }) {
        await page.click('#BtnSettings');
        await page.waitForSelector('#GameSettingsModal');
        assert((await attr(page, '#SwitchFullscreen', 'aria-checked')) === 'false', 'full screen starts on');
        await scanInEveryLocale(page, 'settings open', (tag) => page.selectOption('#settingsLocaleSelect', tag));
        await page.click('#SwitchFullscreen');
        await shot('settings-dialog');
        await page.click('#BtnModalSave');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        await until('client.toml to say full screen', () => /fullscreen\s*=\s*true/.test(readClientToml(devhost)));
        const saved = readClientToml(devhost);
        await page.click('#BtnSettings');
        await page.click('#SwitchVsync');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        await new Promise((r) => setTimeout(r, 300));
        assert(readClientToml(devhost) === saved, 'cancel changed client.toml');
        assert(/vsync\s*=\s*false/.test(saved), `client.toml vsync: ${saved}`);
        assert((await page.evaluate(() => localStorage.getItem('talvex_vsync'))) !== 'true', 'cancel stored V-Sync');
        // The download speed limit is kept with the preferences, shown again, and cleared by emptying it.
        const storedLimit = () => page.evaluate(() => localStorage.getItem('talvex_bandwidth_limit_mbps'));
        await page.click('#BtnSettings');
        // Written in the Portuguese decimal form; a point would be read as grouping and is refused.
        await page.fill('#settingsBandwidthInput', '2,5');
        await page.click('#BtnModalSave');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        assert((await storedLimit()) === '2.5', `the limit kept: ${await storedLimit()}`);
        await page.click('#BtnSettings');
        assert((await page.inputValue('#settingsBandwidthInput')) === '2,5', 'the kept limit is not shown');
        await shot('settings-bandwidth-limit');
        await page.fill('#settingsBandwidthInput', '');
        await page.click('#BtnModalSave');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        assert((await storedLimit()) === null, 'an emptied limit stays stored');
      },
    },
    {
      name: "switching locale changes every visible text and the client file's language",
      async run({ page, devhost, shot }) {
        const ids = ['#BtnPlay', '#StatusLine', '#EnvironmentLabel', '#SegmentLive', '#PatchNotesHeader', '#HeaderClientVersion'];
        const before = await Promise.all(ids.map((id) => text(page, id)));
        const newsBefore = await text(page, '#FeaturedDevlogTitle');
        await page.hover('#BtnLanguage');
        await page.click('#BtnLanguage');
        await page.waitForSelector('#LanguageMenu');
        await new Promise((r) => setTimeout(r, 400));
        assert((await page.locator('[role=tooltip]').count()) === 0, 'a tooltip is shown over the open language menu');
        const names = await page.locator('#LanguageMenu [role=menuitemradio]').allInnerTexts();
        assert(names.join('|') === 'PT Português|EN English|ES Español', `language menu reads ${names.join('|')}`);
        await shot('language-menu');
        await page.click('#LanguageOption-en-US');
        await expectText(page, '#BtnPlay', 'PLAY');
        const after = await Promise.all(ids.map((id) => text(page, id)));
        ids.forEach((id, i) => assert(before[i] !== after[i], `${id} still reads ${after[i]}`));
        await until('the news in English', async () => (await text(page, '#FeaturedDevlogTitle')) !== newsBefore);
        await until('client.toml language en_us', () => /language\s*=\s*"en_us"/.test(readClientToml(devhost)));
        await shot('english');
      },
    },
    {
      name: 'every control is reachable by keyboard in order, and dialogs return focus',
      async run({ page, shot }) {
        // One full round of Tab presses; the round is read from the first control of the window on.
        const presses = [];
        for (let i = 0; i < 45; i++) {
          await page.keyboard.press('Tab');
          presses.push(
            await page.evaluate(() => {
              const el = document.activeElement;
              return el && el !== document.body ? el.id || `${el.tagName.toLowerCase()}.${el.className.split(' ')[0]}` : 'body';
            }),
          );
        }
        const start = presses.indexOf('body') + 1;
        const order = presses.slice(start, presses.indexOf('body', start));
        const position = (id) => order.indexOf(id);
        const expected = ['LinkDiscord', 'LinkWiki', 'BtnAccountChip', 'BtnLanguage', 'BtnSettings', 'BtnReadFullArticle', 'SegmentLive', 'BtnPlay', 'BtnQuickOptions'];
        for (const id of expected) assert(position(id) >= 0, `${id} is not reachable by Tab (order: ${order.join(', ')})`);
        for (let i = 1; i < expected.length; i++) {
          assert(position(expected[i - 1]) < position(expected[i]), `${expected[i - 1]} comes after ${expected[i]} (order: ${order.join(', ')})`);
        }
        await page.focus('#BtnSettings');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#GameSettingsModal');
        const focusedInside = await page.evaluate(() => document.getElementById('GameSettingsModal').contains(document.activeElement));
        assert(focusedInside, 'the dialog did not take the focus');
        await shot('keyboard-settings');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        assert((await page.evaluate(() => document.activeElement?.id)) === 'BtnSettings', 'focus did not return to the settings button');
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        assert(outline !== 'none', 'the focused button shows no outline');
      },
    },
    {
      name: 'switching channel refreshes the installation state',
      async run({ page, shot }) {
        await page.click('#SegmentTest');
        await expectText(page, '#BtnPlay', 'INSTALL');
        await expectText(page, '#StatusLine', 'Click INSTALL to download the game client.');
        await expectText(page, '#HeaderClientVersion', 'Not installed · Available version: v1.1.0');
        await page.click('#BtnSettings');
        await expectText(page, '#ChannelHint', 'Current channel: Test (preview)');
        await shot('test-channel-settings');
        await page.click('#BtnModalCancel');
        await page.click('#SegmentLive');
        await expectText(page, '#BtnPlay', 'PLAY', 30000);
      },
    },
    {
      name: 'a slow install of a corrupted package: busy meanwhile, then the whole checksum error in Portuguese',
      async run({ page, shot }) {
        const pkg = publishCorruptedTestRelease(stack);
        try {
          await chooseInHeader(page, 'pt-BR');
          await page.click('#SegmentTest');
          await expectText(page, '#BtnPlay', 'INSTALAR', 30000);
          await page.click('#BtnPlay');
          await until('the download', async () => /Baixando/.test(await text(page, '#StatusLine')), 20000, 50);
          const stillBusy = async () => assert((await attr(page, '#BtnPlay', 'data-action')) === 'busy', 'the install ended before the scans did');
          await scanInEveryLocale(page, 'installing', async (tag) => {
            await stillBusy();
            await chooseInHeader(page, tag);
          });
          await stillBusy();
          assert((await attr(page, '#SegmentLive', 'aria-disabled')) === 'true', 'the channel switch is enabled during the install');
          const moving = () =>
            page.evaluate(() => [...document.querySelectorAll('#BtnPlay svg, .tvx-bar__fill, .tvx-skeleton, .is-pulsing')].filter((el) => getComputedStyle(el).animationName !== 'none').length);
          assert((await moving()) > 0, 'the busy button shows no spinner');
          await page.emulateMedia({ reducedMotion: 'reduce' });
          const still = await moving();
          await page.emulateMedia({ reducedMotion: 'no-preference' });
          assert(still === 0, `${still} elements still move when the player asks for reduced motion`);
          await shot('installing');
          await until('the checksum error', async () => (await attr(page, '#ProgressTelemetry', 'class')).includes('is-danger'), 90000, 100);
          const status = page.locator('#StatusLine');
          const expected = `O arquivo ${pkg} parece corrompido ou incompleto. Tente atualizar novamente.`;
          await expectText(page, '#StatusLine', expected);
          const cut = await status.evaluate((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
          assert(!cut, 'the error text is cut');
          assert((await text(page, '#ProgressTelemetry')).indexOf('0%') < 0, 'a percentage is shown beside the error');
          await shot('checksum-error-pt-BR');
          await scanInEveryLocale(page, 'error');
          assert((await attr(page, '#SegmentLive', 'aria-disabled')) === 'false', 'the channel switch stays disabled after the error');
          await page.click('#SegmentLive');
          await expectText(page, '#BtnPlay', 'JOGAR', 30000);
        } finally {
          restoreTestRelease(stack);
        }
      },
    },
    {
      name: 'an install on a nearly full disk stops before writing, with the disk-space sentence in English',
      async run({ page, devhost, shot }) {
        const free = 1_000_000;
        const release = testRelease(stack);
        const installDir = testInstallDir(devhost);
        devhost.reportFreeSpace(free);
        try {
          await chooseInHeader(page, 'en-US');
          await page.click('#SegmentTest');
          await expectText(page, '#BtnPlay', 'INSTALL', 30000);
          const from = devhost.lines.length;
          const gridBefore = await page.locator('#DashboardMainGrid').boundingBox();
          await page.click('#BtnPlay');
          await until('the disk-space error', async () => (await attr(page, '#ProgressTelemetry', 'class')).includes('is-danger'), 30000, 100);
          // The two-line sentence fits the footer: the news above it does not move.
          const gridAfter = await page.locator('#DashboardMainGrid').boundingBox();
          assert(JSON.stringify(gridAfter) === JSON.stringify(gridBefore), `the news moved: ${JSON.stringify(gridBefore)} → ${JSON.stringify(gridAfter)}`);
          // The package and the margin kept free beyond it, in the interface's units.
          const needed = release.size_bytes + 64_000_000;
          const error = JSON.parse((await devhost.waitForLine(/^event patch_progress .*"insufficient_disk_space"/, 5000, from)).slice('event patch_progress '.length));
          assert(error.params.needed_bytes === String(needed) && error.params.free_bytes === String(free), `error params ${JSON.stringify(error.params)}`);
          await expectText(page, '#StatusLine', `Not enough disk space: the update needs ${Math.round(needed / 1e6)}\u00a0MB, including 64\u00a0MB kept free, and 1.0\u00a0MB is free. Free up space and try again.`);
          // The folder and the byte counts are in the details, not in the sentence.
          await page.click('#BtnStatusDetails');
          await expectText(page, '#StatusDetails pre', `insufficient_disk_space: Insufficient disk space in ${installDir}: ${needed} bytes needed, ${free} bytes free`);
          await page.keyboard.press('Escape');
          assert((await page.evaluate(() => document.activeElement?.id)) === 'BtnStatusDetails', 'Escape did not return to the details button');
          const cut = await page.locator('#StatusLine').evaluate((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
          assert(!cut, 'the disk-space sentence is cut');
          const written = existsSync(installDir) ? readdirSync(installDir) : [];
          assert(written.length === 0, `the refused install wrote ${written.join(', ')}`);
          await shot('disk-space-error-en-US');
          await expectAccessible(page, 'disk-space error (en-US)');
        } finally {
          devhost.reportFreeSpace(null);
        }
        await page.click('#SegmentLive');
        await expectText(page, '#BtnPlay', 'PLAY', 30000);
      },
    },
    {
      name: 'an install cut off by a crash continues after the restart, and says from how much, in Portuguese',
      async run({ page, devhost, shot }) {
        // A test release of several megabytes behind the CDN's slow path: seconds to catch it half done.
        releaseBuilder(stack, stack.cdnSlow, ['--package-size', String(4 * 1024 * 1024)]);
        const release = testRelease(stack);
        const partial = join(testInstallDir(devhost), `${release.file_name}.tmp.download`);
        const partialBytes = () => (existsSync(partial) ? statSync(partial).size : 0);
        try {
          await chooseInHeader(page, 'pt-BR');
          await page.click('#SegmentTest');
          await expectText(page, '#BtnPlay', 'INSTALAR', 30000);
          await page.click('#BtnPlay');
          await until('part of the package on disk', () => partialBytes() >= 2 * 1024 * 1024, 30000, 50);
          await page.goto('about:blank');
          const url = await devhost.killAndRestart();
          const kept = partialBytes();
          assert(kept > 0 && kept < release.size_bytes, `the killed run left ${kept} of ${release.size_bytes} bytes`);
          await page.goto(url);
          await page.waitForSelector('#SegmentTest');
          // The channel chosen before the crash is kept with the preferences.
          await until('the test channel chosen again', async () => (await attr(page, '#SegmentTest', 'aria-pressed')) === 'true', 15000);
          await expectText(page, '#BtnPlay', 'INSTALAR', 30000);
          await recordTelemetry(page);
          const from = devhost.lines.length;
          await page.click('#BtnPlay');
          const mb = (bytes) => `${(bytes / 1e6).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 })}\u00a0MB`;
          const notice = `Retomando ${release.file_name} a partir de ${mb(kept)} de ${mb(release.size_bytes)}...`;
          await until('the resume notice', async () => (await page.evaluate(() => window.__telemetry)).some((s) => s.status === notice), 20000, 50).catch(async (error) => {
            const seen = [...new Set((await page.evaluate(() => window.__telemetry)).map((s) => s.status))];
            throw new Error(`${error.message}; the status line read ${JSON.stringify(seen.slice(0, 8))}`);
          });
          await shot('resuming-pt-BR');
          await expectText(page, '#StatusLine', /^Instalação concluída \(v\d+\.\d+\.\d+\)!$/, 60000);
          const resumed = devhost.lines.slice(from).filter((l) => l.includes('"phase_key":"resuming_download"'));
          assert(resumed.length === 1 && resumed[0].includes(`"downloaded_bytes":${kept},`), `resume records ${resumed}`);
          // Only the rest crossed the network the second time.
          const packagePath = new URL(release.url).pathname;
          const ranged = cdnRequests(stack, `"GET ${packagePath} `, ` 206 ${release.size_bytes - kept} `, `"bytes=${kept}-"`);
          assert(ranged.length === 1, `CDN requests for the rest: ${cdnRequests(stack, packagePath).join('\n')}`);
        } finally {
          restoreTestRelease(stack);
        }
        // The restarted host holds no session: signing in again leaves the launcher as it was.
        await signInOnLive(page, devhost);
      },
    },
    {
      name: 'PAUSE stops a slow update where it is and RESUME asks only for the rest; a close meanwhile asks first, Quit pauses, the next start continues',
      async run({ page, devhost, shot }) {
        // Another package size than before: the installed test channel is out of date again.
        releaseBuilder(stack, stack.cdnSlow, ['--package-size', String(5 * 1024 * 1024)]);
        const release = testRelease(stack);
        const partial = join(testInstallDir(devhost), `${release.file_name}.tmp.download`);
        const partialBytes = () => (existsSync(partial) ? statSync(partial).size : 0);
        const packagePath = new URL(release.url).pathname;
        try {
          await recordTelemetry(page);
          await page.click('#SegmentTest');
          await until('part of the package on disk', () => partialBytes() >= 1024 * 1024, 30000, 50);
          await expectText(page, '#BtnPauseResume', 'PAUSAR');
          await expectAccessible(page, 'an update with its PAUSE button');
          await page.focus('#BtnPauseResume');
          await page.keyboard.press('Enter');
          await expectText(page, '#StatusLine', /^Pausado em \d+,\d\u00a0MB de \d+,\d\u00a0MB$/, 5000);
          await expectText(page, '#BtnPauseResume', 'RETOMAR');
          const paused = partialBytes();
          assert(paused > 0 && paused < release.size_bytes, `the pause kept ${paused} of ${release.size_bytes} bytes`);
          assert(existsSync(`${partial}.resume`), 'no resume record beside the paused download');
          await shot('paused-pt-BR');
          // Focus stayed on the button: RESUME from the keyboard, continuing from the kept bytes (the
          // CDN logs that request only once it has ended).
          assert((await page.evaluate(() => document.activeElement?.id)) === 'BtnPauseResume', 'focus left the pause button');
          const resumedFrom = devhost.lines.length;
          await page.keyboard.press('Enter');
          await until('the resumed download', async () => (await page.evaluate(() => window.__telemetry)).some((t) => t.status.startsWith('Retomando ')), 20000, 50);
          const resumed = devhost.lines.slice(resumedFrom).filter((l) => l.includes('"phase_key":"resuming_download"'));
          assert(resumed.length === 1 && resumed[0].includes(`"downloaded_bytes":${paused},`), `resume records ${resumed}`);

          // The window's close button while the run goes on.
          const from = devhost.lines.length;
          await devhost.invoke('platform.window_close');
          await page.waitForSelector('#CloseDuringUpdateDialog');
          await expectText(page, '#CloseDuringUpdateDialog h2', 'Há uma atualização em andamento. Pausar e sair? Ela continua da próxima vez.');
          await expectAccessible(page, 'the close-during-update dialog');
          assert((await page.evaluate(() => document.activeElement?.id)) === 'BtnKeepRunning', 'Keep running is not focused first');
          await shot('close-during-update');
          await page.keyboard.press('Tab');
          await page.keyboard.press('Enter');
          await devhost.waitForLine(/^window close$/, 10000, from);
          const kept = partialBytes();
          assert(cdnRequests(stack, `"GET ${packagePath} `, ` 206 `, `"bytes=${paused}-"`).length === 1, 'RESUME did not ask for the rest');
          assert(kept > paused && kept < release.size_bytes && existsSync(`${partial}.resume`), `quit kept ${kept} bytes`);

          // The next start continues from there.
          await restartHost(page, devhost);
          await expectText(page, '#StatusLine', /^Atualização concluída com sucesso \(v\d+\.\d+\.\d+\)!$/, 60000);
          assert(cdnRequests(stack, `"GET ${packagePath} `, ` 206 ${release.size_bytes - kept} `, `"bytes=${kept}-"`).length === 1,
            `requests after the restart: ${cdnRequests(stack, packagePath).join('\n')}`);
        } finally {
          restoreTestRelease(stack);
        }
        await signInOnLive(page, devhost);
      },
    },
    {
      name: 'Uninstall asks with the folder and the size, removes the game and keeps a file of the player',
      async run({ page, devhost, shot }) {
        const dir = join(devhost.userDir, 'game');
        writeFileSync(join(dir, 'my-notes.txt'), 'mine');
        await page.click('#BtnQuickOptions');
        await page.click('#QuickActionUninstall');
        await page.waitForSelector('#UninstallDialog');
        await expectText(page, '#UninstallSummary', new RegExp(`^Isto remove os arquivos do jogo que o launcher instalou em ${dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(\\d+(,\\d)?\\u00a0[kMG]B\\)\\.$`));
        await expectAccessible(page, 'the uninstall dialog');
        await shot('uninstall-confirm');
        await page.click('#BtnUninstallConfirm');
        await expectText(page, '#UninstallOutcome', 'O Talvex foi desinstalado. 1 outro arquivo ficou na pasta.', 20000);
        assert(readFileSync(join(dir, 'my-notes.txt'), 'utf8') === 'mine', 'the player\'s file is gone');
        assert(!existsSync(join(dir, 'talvex')) && !existsSync(join(dir, '.current_version')), 'game files are left');
        await page.keyboard.press('Escape');
        await expectText(page, '#BtnPlay', 'INSTALAR', 15000);
      },
    },
    {
      name: 'Change… picks another folder with its free space, and INSTALL installs there',
      async run({ page, devhost, shot }) {
        const dir = join(devhost.home, 'Games', 'Talvex');
        devhost.answerFolderChooser(dir);
        try {
          await page.click('#BtnSettings');
          await page.waitForSelector('#InstallFolderFreeSpace');
          await page.click('#BtnChangeInstallFolder');
          await until('the chosen folder shown', async () => (await page.inputValue('#launcherDirInput')) === dir, 10000);
          await expectText(page, '#InstallFolderFreeSpace', /^\d+(,\d)?\u00a0[kMG]B livres nesta unidade$/);
          await expectAccessible(page, 'the settings with the folder controls');
          await shot('install-folder-changed');
          await page.click('#BtnModalCancel');
          await page.click('#BtnPlay');
          await expectText(page, '#BtnPlay', 'JOGAR', 120000);
          assert(existsSync(join(dir, 'talvex')) && existsSync(join(dir, '.current_version')), `nothing installed in ${dir}`);
        } finally {
          devhost.answerFolderChooser(null);
        }
      },
    },
    {
      name: 'a release published while the launcher is open turns PLAY into UPDATE with its size',
      async run({ page, devhost, shot }) {
        devhost.extraArgs = ['--release-check-ms', '1500'];
        await restartHost(page, devhost);
        await page.click('#SegmentTest');
        await expectText(page, '#StatusLine', /^(Atualização concluída com sucesso|Jogo pronto para iniciar) \(v\d+\.\d+\.\d+\)!$/, 60000);
        try {
          releaseBuilder(stack, stack.cdn, ['--version', '1.2.4']);
          await until('the UPDATE button', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'update', 15000);
          await expectText(page, '#BtnPlay', /^ATUALIZAR · \d+(,\d)?\u00a0[kMG]B$/);
          await shot('release-notice-update');
          await page.click('#BtnPlay');
          await expectText(page, '#StatusLine', 'Atualização concluída com sucesso (v1.2.4)!', 60000);
        } finally {
          restoreTestRelease(stack);
          devhost.extraArgs = [];
        }
        // The restarted host holds no session: signing in again leaves the launcher as it was.
        await signInOnLive(page, devhost);
      },
    },
    {
      name: 'keyboard only: the main button first, the channel on Enter only, crash dialog and settings give focus back',
      async run({ page, devhost, shot }) {
        const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
        const expectFocus = async (id, step) => assert((await focused()) === id, `${step}: focus is on ${await focused()}, not ${id}`);
        const tabTo = async (id) => {
          for (let i = 0; i < 30 && (await focused()) !== id; i++) await page.keyboard.press('Tab');
          await expectFocus(id, `Tab to ${id}`);
        };
        // A fresh page: the Tab order starts at its top.
        await page.reload();
        await expectText(page, '#BtnPlay', 'JOGAR', 30000);
        await page.keyboard.press('Tab');
        await expectFocus('SkipToMainButton', 'the first Tab stop');
        await page.keyboard.press('Enter');
        await expectFocus('BtnPlay', 'the skip link');

        // Arrows only move the focus between the channels; Enter switches.
        await page.keyboard.press('Shift+Tab');
        await expectFocus('SegmentLive', 'Shift+Tab from the main button');
        await page.keyboard.press('ArrowRight');
        await expectFocus('SegmentTest', 'ArrowRight');
        await new Promise((r) => setTimeout(r, 400));
        assert((await attr(page, '#SegmentLive', 'aria-pressed')) === 'true', 'an arrow key switched the channel');
        assert((await attr(page, '#BtnPlay', 'data-action')) === 'play', 'an arrow key started loading the other channel');
        await page.keyboard.press('ArrowLeft');
        await expectFocus('SegmentLive', 'ArrowLeft');

        // A client that exits with a code and writes no report.
        setClientMode(devhost, 'exit:3');
        await page.keyboard.press('Tab');
        await expectFocus('BtnPlay', 'Tab from the channel switch');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#ClientCrashModal', { timeout: 30000 });
        await expectText(page, '#ClientCrashModal h2', 'O jogo fechou inesperadamente (código de saída 3)');
        assert((await attr(page, '#BtnCrashRestart', 'data-recommended')) === 'true', 'Restart is not the recommended action');
        assert((await attr(page, '#BtnCrashSafeMode', 'data-recommended')) === 'false', 'Safe Mode is recommended for a plain exit');
        await expectFocus('BtnCrashRestart', 'the crash dialog');
        await shot('crash-exit-code-pt-BR');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#ClientCrashModal', { state: 'detached' });
        await until('ready again', async () => (await attr(page, '#BtnPlay', 'data-action')) === 'play', 10000);
        await expectFocus('BtnPlay', 'Escape in the crash dialog');
        setClientMode(devhost, 'sleep:100');

        // Settings from the options menu; the speed limit in the locale's decimal form.
        const openSettings = async () => {
          await tabTo('BtnQuickOptions');
          await page.keyboard.press('Enter');
          await page.waitForSelector('#QuickActionsPopover');
          await page.keyboard.press('End');
          await expectFocus('QuickActionUninstall', 'End in the options menu');
          await page.keyboard.press('ArrowUp');
          await expectFocus('QuickActionGameSettings', 'ArrowUp from the last item');
          await page.keyboard.press('Enter');
          await page.waitForSelector('#GameSettingsModal');
          await expectText(page, '#GameSettingsModal h2', 'Configurações');
        };
        await openSettings();
        await tabTo('settingsBandwidthInput');
        await page.keyboard.type('2.5');
        await tabTo('BtnModalSave');
        await page.keyboard.press('Enter');
        await expectText(page, '#BandwidthError', 'Informe uma velocidade em MB/s, como 2,5, ou deixe o campo vazio para não limitar.');
        await expectFocus('settingsBandwidthInput', 'an unreadable limit');
        await shot('speed-limit-error-pt-BR');
        await page.keyboard.press('Control+A');
        await page.keyboard.type('2,5');
        await tabTo('BtnModalSave');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        await expectFocus('BtnQuickOptions', 'saving the settings');
        await openSettings();
        assert((await page.inputValue('#settingsBandwidthInput')) === '2,5', `the saved limit reads ${await page.inputValue('#settingsBandwidthInput')}`);
        await expectText(page, '#BandwidthSaved', 'Limite salvo: 2,5\u00a0MB/s');
        await tabTo('settingsBandwidthInput');
        await page.keyboard.press('Control+A');
        await page.keyboard.press('Backspace');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#GameSettingsModal', { state: 'detached' });
        await expectFocus('BtnQuickOptions', 'Escape in the settings');
        await expectAccessible(page, 'after the keyboard flow');
      },
    },
    {
      name: 'pt-BR: the game API in maintenance and the CDN stopped mid-download, without English or codes',
      async run({ page, devhost, shot }) {
        const englishOrCode = /\b(the|error|failed|network|try|again|maintenance|realm)\b|[a-z]+_[a-z]+|\d{6,}|https?:/i;
        await setApiMode(stack, 'live', 'closed');
        try {
          await page.click('#BtnPlay');
          await expectText(page, '#StatusLine', 'Talvex live está em manutenção. Tente novamente mais tarde.', 20000);
        } finally {
          await setApiMode(stack, 'live', 'ok');
        }
        const classes = await attr(page, '#ProgressTelemetry', 'class');
        assert(!classes.includes('is-danger') && classes.includes('is-notice'), `maintenance is shown as a failure (${classes})`);
        assert((await attr(page, '#BtnPlay', 'data-action')) === 'play', 'the game is no longer ready during maintenance');
        assert((await page.locator('#ClientCrashModal, #OidcWaitingModal').count()) === 0, 'a dialog opened for maintenance');
        await page.click('#BtnStatusDetails');
        await expectText(page, '#StatusDetails pre', 'realm_closed: Realm live is closed for maintenance');
        await shot('maintenance-pt-BR');
        await page.keyboard.press('Escape');

        const release = publishTestRelease(stack, stack.cdnSlow, ['--package-size', String(12 * 1024 * 1024), '--package-format', 'raw']);
        const cdnGroup = -stack.pids.cdn;
        let stopped = false;
        try {
          // Nothing installed on the test channel, so that the main button installs.
          rmSync(testInstallDir(devhost), { recursive: true, force: true });
          await page.click('#SegmentTest');
          await expectText(page, '#StatusLine', 'Clique em INSTALAR para baixar o cliente de jogo.', 30000);
          const from = devhost.lines.length;
          await page.click('#BtnPlay');
          await devhost.waitForLine(/^event patch_progress .*"status":"downloading".*"downloaded_bytes":[1-9]/, 20000, from);
          process.kill(cdnGroup, 'SIGSTOP');
          stopped = true;
          const stoppedAt = devhost.lines.length;
          // A stalled transfer is a dropped network: the run waits for it, and says so in Portuguese.
          const waiting = /^Aguardando a conexão… tentando novamente em \d+ s$/;
          await until('the wait for the network', async () => waiting.test((await text(page, '#StatusLine')).trim()), 90000, 200).catch((error) => {
            const seen = devhost.lines.slice(stoppedAt).filter((l) => !l.startsWith('window title')).slice(-6);
            throw new Error(`${error.message}; since the stop: ${seen.join(' | ')}`);
          });
          const classes = await attr(page, '#ProgressTelemetry', 'class');
          assert(!classes.includes('is-danger'), `the wait for the network is shown as a failure (${classes})`);
          const visible = await page.locator('#LauncherFooter').innerText();
          assert(!englishOrCode.test(visible.replace(/\bMB\b/g, '')), `English or a code in the footer: ${JSON.stringify(visible)}`);
          await shot('cdn-stopped-pt-BR');
          process.kill(cdnGroup, 'SIGCONT');
          stopped = false;
          // Paused, so that the run does not go on into the next journeys.
          await page.click('#BtnPauseResume');
          await expectText(page, '#BtnPauseResume', 'RETOMAR', 30000);
        } finally {
          if (stopped) process.kill(cdnGroup, 'SIGCONT');
          restoreTestRelease(stack);
          void release;
        }
        await page.click('#SegmentLive');
        await expectText(page, '#BtnPlay', 'JOGAR', 30000);
      },
    },
    {
      name: 'text at 100, 125 and 150 %: lines wrap and cards scroll, nothing is cut mid-line',
      async run({ page, shot }) {
        try {
          for (const scale of [1, 1.25, 1.5]) {
            // The window's minimum grows with the text scale.
            await page.setViewportSize({ width: Math.round(1024 * scale), height: Math.round(680 * scale) });
            await page.evaluate((s) => document.documentElement.style.setProperty('--tvx-text-scale', String(s)), scale);
            await new Promise((r) => setTimeout(r, 300));
            const cut = await page.evaluate(clippedTexts);
            await shot(`text-scale-${Math.round(scale * 100)}`);
            assert(cut.length === 0, `text cut at ${scale * 100} %: ${cut.join(' | ')}`);
            await page.click('#BtnSettings');
            await page.waitForSelector('#GameSettingsModal');
            const cutInDialog = await page.evaluate(clippedTexts);
            await shot(`text-scale-${Math.round(scale * 100)}-settings`);
            await page.keyboard.press('Escape');
            assert(cutInDialog.length === 0, `text cut in the settings at ${scale * 100} %: ${cutInDialog.join(' | ')}`);
          }
        } finally {
          await page.evaluate(() => document.documentElement.style.removeProperty('--tvx-text-scale'));
          await page.setViewportSize({ width: 1024, height: 680 });
        }
      },
    },
    {
      name: 'sign-in: the browser pages speak the interface language, and the wait leaves INSTALL and the news usable',
      async run({ page, devhost, shot }) {
        await page.click('#BtnAccountChip');
        await page.click('#BtnAccountSignOut');
        await page.waitForSelector('#BtnTopNavSignIn');
        await chooseInHeader(page, 'es-ES');
        await page.click('#SegmentTest');
        await expectText(page, '#BtnPlay', 'INSTALAR', 30000);
        let callback = null;
        const checkWait = async () => {
          await page.waitForSelector('#OidcWaitingModal');
          assert((await page.locator('.tvx-overlay').count()) === 0, 'the wait for the browser covers the window');
          assert((await attr(page, '#BtnPlay', 'aria-disabled')) === 'false', 'INSTALL is unavailable while the browser is open');
          const box = await page.locator('#DevlogsColumn').boundingBox();
          const reachable = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('#DevlogsColumn') !== null, { x: box.x + 20, y: box.y + box.height / 2 });
          assert(reachable, 'the news is covered while the browser is open');
          await shot('sign-in-wait-es-ES');
        };
        const waited = checkWait();
        await signIn(page, devhost, 'alice', {
          onCallbackPage: async (tab) => {
            callback = { lang: await tab.getAttribute('html', 'lang'), heading: await tab.innerText('h1') };
          },
        });
        await waited;
        assert(callback?.lang === 'es-ES' && callback.heading === 'Inicio de sesión completado', `the callback page: ${JSON.stringify(callback)}`);
        await page.click('#SegmentLive');
        await chooseInHeader(page, 'pt-BR');
        await expectText(page, '#BtnPlay', 'JOGAR', 30000);
      },
    },
    {
      name: 'with the CDN stopped the launcher says what it could not do: PLAY stays, INSTALL waits for the server',
      async run({ page, devhost, shot }) {
        rmSync(testInstallDir(devhost), { recursive: true, force: true });
        stackCdn(stack, 'stop');
        try {
          const unreachable = {
            'en-US': 'The update server cannot be reached. Check your connection and try again.',
            'es-ES': 'No se puede contactar con el servidor de actualizaciones. Comprueba tu conexión e inténtalo de nuevo.',
            'pt-BR': 'Não foi possível contatar o servidor de atualizações. Verifique sua conexão e tente novamente.',
          };
          const unchecked = {
            'en-US': 'Could not check for updates — you can still play',
            'es-ES': 'No se pudo comprobar si hay actualizaciones — puedes jugar igualmente',
            'pt-BR': 'Não foi possível verificar atualizações — você ainda pode jogar',
          };
          await page.click('#SegmentTest');
          for (const [tag, expected] of Object.entries(unreachable)) {
            await chooseInHeader(page, tag);
            await expectText(page, '#StatusLine', expected, 30000);
          }
          await shot('cdn-unreachable');
          await page.click('#SegmentLive');
          for (const [tag, expected] of Object.entries(unchecked)) {
            await chooseInHeader(page, tag);
            await expectText(page, '#StatusLine', expected, 30000);
            assert((await attr(page, '#BtnPlay', 'data-action')) === 'play', `PLAY is not offered in ${tag}`);
            assert((await page.locator('#TelemetryValue.is-verified').count()) === 0, `the files are called verified in ${tag}`);
          }
          await shot('update-check-failed');
        } finally {
          stackCdn(stack, 'start');
        }
      },
    },
  ];
}

/** Stops the stack's CDN alone, or starts it again on its ports. */
function stackCdn(stack, action) {
  const result = spawnSync(join(stack.releaseBuilder, '..', 'stack'), ['cdn', action, '--dir', stack.dir], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`dev/stack cdn ${action} failed (${result.status}): ${result.stderr}`);
}

/** The test channel's release as the stack publishes it now (its macos-arm64 entry). */
function testRelease(stack) {
  const manifest = JSON.parse(readFileSync(stack.releases.test.manifest, 'utf8'));
  return manifest.releases['macos-arm64'];
}

/** Lines of the CDN's access log that contain every fragment. */
function cdnRequests(stack, ...fragments) {
  const log = join(stack.logs, 'cdn-access.log');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').split('\n').filter((line) => fragments.every((f) => line.includes(f)));
}

function testInstallDir(devhost) {
  return join(devhost.userDir, 'game-test');
}

// The test channel republished with its package behind the CDN's slow path (512 KiB/s) and a
// padding large enough for a download of several seconds, then one byte of the package changed
// so that its checksum no longer matches the manifest. Answers the package's file name.
function publishCorruptedTestRelease(stack) {
  const summary = releaseBuilder(stack, stack.cdnSlow, ['--package-size', String(6 * 1024 * 1024), '--package-format', 'raw']);
  const pkg = summary.test.package ?? summary.test.packagePath;
  assert(typeof pkg === 'string' && existsSync(pkg), `no package in ${JSON.stringify(summary.test)}`);
  const fd = openSync(pkg, 'r+');
  try {
    const at = Math.floor(statSync(pkg).size / 2);
    const byte = Buffer.alloc(1);
    readSync(fd, byte, 0, 1, at);
    byte[0] ^= 0xff;
    writeSync(fd, byte, 0, 1, at);
  } finally {
    closeSync(fd);
  }
  return pkg.split('/').pop();
}

/** Publishes the test channel's release again with other package options (served from `cdnUrl`). */
function publishTestRelease(stack, cdnUrl, extra) {
  return releaseBuilder(stack, cdnUrl, extra);
}

async function setApiMode(stack, realm, mode) {
  // This process started before the stack made its authority, so it is named here.
  const status = await new Promise((resolve, reject) => {
    const body = JSON.stringify({ realm, mode });
    const url = `${stack.control.api}/mode`;
    const request = (url.startsWith('https:') ? httpsRequest : httpRequest)(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
      ...(stack.caFile ? { ca: readFileSync(stack.caFile) } : {}),
    }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', reject);
    request.end(body);
  });
  assert(status >= 200 && status < 300, `the game API refused mode ${mode}: ${status}`);
}

/**
 * Elements whose own text is cut: content taller or wider than a box that hides its overflow,
 * unless the box ends its text with an ellipsis (line clamp or text-overflow) or scrolls.
 */
function clippedTexts() {
  const cut = [];
  for (const el of document.querySelectorAll('body *')) {
    if (!el.childNodes.length || ![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden' || el.closest('.tvx-sr-only, [aria-hidden="true"]')) continue;
    const hides = (v) => v === 'hidden' || v === 'clip';
    const ellipsis = style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none';
    if (hides(style.overflowY) && !ellipsis && el.scrollHeight > el.clientHeight + 1) cut.push(`${el.id || el.className}: ${el.textContent.trim().slice(0, 40)}`);
    else if (hides(style.overflowX) && !ellipsis && el.scrollWidth > el.clientWidth + 1) cut.push(`${el.id || el.className} (wide): ${el.textContent.trim().slice(0, 40)}`);
  }
  return cut;
}

function restoreTestRelease(stack) {
  releaseBuilder(stack, stack.cdn, []);
}

function releaseBuilder(stack, cdnUrl, extra) {
  const version = stack.releases.test.version;
  const args = ['build', '--out', stack.releaseRoot, '--cdn-url', cdnUrl, '--client', stack.demoClient, '--channels', 'test', '--version', version, ...extra];
  const result = spawnSync(stack.releaseBuilder, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`release-builder failed (${result.status}): ${result.stderr}`);
  return JSON.parse(result.stdout);
}
