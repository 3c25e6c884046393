// npm run e2e: the player's journeys in Chromium against the development host and the local stack.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { artifactsDir, buildInterfaceFor, checkPrerequisites, Devhost, PrerequisiteError, stopStack, trustStackCertificate } from './harness.mjs';
import { journeys } from './journeys.mjs';

async function main() {
  let prerequisites;
  try {
    prerequisites = checkPrerequisites();
  } catch (error) {
    if (error instanceof PrerequisiteError) {
      console.error(`e2e: cannot run the journeys:\n${error.message}`);
      console.log('0 passed, 1 failed');
      return 1;
    }
    throw error;
  }
  const { devhost: devhostBinary, stack, chromium: executablePath, ownStack } = prerequisites;
  let passed = 0;
  let failed = 0;
  let browser = null;
  let devhost = null;
  try {
    mkdirSync(artifactsDir, { recursive: true });
    console.log('e2e: building the interface for the local stack');
    devhost = new Devhost(devhostBinary, buildInterfaceFor(stack));
    browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', ...trustStackCertificate(stack)] });
    const url = await devhost.start();
    const context = await browser.newContext({ viewport: { width: 1024, height: 680 } });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(url);
    let index = 0;
    let broken = null;
    for (const journey of journeys({ stack })) {
      index += 1;
      const label = `${String(index).padStart(2, '0')} ${journey.name}`;
      if (broken) {
        failed += 1;
        console.log(`FAIL ${label}\n     not run: the journey before it failed (${broken})`);
        continue;
      }
      const shot = (name) => page.screenshot({ path: join(artifactsDir, `${String(index).padStart(2, '0')}-${name}.png`) });
      const started = Date.now();
      try {
        await journey.run({ page, devhost, stack, shot });
        if (pageErrors.length) throw new Error(`page errors: ${pageErrors.splice(0).join('; ')}`);
        passed += 1;
        console.log(`ok   ${label} (${Date.now() - started} ms)`);
      } catch (error) {
        failed += 1;
        broken = journey.name;
        await page.screenshot({ path: join(artifactsDir, `${String(index).padStart(2, '0')}-FAILED.png`) }).catch(() => undefined);
        console.log(`FAIL ${label}\n     ${String(error.stack || error).split('\n').join('\n     ')}`);
        console.log(`     devhost (last lines):\n       ${devhost.lines.slice(-12).join('\n       ')}`);
      }
    }
  } finally {
    await browser?.close();
    await devhost?.stop();
    stopStack(ownStack);
  }
  console.log(`screenshots: ${artifactsDir}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    console.log('0 passed, 1 failed');
    process.exit(1);
  },
);
