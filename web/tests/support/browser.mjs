// Debian's chromium driven by playwright-core: headless, a fresh profile per
// launch, every background service that would call other hosts switched off.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { chromiumPath } from './services.mjs';

export const quietArguments = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
  '--metrics-recording-only', '--no-default-browser-check', '--disable-domain-reliability',
];

// args: more command-line switches of chromium.
export async function launchBrowser({ args = [] } = {}) {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !asRoot,
    args: [...quietArguments, ...(asRoot ? ['--no-sandbox'] : []), ...args],
  });
}

// A fresh context (its own cookies and storage) whose requests are recorded.
export async function newPage(browser, { width = 1280, height = 800, locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale, acceptDownloads: true });
  const page = await context.newPage();
  page.requests = [];
  page.on('request', (request) => page.requests.push(request.url()));
  return page;
}

export function artifactsDir() {
  const dir = process.env.PACS_WEB_ARTIFACTS || new URL('../../../build/test-artifacts/web', import.meta.url).pathname;
  mkdirSync(dir, { recursive: true });
  return dir;
}

// axe-core run in the page: the serious and critical violations.
export async function seriousViolations(page) {
  const { createRequire } = await import('node:module');
  const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
}
