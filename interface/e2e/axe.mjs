// Accessibility scans with axe-core in the journeys' page, and the locale loop they run in.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const LOCALES = ['pt-BR', 'en-US', 'es-ES'];
const BLOCKING = new Set(['serious', 'critical']);

/** Runs axe on the whole page; throws on any serious or critical violation, naming the elements. */
export async function expectAccessible(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
  const blocking = violations.filter((v) => BLOCKING.has(v.impact));
  if (blocking.length) {
    const lines = blocking.map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.targets.slice(0, 4).join(', ')}`);
    throw new Error(`accessibility, ${label}:\n  ${lines.join('\n  ')}`);
  }
}

const currentLocale = (page) => page.evaluate(() => document.documentElement.lang);

async function waitForLocale(page, tag) {
  await page.waitForFunction((expected) => document.documentElement.lang === expected, tag, { timeout: 5000 });
}

/**
 * Calls `check(tag)` in each of the three locales, chosen with `choose(tag)` (the header menu
 * unless given), and ends in the locale it started with.
 */
export async function inEveryLocale(page, check, choose = (tag) => chooseInHeader(page, tag)) {
  const start = await currentLocale(page);
  const order = [...LOCALES.filter((tag) => tag !== start), start];
  for (const tag of order) {
    if ((await currentLocale(page)) !== tag) await choose(tag);
    await waitForLocale(page, tag);
    await check(tag);
  }
}

export async function chooseInHeader(page, tag) {
  await page.click('#BtnLanguage');
  await page.click(`#LanguageOption-${tag}`);
}

/** Every state named `label` passes the scan in the three locales. */
export function scanInEveryLocale(page, label, choose) {
  return inEveryLocale(page, (tag) => expectAccessible(page, `${label} (${tag})`), choose);
}
