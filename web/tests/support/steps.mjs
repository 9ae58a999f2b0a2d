// Steps of the end-to-end tests shared by the PostgreSQL and MariaDB runs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sourceDir } from './server.mjs';

// Fixture files and their manifest (make_fixtures.py), pages small CT studies more.
export function makeFixtures(pages) {
  const folder = mkdtempSync(join(tmpdir(), 'pacs-web-fixtures-'));
  execFileSync('/usr/bin/python3', [join(sourceDir, 'web', 'tests', 'support', 'make_fixtures.py'), folder,
    '--pages', String(pages)]);
  const manifest = JSON.parse(readFileSync(join(folder, 'manifest.json'), 'utf8'));
  manifest.folder = folder;
  return manifest;
}

// Sends every fixture with storescu; the video alone, as its syntax must be proposed by name.
export async function storeAll(server, manifest) {
  const files = manifest.studies.flatMap((study) => study.files);
  const videos = files.filter((file) => file.endsWith('v-clip.dcm'));
  const output = await server.store(files.filter((file) => !videos.includes(file)))
    + await server.store(videos, ['-R', '-xn']);
  assert.doesNotMatch(output, /E: /, output);
}

export async function signIn(page, server, { password = server.password } = {}) {
  await page.locator('#login').fill(server.login);
  await page.locator('#password').fill(password);
  await page.getByRole('button', { name: /sign in|entrar/i }).click();
}

// Waits until the list has settled, then reads its rows.
export async function studyRows(page) {
  await page.waitForFunction(() => document.querySelector('.results')?.dataset.loadedFor
    === new URLSearchParams(location.search).toString());
  return page.$$eval('table.studies tbody tr', (rows) => rows.map((row) => {
    const cells = [...row.querySelectorAll('td')].map((cell) => cell.textContent.trim());
    return { name: cells[0], id: cells[1], sex: cells[2], date: cells[4], modality: cells[5], series: Number(cells[8]),
      objects: Number(cells[9]) };
  }));
}

export async function search(page, fields) {
  await page.getByRole('button', { name: /clear filters/i }).click();
  await page.waitForURL((url) => !url.search.includes('name='));
  for (const [id, value] of Object.entries(fields)) await page.locator(id).fill(value);
  await page.getByRole('button', { name: /^search$/i }).click();
}

// Sign-in, the list with right counts, filters, sort both ways, paging, reload.
export async function listScenario(page, server, manifest) {
  await page.goto(`${server.origin}/`);
  await page.waitForURL(/\/sign-in/);
  await signIn(page, server, { password: 'wrong' });
  await assert.doesNotReject(page.getByText('Wrong login or password.').waitFor());
  assert.equal(await page.locator('#password').inputValue(), '', 'the password is not kept');
  await signIn(page, server);
  await page.waitForURL(/\/studies/);
  let rows = await studyRows(page);
  const total = manifest.studies.length;
  assert.equal(rows.length, Math.min(25, total));
  assert.match(await page.locator('.pager').textContent(), new RegExp(`of ${total}`));

  await search(page, { '#f-name': 'doe' });
  rows = await studyRows(page);
  assert.deepEqual(rows.map((r) => r.name).sort(), ['DOE, JANE', 'DOE, JOHN']);
  const john = rows.find((r) => r.name === 'DOE, JOHN');
  assert.equal(john.series, 3);
  assert.equal(john.objects, 5);
  assert.equal(john.date, '03/15/2024');
  assert.equal(rows.find((r) => r.name === 'DOE, JANE').objects, 2);

  await search(page, { '#f-name': 'nobody' });
  assert.deepEqual(await studyRows(page), []);
  await page.getByText('No study matches these filters.').waitFor();

  await search(page, { '#f-name': '*ich*' });
  assert.deepEqual((await studyRows(page)).map((r) => r.name), ['ROE, RICHARD']);

  await search(page, {});
  await page.getByRole('checkbox', { name: 'MR' }).check();
  await page.getByRole('checkbox', { name: 'US' }).check();
  await page.getByRole('button', { name: /^search$/i }).click();
  await page.waitForURL(/mod=MR%2CUS|mod=MR,US/);
  rows = await studyRows(page);
  assert.deepEqual(rows.map((r) => r.name).sort(), ['DOE, JANE', 'MULTI, FRAME', 'ZED, ULTRA']);

  await search(page, { '#f-from': '2024-01-01', '#f-to': '2024-02-15' });
  rows = await studyRows(page);
  assert.deepEqual(rows.map((r) => r.name).sort(), ['DOE, JANE', 'ZED, ULTRA']);

  // Sort by patient ID both ways, over the named patients only.
  await search(page, { '#f-pid': 'P-*' });
  await page.getByRole('button', { name: 'Patient ID' }).click();
  await page.waitForURL(/sort=pid&dir=asc/);
  const ascending = (await studyRows(page)).map((r) => r.id);
  assert.deepEqual(ascending, [...ascending].sort());
  assert.equal(ascending.length, 5);
  await page.getByRole('button', { name: 'Patient ID' }).click();
  await page.waitForURL(/sort=pid&dir=desc/);
  assert.deepEqual((await studyRows(page)).map((r) => r.id), [...ascending].reverse());
  assert.equal(await page.locator('th[aria-sort="descending"]').count(), 1);

  // Pages of the whole list, sorted by patient name (over 50 studies).
  assert.ok(total > 50, 'enough studies for pages of 25 and 50');
  await search(page, {});
  await page.getByRole('button', { name: 'Patient name' }).click();
  await page.waitForURL(/sort=patientName&dir=asc/);
  const firstPage = await studyRows(page);
  await page.getByRole('button', { name: 'Next', exact: true }).click();
  await page.waitForURL(/page=2/);
  rows = await studyRows(page);
  assert.equal(rows.length, 25);
  assert.match(await page.locator('.pager').textContent(), new RegExp(`26–50 of ${total}`));
  const names = [...firstPage, ...rows].map((r) => r.name);
  assert.deepEqual(names, [...names].sort(), 'pages continue the order');
  await page.getByRole('button', { name: 'Last', exact: true }).click();
  await page.waitForURL(new RegExp(`page=${Math.ceil(total / 25)}`));
  assert.equal((await studyRows(page)).length, total - 25 * (Math.ceil(total / 25) - 1));
  await page.locator('#page-size').selectOption('50');
  await page.waitForURL(/size=50/);
  assert.equal((await studyRows(page)).length, 50);
  await page.getByRole('button', { name: 'Next', exact: true }).click();
  await page.waitForURL(/page=2/);
  const secondOf50 = await studyRows(page);
  assert.equal(secondOf50.length, total - 50);
  await page.reload();
  assert.deepEqual(await studyRows(page), secondOf50, 'reload shows the same page');
  await page.goBack();
  await page.waitForURL((url) => !url.search.includes('page=2'));
  assert.equal((await studyRows(page)).length, 50);

  // Filters, sort and page all survive a reload.
  await search(page, { '#f-name': 'doe', '#f-from': '2024-01-01' });
  await page.getByRole('button', { name: 'Study date' }).click();
  await page.waitForURL(/sort=date&dir=asc/);
  const before = await studyRows(page);
  await page.reload();
  assert.deepEqual(await studyRows(page), before);
  assert.equal(await page.locator('#f-name').inputValue(), 'doe');
  assert.equal(await page.locator('#f-from').inputValue(), '2024-01-01');
  assert.equal(await page.locator('th[aria-sort="ascending"] button').textContent(), 'Study date▲');
}
