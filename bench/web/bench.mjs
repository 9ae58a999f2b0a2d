// Figures of bench/web/web-bench (which starts the servers): cold loads of
// the sign-in form from the server and from nginx, and sign-in to 50 study
// rows and to 50 event rows, each beside curl of the same API page. Prints;
// asserts nothing.
import { execFileSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { launchBrowser, newPage } from '../../web/tests/support/browser.mjs';

const { values: options } = parseArgs({
  options: {
    server: { type: 'string' }, nginx: { type: 'string' }, loads: { type: 'string', default: '20' },
    'sign-ins': { type: 'string', default: '10' }, login: { type: 'string' }, password: { type: 'string' },
    details: { type: 'boolean', default: false },
  },
});
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;

// Navigation start to a sign-in form that takes input, in a fresh profile.
async function coldLoad(browser, origin) {
  const page = await newPage(browser);
  const start = performance.now();
  await page.goto(`${origin}/sign-in`, { waitUntil: 'commit' });
  await page.locator('#login:enabled').waitFor({ state: 'visible' });
  const elapsed = performance.now() - start;
  await page.context().close();
  return elapsed;
}

// The form's submit to the frame that shows 50 rows, timed in the page (the
// driver's own latency on a busy machine is no part of the front-end).
async function signInToRows(browser, origin, screen = screens.studies) {
  const page = await newPage(browser);
  await page.goto(`${origin}/sign-in?next=${encodeURIComponent(screen.address)}`);
  await page.locator('#login').fill(options.login);
  await page.locator('#password').fill(options.password);
  await page.evaluate((rowSelector) => {
    const marks = (window.benchMarks = {});
    document.addEventListener('submit', () => { marks.start = performance.now(); }, true);
    new MutationObserver(() => {
      if (marks.end === undefined && document.querySelectorAll(rowSelector).length === 50) {
        marks.end = null;
        requestAnimationFrame(() => { marks.end = performance.now(); });
      }
    }).observe(document.body, { childList: true, subtree: true });
  }, screen.rows);
  await page.locator('button[type="submit"]').click();
  await page.waitForFunction(() => typeof window.benchMarks.end === 'number');
  const elapsed = await page.evaluate(() => window.benchMarks.end - window.benchMarks.start);
  if (options.details) {
    const entries = await page.evaluate(() => performance.getEntriesByType('resource')
      .map((e) => `${e.startTime.toFixed(0)}+${e.duration.toFixed(0)} ${e.name}`));
    console.log(entries.join('\n'));
  }
  await page.context().close();
  return elapsed;
}

// Each timed screen: its address, its rows, and the API page it shows.
const screens = {
  studies: { address: '/studies?sort=date&dir=desc&size=50', rows: 'table.studies tbody tr',
    api: '/v2/studies?sort-by-desc=date' },
  events: { address: '/monitoring/events?sort=date&dir=desc&size=50', rows: 'table.events tbody tr',
    api: '/v2/events?sort-by-desc=date' },
};

function curlPage(origin, sid, screen = screens.studies) {
  const seconds = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total}', '-H', `Cookie: sid=${sid}`,
    '-H', 'Range: items=0-49', `${origin}${screen.api}`]).toString();
  return Number(seconds) * 1000;
}

async function apiSession(origin) {
  const answer = await fetch(`${origin}/v2/login`, {
    method: 'POST', body: new URLSearchParams({ login: options.login, password: options.password }),
  });
  return /sid=([^;]+)/.exec(answer.headers.get('set-cookie') || '')[1];
}

const browser = await launchBrowser();
const loads = { server: [], nginx: [] };
await coldLoad(browser, options.server); // the first start of the browser's own caches and processes
await coldLoad(browser, options.nginx);
for (let i = 0; i < Number(options.loads); ++i) {
  loads.server.push(await coldLoad(browser, options.server));
  loads.nginx.push(await coldLoad(browser, options.nginx));
}
const rows = [];
for (let i = 0; i < Number(options['sign-ins']); ++i) rows.push(await signInToRows(browser, options.server));
const eventRows = [];
for (let i = 0; i < Number(options['sign-ins']); ++i) {
  eventRows.push(await signInToRows(browser, options.server, screens.events));
}
await browser.close();
// One address has one session: curl signs in after the browser runs.
const sid = await apiSession(options.server);
curlPage(options.server, sid);
const api = Array.from({ length: Number(options['sign-ins']) }, () => curlPage(options.server, sid));
curlPage(options.server, sid, screens.events);
const eventApi = Array.from({ length: Number(options['sign-ins']) }, () => curlPage(options.server, sid, screens.events));

const server = median(loads.server);
const nginx = median(loads.nginx);
console.log(`cold load to a usable sign-in form, median of ${loads.server.length} fresh profiles:`);
console.log(`  pacs-server (embedded bundle)  ${ms(server)}`);
console.log(`  nginx (build/web/WebAdmin)     ${ms(nginx)}`);
console.log(`  ratio server / nginx           ${(server / nginx).toFixed(2)}   (target <= 1.25)`);
console.log(`sign-in to 50 rows shown over 10,000 studies, median of ${rows.length}:`);
console.log(`  front-end                      ${ms(median(rows))}`);
console.log(`  curl of /v2/studies page       ${ms(median(api))}`);
console.log(`  front-end - API                ${ms(median(rows) - median(api))}   (target <= 150 ms)`);
console.log(`sign-in to the first 50 event rows over 100,000 events, median of ${eventRows.length}:`);
console.log(`  front-end                      ${ms(median(eventRows))}`);
console.log(`  curl of /v2/events page        ${ms(median(eventApi))}`);
console.log(`  front-end - API                ${ms(median(eventRows) - median(eventApi))}   (target <= 150 ms)`);
