// End-to-end: the built server on PostgreSQL, filled by storescu, driven in
// Debian's chromium: sign-in, study list, study and series pages, viewer,
// downloads, send, delete, languages, session ends, screenshots and axe.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchBrowser, newPage, seriousViolations } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath, freePort, startTool, stopTool } from './support/services.mjs';
import { storeAll, listScenario, makeFixtures, signIn, sliceOrderAndUndatedScenario, storeSlicesAndUndated, studyRows }
  from './support/steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}
const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');
const storedFileOf = (server, sopUid) => filesBelow(server.storage).find((path) => readFileSync(path).includes(sopUid));

async function openStudy(page, server, patient) {
  await page.goto(`${server.origin}/studies?name=${encodeURIComponent(patient)}`);
  await studyRows(page);
  await page.getByRole('link', { name: patient }).click();
  await page.waitForURL(/\/studies\/[^/?]+$/);
  await page.locator('.cards').waitFor();
}

describe('web front-end on PostgreSQL', { skip }, () => {
  let server;
  let browser;
  let manifest;
  let receiver;
  let received;
  let page;
  // The test's own API calls go with the page's session: the server keeps one
  // session per client address, so a login of their own would end the page's.
  const api = async (path) => {
    const sid = (await page.context().cookies()).find((cookie) => cookie.name === 'sid').value;
    return fetch(server.origin + path, { headers: { Cookie: `sid=${sid}` } });
  };

  before(async () => {
    manifest = makeFixtures(60);
    received = mkdtempSync(join(tmpdir(), 'pacs-web-received-'));
    const receiverPort = await freePort();
    receiver = startTool('storescp', ['-aet', 'STORESCP', '-od', received, String(receiverPort)]);
    server = new PacsServer({ driver: 'QPSQL' });
    await server.setUp({ moveDestinationPort: receiverPort });
    await server.start();
    await storeAll(server, manifest);
    browser = await launchBrowser();
    page = await newPage(browser);
  });

  after(async () => {
    await browser?.close();
    if (receiver) await stopTool(receiver);
    await server?.tearDown();
    for (const folder of [manifest?.folder, received]) if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test('the server serves the bundle: index.html for app paths, right types for files', async () => {
    for (const path of ['/', '/studies/x', '/studies/1.2.3/series/4.5']) {
      const answer = await fetch(server.origin + path);
      assert.equal(answer.status, 200, path);
      assert.match(answer.headers.get('content-type'), /^text\/html/);
      assert.match(await answer.text(), /<div id="app"><\/div>/);
    }
    const index = await (await fetch(server.origin + '/')).text();
    const assets = [...index.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]);
    const types = { js: /javascript/, css: /text\/css/, svg: /image\/svg\+xml/ };
    for (const asset of assets) {
      const answer = await fetch(server.origin + asset);
      assert.equal(answer.status, 200, asset);
      assert.match(answer.headers.get('content-type'), types[asset.split('.').pop()], asset);
    }
    assert.ok(assets.some((a) => /^\/static\/js\/main\.[0-9a-f]{10}\.js$/.test(a)), 'a hashed script');
    assert.ok(assets.some((a) => /^\/static\/css\/main\.[0-9a-f]{10}\.css$/.test(a)), 'a hashed style sheet');
    for (const language of ['en', 'pt']) {
      const answer = await fetch(`${server.origin}/locales/${language}/translation.json`);
      assert.match(answer.headers.get('content-type'), /json/);
      await answer.json();
    }
    const robots = await fetch(`${server.origin}/robots.txt`);
    assert.match(robots.headers.get('content-type'), /text\/plain/);
    assert.match(await robots.text(), /Disallow: \//);
  });

  test('sign-in, counts, filters, sort both ways, paging over 66 studies, reload', async () => {
    await listScenario(page, server, manifest);
  });

  test('study page: thumbnails decode at 150 wide, the report shows the placeholder', async () => {
    await openStudy(page, server, 'DOE, JOHN');
    assert.equal(await page.locator('.card').count(), 3);
    await page.waitForFunction(() => [...document.querySelectorAll('img.thumbnail')].every((i) => i.complete));
    const widths = await page.$$eval('img.thumbnail', (images) => images.map((i) => [i.naturalWidth, i.alt]));
    assert.equal(widths.length, 1);
    assert.equal(widths[0][0], 150);
    assert.match(widths[0][1], /Series 1: Chest axial/);
    assert.equal(await page.getByRole('img', { name: 'No picture' }).count(), 2);
    assert.match(await page.locator('.facts').textContent(), /3 series, 5 objects/);
  });

  test('viewer: picture at the view size, annotations, tags, DICOM download, arrow keys, PDF', async () => {
    await openStudy(page, server, 'DOE, JOHN');
    await page.getByRole('link', { name: 'Chest axial' }).click();
    await page.locator('.object-button').first().click();
    await page.waitForURL(/object=/);
    const picture = page.locator('img.picture');
    await picture.waitFor();
    await page.waitForFunction(() => document.querySelector('img.picture')?.complete);
    const size = await picture.evaluate((img) => ({
      natural: [img.naturalWidth, img.naturalHeight], asked: [Number(img.dataset.cols), Number(img.dataset.rows)],
      box: [img.parentElement.clientWidth, img.parentElement.clientHeight] }));
    assert.deepEqual(size.natural, size.asked);
    assert.ok(Math.abs(size.asked[0] - size.box[0]) <= 1 && Math.abs(size.asked[1] - size.box[1]) <= 1, JSON.stringify(size));
    const bytesOf = () => picture.evaluate(async (img) => [...new Uint8Array(await (await fetch(img.src)).arrayBuffer())].join(','));
    const annotated = await bytesOf();
    const without = page.waitForResponse((r) => r.url().includes('add-annotations=false'));
    await page.getByRole('checkbox', { name: 'Annotations' }).uncheck();
    await without;
    await page.waitForFunction(() => !document.querySelector('.loading-note'));
    assert.notEqual(await bytesOf(), annotated, 'annotations change the picture');

    const nameRow = page.locator('.tags tbody tr', { hasText: 'PatientName' });
    await nameRow.first().waitFor();
    assert.match(await nameRow.first().textContent(), /DOE\^JOHN/);
    await page.locator('#tag-search').fill('PatientName');
    assert.equal(await page.locator('.tags tbody tr').count(), 1);

    const objectUid = new URL(page.url()).searchParams.get('object');
    const downloaded = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download DICOM' }).click();
    const file = await (await downloaded).path();
    const stored = storedFileOf(server, objectUid);
    assert.ok(stored, 'the stored file of the object');
    assert.equal(digest(readFileSync(file)), digest(readFileSync(stored)));

    await page.locator('body').focus();
    await page.keyboard.press('ArrowRight');
    await page.waitForURL((url) => url.searchParams.get('object') && url.searchParams.get('object') !== objectUid);
    assert.match(await page.locator('#viewer-heading').textContent(), /Object 2 of 3/);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => /Object 1 of 3/.test(document.querySelector('#viewer-heading').textContent));

    await page.goBack();
    await page.locator('.cards').waitFor();
    await page.getByRole('link', { name: 'Referral letter' }).click();
    const frame = page.locator('iframe.pdf');
    await frame.waitFor();
    const head = await frame.evaluate(async (element) => new TextDecoder().decode(
      (await (await fetch(element.src)).arrayBuffer()).slice(0, 8)));
    assert.equal(head, '%PDF-1.4');
  });

  test('the thumbnails of CR, US and multi-frame MR decode', async () => {
    for (const patient of ['ROE, RICHARD', 'ZED, ULTRA', 'MULTI, FRAME', 'DOE, JANE']) {
      await openStudy(page, server, patient);
      await page.waitForFunction(() => document.querySelector('img.thumbnail')?.complete);
      assert.equal(await page.locator('img.thumbnail').evaluate((img) => img.naturalWidth), 150, patient);
    }
  });

  test('study download: a ZIP of all its objects', async () => {
    await openStudy(page, server, 'DOE, JOHN');
    const downloaded = page.waitForEvent('download');
    await page.locator('[role="group"]').getByRole('button', { name: 'Download' }).click();
    const download = await downloaded;
    assert.match(download.suggestedFilename(), /^study_[\d.]+\.zip$/);
    const listing = execFileSync('unzip', ['-Z1', await download.path()]).toString().trim().split('\n');
    assert.equal(listing.length, 5);
  });

  test('multi-frame object: the frame count is shown', async () => {
    await openStudy(page, server, 'MULTI, FRAME');
    await page.getByRole('link', { name: 'Cine' }).click();
    await page.getByText('10 frames').waitFor();
  });

  test('a video plays in a video element from the payload', async () => {
    await openStudy(page, server, 'VIDEO, CLIP');
    await page.getByRole('link', { name: 'Endoscopy clip' }).click();
    const video = page.locator('video.video');
    await video.waitFor();
    const answer = await video.evaluate(async (element) => {
      const reply = await fetch(element.src, { headers: { Range: 'bytes=0-99' } });
      return { status: reply.status, type: reply.headers.get('content-type'), range: reply.headers.get('content-range') };
    });
    assert.deepEqual(answer, { status: 206, type: 'video/mp4', range: `bytes 0-99/${manifest.videoBytes}` });
  });

  test('send a study to a DICOM peer: every object arrives', async () => {
    await openStudy(page, server, 'DOE, JOHN');
    await page.locator('[role="group"]').getByRole('button', { name: 'Send to…' }).click();
    const dialog = page.getByRole('dialog');
    const destination = dialog.getByLabel('Destination AE title');
    await destination.locator('option', { hasText: 'STORESCP' }).waitFor({ state: 'attached' });
    const label = await destination.locator('option', { hasText: 'STORESCP' }).textContent();
    await destination.selectOption({ label });
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText('Completed images: 5, Failed images: 0, Remaining images: 0').waitFor({ timeout: 60000 });
    assert.equal(filesBelow(received).length, 5);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  test('series delete: Cancel keeps the series, confirming removes its rows and file', async () => {
    await openStudy(page, server, 'DOE, JOHN');
    const card = page.locator('.card', { hasText: 'Report' });
    const seriesUid = decodeURIComponent((await card.getByRole('link', { name: 'Report' }).getAttribute('href'))
      .split('/').pop());
    const srFile = manifest.studies.find((s) => s.patient === 'DOE^JOHN').files.find((f) => f.endsWith('-sr.dcm'));
    // The first UID of the file is the meta header's SOP Instance UID.
    const sopUid = readFileSync(srFile).toString('latin1').match(/1\.2\.826\.0\.1\.3680043\.8\.498\.[\d.]+/)[0];
    assert.ok(storedFileOf(server, sopUid));
    await card.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog');
    assert.match(await dialog.textContent(), /A series of DOE, JOHN of 03\/15\/2024 with 1 object will/);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await api(`/v2/series/${seriesUid}`)).status, 200);
    await card.getByRole('button', { name: 'Delete' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.locator('.card', { hasText: 'Report' }).waitFor({ state: 'detached' });
    assert.equal(await page.locator('.card').count(), 2);
    assert.equal((await api(`/v2/series/${seriesUid}`)).status, 404);
    assert.equal(await server.database.sql(`SELECT COUNT(*) FROM DICOM_SERIES WHERE SERIES_UID = '${seriesUid}'`), '0');
    for (let i = 0; i < 100 && storedFileOf(server, sopUid); ++i) await new Promise((r) => setTimeout(r, 100));
    assert.equal(storedFileOf(server, sopUid), undefined, 'the stored file is gone');
  });

  test('study delete: Cancel keeps the study, confirming removes its rows and files', async () => {
    await openStudy(page, server, 'DOE, JANE');
    const uid = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
    const janeFiles = manifest.studies.find((s) => s.patient === 'DOE^JANE').files;
    const sopUids = janeFiles.map((f) => readFileSync(f).toString('latin1').match(/1\.2\.826\.0\.1\.3680043\.8\.498\.[\d.]+/g))
      .flat();
    const deleteButton = page.locator('[role="group"]').getByRole('button', { name: 'Delete' });
    await deleteButton.click();
    const dialog = page.getByRole('dialog');
    assert.match(await dialog.textContent(), /DOE, JANE of 01\/10\/2024 with 2 objects/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'Cancel has the focus');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await api(`/v2/studies/${uid}`)).status, 200);
    await deleteButton.click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.waitForURL(/\/studies$/);
    assert.equal((await api(`/v2/studies/${uid}`)).status, 404);
    assert.equal(await server.database.sql(`SELECT COUNT(*) FROM DICOM_STUDIES WHERE STUDY_UID = '${uid}'`), '0');
    for (let i = 0; i < 100 && sopUids.some((sop) => storedFileOf(server, sop)); ++i) await new Promise((r) => setTimeout(r, 100));
    assert.ok(!sopUids.some((sop) => storedFileOf(server, sop)), 'the stored files are gone');
  });

  // From here on tests sign in from pages of their own, which ends the main
  // page's session (one session per client address).
  test('Portuguese survives a reload; a cold deep link opens the study', async () => {
    const fresh = await newPage(browser);
    await fresh.goto(`${server.origin}/studies?name=DOE`);
    await fresh.waitForURL(/sign-in/);
    await signIn(fresh, server);
    await studyRows(fresh);
    await fresh.locator('#language').selectOption('pt');
    await fresh.getByRole('heading', { name: 'Estudos' }).waitFor();
    assert.equal(await fresh.getAttribute('html', 'lang'), 'pt');
    await fresh.reload();
    await fresh.getByRole('heading', { name: 'Estudos' }).waitFor();
    assert.equal((await studyRows(fresh))[0].date, '15/03/2024');
    const link = await fresh.getByRole('link', { name: 'DOE, JOHN' }).getAttribute('href');
    const cold = await newPage(browser);
    await cold.goto(server.origin + link);
    await cold.waitForURL(/sign-in\?next=/);
    await signIn(cold, server);
    await cold.waitForURL((url) => url.pathname === link);
    await cold.getByRole('heading', { name: 'DOE, JOHN' }).waitFor();
    await fresh.context().close();
    await cold.context().close();
  });

  test('screenshots of every screen, both sizes and languages, with no serious axe violation', async () => {
    const out = artifactsDir();
    const problems = [];
    for (const language of ['en', 'pt']) {
      for (const [width, height] of [[1280, 800], [768, 1024]]) {
        const shot = await newPage(browser, { width, height, locale: language === 'pt' ? 'pt-BR' : 'en-US' });
        const take = async (name) => {
          await shot.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
          // The window as it is: a full-page capture would stretch the viewer, which follows the window's height.
          await shot.screenshot({ path: join(out, `${name}-${language}-${width}x${height}.png`) });
          for (const violation of await seriousViolations(shot)) problems.push(`${name} ${language} ${width}: ${violation}`);
        };
        await shot.goto(`${server.origin}/studies`);
        await shot.locator('#login').waitFor();
        await take('sign-in');
        await signIn(shot, server);
        await studyRows(shot);
        await take('studies');
        await shot.getByRole('link', { name: 'DOE, JOHN' }).click();
        await shot.locator('.cards').waitFor();
        await take('study');
        await shot.locator('.card').first().getByRole('button', { name: /Delete|Excluir/ }).click();
        await shot.getByRole('dialog').waitFor();
        await take('delete-dialog');
        await shot.keyboard.press('Escape');
        await shot.getByRole('link', { name: 'Chest axial' }).click();
        await shot.locator('img.picture').waitFor();
        await shot.locator('.tags tbody tr').first().waitFor();
        await take('series');
        await shot.context().close();
      }
    }
    assert.deepEqual(problems, []);
  });

  test('keyboard only: sign in and open a study', async () => {
    const keys = await newPage(browser);
    await keys.goto(`${server.origin}/`);
    await keys.locator('#login').waitFor();
    await keys.keyboard.type(server.login);
    await keys.keyboard.press('Tab');
    await keys.keyboard.type(server.password);
    await keys.keyboard.press('Enter');
    await keys.waitForURL(/\/studies/);
    await studyRows(keys);
    for (let i = 0; i < 80; ++i) {
      await keys.keyboard.press('Tab');
      const onStudy = await keys.evaluate(() => document.activeElement?.closest('table.studies') !== null
        && document.activeElement.tagName === 'A');
      if (onStudy) break;
    }
    await keys.keyboard.press('Enter');
    await keys.waitForURL(/\/studies\/[^/]+$/);
    await keys.locator('.facts').waitFor();
    await keys.context().close();
  });

  test('at 200 % zoom (640 x 400) nothing but the tables scrolls sideways', async () => {
    const zoomed = await newPage(browser, { width: 640, height: 400 });
    await zoomed.goto(`${server.origin}/studies`);
    await signIn(zoomed, server);
    await studyRows(zoomed);
    const overflow = () => zoomed.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(await overflow() <= 0, 'study list');
    await zoomed.getByRole('link', { name: 'DOE, JOHN' }).click();
    await zoomed.locator('.cards').waitFor();
    assert.ok(await overflow() <= 0, 'study page');
    await zoomed.getByRole('link', { name: 'Chest axial' }).click();
    await zoomed.locator('img.picture').waitFor();
    assert.ok(await overflow() <= 0, 'series page');
    await zoomed.context().close();
  });

  test('no request leaves the server origin', () => {
    // The browser's own pages (its PDF viewer) are chrome: addresses; any
    // network address must be the server's.
    const foreign = page.requests.filter((url) => /^(https?|wss?|ftp):/.test(url) && !url.startsWith(`${server.origin}/`));
    assert.ok(page.requests.length > 50, 'the requests were recorded');
    assert.deepEqual(foreign, []);
  });

  test('a 30-slice series steps in instance-number order; undated studies come last both ways', async () => {
    const slices = await storeSlicesAndUndated(server, manifest.folder);
    await sliceOrderAndUndatedScenario(page, server, slices);
  });

  test('a session that timed out leads to sign-in and back; after sign-out the old sid is refused', async () => {
    await server.stop();
    await server.start({ sessionTimeout: 3 });
    const short = await newPage(browser);
    await short.goto(`${server.origin}/studies`);
    await signIn(short, server);
    await studyRows(short);
    await new Promise((r) => setTimeout(r, 4000));
    await short.getByRole('link', { name: 'DOE, JOHN' }).click();
    await short.waitForURL(/\/sign-in\?next=/);
    await signIn(short, server);
    await short.waitForURL(/\/studies\/[^/]+$/);
    await short.locator('.facts').waitFor();
    const sid = (await short.context().cookies()).find((c) => c.name === 'sid').value;
    assert.equal((await fetch(`${server.origin}/v2/about`, { headers: { Cookie: `sid=${sid}` } })).status, 200);
    await short.getByRole('button', { name: 'Sign out' }).click();
    await short.locator('#login').waitFor();
    assert.equal((await fetch(`${server.origin}/v2/about`, { headers: { Cookie: `sid=${sid}` } })).status, 401);
    await short.context().close();
  });
});
