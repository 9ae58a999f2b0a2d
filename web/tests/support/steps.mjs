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
  // Signed out, one request asks for the session and leads to the sign-in.
  const refused = [];
  const onResponse = (answer) => answer.status() === 401 && refused.push(new URL(answer.url()).pathname);
  page.on('response', onResponse);
  await page.goto(`${server.origin}/`);
  await page.waitForURL(/\/sign-in/);
  await page.locator('#login').waitFor();
  page.off('response', onResponse);
  assert.deepEqual(refused, ['/v2/about']);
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

// A 30-slice CT series (instance numbers 1 to 30, sent in shuffled order) and
// two studies without a date, written by pydicom into folder and stored.
export async function storeSlicesAndUndated(server, folder) {
  const written = execFileSync('/usr/bin/python3', ['-c', `
import json, os, random, sys
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid
folder = sys.argv[1]
study, series = generate_uid(), generate_uid()
numbers = list(range(1, 31))
random.Random(7).shuffle(numbers)
files, uids = [], {}
for number in numbers:
    ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    ds.PatientName, ds.PatientID = "SLICE^ORDER", "P-SLICES"
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
    ds.StudyDate, ds.SeriesNumber, ds.SeriesDescription = "20240320", 1, "Thirty slices"
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.InstanceNumber = number
    uids[number] = ds.SOPInstanceUID
    files.append(os.path.join(folder, f"slice-{number}.dcm"))
    ds.save_as(files[-1])
for index in (1, 2):
    ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    ds.PatientName, ds.PatientID = f"UNDATED^N{index}", f"P-UNDATED{index}"
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    for keyword in ("StudyDate", "SeriesDate", "AcquisitionDate", "ContentDate"):
        if keyword in ds:
            delattr(ds, keyword)
    files.append(os.path.join(folder, f"undated-{index}.dcm"))
    ds.save_as(files[-1])
print(json.dumps({"study": study, "series": series, "uids": uids, "files": files}))
`, folder]).toString();
  const slices = JSON.parse(written);
  const output = await server.store(slices.files);
  assert.doesNotMatch(output, /E: /, output);
  return slices;
}

// The slices list and step in instance-number order; undated studies come
// after the dated ones whichever way the dates are sorted.
export async function sliceOrderAndUndatedScenario(page, server, slices) {
  await page.goto(`${server.origin}/studies/${slices.study}/series/${slices.series}`);
  // Another page's sign-in from this address may have ended this page's session.
  await page.locator('#login, .object-button').first().waitFor();
  if (await page.locator('#login').count()) await signIn(page, server);
  const buttons = page.locator('.object-button');
  await buttons.first().waitFor();
  const listed = await buttons.allTextContents();
  assert.deepEqual(listed.map((text) => text.trim()), Array.from({ length: 30 }, (_, i) => `Object ${i + 1}`));
  await buttons.first().click();
  await page.waitForURL((url) => url.searchParams.get('object') === slices.uids[1]);
  await page.locator('body').focus();
  for (let position = 2; position <= 11; ++position) {
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((text) => document.querySelector('#viewer-heading')?.textContent === text,
      `Object ${position} of 30`);
    assert.equal(new URL(page.url()).searchParams.get('object'), slices.uids[position], `object ${position}`);
  }
  assert.equal(await page.locator('.object-button[aria-current="true"]').textContent(), 'Object 11');
  // Two presses in one task, before the page can render: two steps, none lost.
  await page.evaluate(() => {
    for (let press = 0; press < 2; ++press)
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
  });
  await page.waitForFunction(() => document.querySelector('#viewer-heading')?.textContent === 'Object 13 of 30');
  assert.equal(new URL(page.url()).searchParams.get('object'), slices.uids[13]);

  await page.goto(`${server.origin}/studies`);
  await studyRows(page);
  await search(page, { '#f-pid': 'P-*' });
  for (const direction of ['asc', 'desc']) {
    const wanted = new RegExp(`sort=date&dir=${direction}`);
    for (let click = 0; click < 2 && !wanted.test(page.url()); ++click) {
      const from = page.url();
      const moved = page.waitForURL((url) => url.toString() !== from);
      await page.getByRole('button', { name: 'Study date' }).click();
      await moved;
    }
    await page.waitForURL(wanted);
    const rows = await studyRows(page);
    const dated = rows.filter((row) => row.date);
    assert.deepEqual(rows.slice(-2).map((row) => row.name).sort(), ['UNDATED, N1', 'UNDATED, N2'], direction);
    assert.ok(dated.length >= 5, direction);
    const times = dated.map((row) => Date.parse(row.date));
    const sorted = [...times].sort((a, b) => (direction === 'asc' ? a - b : b - a));
    assert.deepEqual(times, sorted, direction);
  }
}
