// Steps of the administration screens' end-to-end tests, shared by the
// PostgreSQL and MariaDB runs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { freePort, startTool, stopTool } from './services.mjs';

// The test's own API calls go with the page's session: the server keeps one
// session per client address, so a login of their own would end the page's.
export function apiOf(page, server) {
  return async (path, options = {}) => {
    const sid = (await page.context().cookies()).find((cookie) => cookie.name === 'sid').value;
    return fetch(server.origin + path, { ...options, headers: { ...options.headers, Cookie: `sid=${sid}` } });
  };
}

export async function signedInPage(page, server, path) {
  await page.goto(`${server.origin}${path}`);
  // Signed out, the first request's 401 leads to the sign-in form.
  await page.locator('#login, [data-loaded-for]').first().waitFor();
  if (await page.locator('#login').count()) {
    await page.locator('#login').fill(server.login);
    await page.locator('#password').fill(server.password);
    await page.getByRole('button', { name: /sign in|entrar/i }).click();
    await page.waitForURL((url) => !url.pathname.startsWith('/sign-in'));
  }
}

// One secondary-capture object of a new study, written by pydicom.
export function makeObject(path, patient) {
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import generate_uid, ExplicitVRLittleEndian
meta = FileMetaDataset(); meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
meta.MediaStorageSOPInstanceUID = generate_uid(); meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset(); ds.file_meta = meta; ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID; ds.StudyInstanceUID = generate_uid()
ds.SeriesInstanceUID = generate_uid(); ds.PatientName = sys.argv[2]; ds.PatientID = sys.argv[2][:8]; ds.Modality = 'OT'
ds.StudyDate = '20240101'
ds.is_little_endian = True; ds.is_implicit_VR = False
ds.save_as(sys.argv[1], write_like_original=False)`, path, patient]);
  return path;
}

// Waits until the screen's list has settled.
export const settled = (page) => page.waitForFunction(() => document.querySelector('.results')?.dataset.loadedFor);

export const rowOf = (page, text) => page.locator('tbody tr', { hasText: text });

// Add, echo both ways, edit the port, delete; a DICOMweb client beside it.
export async function aeTitleScenario(page, server) {
  const api = apiOf(page, server);
  const port = await freePort();
  const peer = startTool('storescp', ['-aet', 'WEBPEER', port.toString()]);
  try {
    await signedInPage(page, server, '/network/aetitles');
    await settled(page);
    await page.getByRole('button', { name: 'Add AE title' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('AE title', { exact: true }).fill('WEBPEER');
    await dialog.getByLabel('Address').fill('127.0.0.1');
    await dialog.getByLabel('Port').fill('1');
    await dialog.getByLabel('Port').fill(String(port));
    await dialog.getByLabel('Store').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const row = rowOf(page, 'WEBPEER');
    await row.waitFor();
    await row.getByRole('button', { name: 'Echo' }).click();
    await row.getByText('Succeeded.').waitFor();

    await stopTool(peer);
    await row.getByRole('button', { name: 'Echo' }).click();
    await row.locator('.result-failed').waitFor();

    const newPort = port + 1;
    await row.getByRole('button', { name: 'Edit WEBPEER' }).click();
    await dialog.getByLabel('Port').fill(String(newPort));
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await rowOf(page, String(newPort)).waitFor();
    const stored = (await (await api('/v2/aetitles')).json()).find((entry) => entry.title === 'WEBPEER');
    assert.equal(stored.port, newPort);
    assert.equal(stored.allowStore, true);

    // A refusal keeps the form and its input, and nothing is reported as saved.
    await row.getByRole('button', { name: 'Edit WEBPEER' }).click();
    await dialog.getByLabel('AE title', { exact: true }).fill('BACK\\SLASH');
    await dialog.getByRole('button', { name: 'Save' }).click();
    // Told with the field's label, not the server's member name.
    await dialog.getByText('AE title must not contain a backslash (\\) or control characters.').waitFor();
    assert.equal(await dialog.getByLabel('AE title', { exact: true }).inputValue(), 'BACK\\SLASH');
    assert.equal(await dialog.getByRole('button', { name: 'Save' }).isEnabled(), true, 'the change is still unsaved');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // A second peer with the same title is refused, in the user's language;
    // nothing is stored.
    const dicomEntries = async () => (await (await api('/v2/aetitles?type=dicom')).json()).length;
    const before = await dicomEntries();
    await page.locator('#language').selectOption('pt');
    await settled(page);
    await page.getByRole('button', { name: 'Adicionar título AE' }).click();
    await dialog.getByLabel('Título AE', { exact: true }).fill('WEBPEER');
    await dialog.getByLabel('Endereço').fill('127.0.0.2');
    await dialog.getByLabel('Porta').fill('104');
    await dialog.getByRole('button', { name: 'Salvar' }).click();
    await dialog.getByText('O título AE WEBPEER já está em uso por outra entrada deste tipo.').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('#language').selectOption('en');
    await settled(page);
    assert.equal(await dicomEntries(), before);

    await page.getByRole('button', { name: 'Add AE title' }).click();
    await dialog.getByLabel('Kind').selectOption('wado');
    assert.equal(await dialog.getByLabel('Port').count(), 0, 'a DICOMweb client has no port');
    await dialog.getByLabel('Address').fill('127.0.0.1');
    await dialog.getByLabel('Find').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await rowOf(page, 'DICOMweb client').waitFor();
    const clients = (await (await api('/v2/aetitles?type=wado')).json());
    assert.deepEqual(clients.map((c) => [c.address, c.allowFind]), [['127.0.0.1', true]]);

    await row.getByRole('button', { name: 'Delete WEBPEER' }).click();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.waitFor({ state: 'detached' });
    assert.equal((await (await api('/v2/aetitles')).json()).some((entry) => entry.title === 'WEBPEER'), false);
    return { port: newPort };
  } finally {
    await stopTool(peer);
  }
}

// A device on a fresh folder added, edited, deleted; the device that holds
// the stored objects refuses a path that is not there.
export async function storageScenario(page, server, folder) {
  const api = apiOf(page, server);
  const devices = async () => (await (await api('/v2/storages')).json());
  await signedInPage(page, server, '/storage');
  await settled(page);
  const dialog = page.getByRole('dialog');
  await page.getByRole('button', { name: 'Add storage device' }).click();
  await dialog.getByLabel('Path').fill(folder);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  const row = rowOf(page, folder);
  await row.waitFor();
  assert.match(await row.textContent(), /\d+(\.\d)? (MB|GB|TB)/);
  assert.ok((await devices()).some((d) => d.storagePath === folder && d.enabled));

  await row.getByRole('button', { name: `Edit ${folder}` }).click();
  const save = dialog.getByRole('button', { name: 'Save' });
  assert.equal(await save.isDisabled(), true, 'nothing changed yet');
  await dialog.getByLabel(/Enabled/).uncheck();
  await save.click();
  await dialog.waitFor({ state: 'detached' });
  await row.getByText('Disabled').waitFor();
  assert.equal((await devices()).find((d) => d.storagePath === folder).enabled, false);

  await row.getByRole('button', { name: `Delete ${folder}` }).click();
  await dialog.getByRole('button', { name: 'Remove the records, keep the files' }).waitFor();
  await dialog.getByRole('button', { name: 'Remove the records and the files' }).click();
  await dialog.waitFor({ state: 'detached' });
  await row.waitFor({ state: 'detached' });
  assert.equal((await devices()).some((d) => d.storagePath === folder), false);

  // The device that holds the stored objects.
  assert.doesNotMatch(await server.store([makeObject(join(folder, '..', 'held.dcm'), 'HELD^OBJECT')]), /E: /);
  const holding = rowOf(page, server.storage);
  await holding.getByRole('button', { name: `Edit ${server.storage}` }).click();
  await dialog.getByLabel('Path').fill(`${server.storage}-missing`);
  await dialog.getByLabel(/Enabled/).uncheck();
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('Path must be an existing folder on the server.').waitFor();
  assert.equal(await dialog.getByLabel('Path').inputValue(), `${server.storage}-missing`, 'the input is kept');
  await page.keyboard.press('Escape');
  assert.equal((await devices()).find((d) => d.storagePath === server.storage).enabled, true);
}

// A schedule row added, edited, removed; the resource agrees after each step.
export async function scheduleScenario(page, server) {
  const api = apiOf(page, server);
  const rows = async () => (await (await api('/v2/tasks/schedule')).json())
    .map((r) => [r.taskType, r.dayOfWeek, r.startTime, r.endTime]);
  await signedInPage(page, server, '/maintenance');
  await settled(page);
  const dialog = page.getByRole('dialog');
  await page.getByRole('button', { name: 'Add schedule row' }).click();
  await dialog.getByLabel('Task').selectOption({ label: 'Compression' });
  await dialog.getByLabel('Day').selectOption({ label: 'Wednesday' });
  await dialog.getByLabel('Start time').fill('01:30');
  await dialog.getByLabel('End time').fill('04:00');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  const row = rowOf(page, 'Wednesday');
  await row.waitFor();
  assert.deepEqual(await rows(), [[1, 2, '01:30:00', '04:00:00']]);

  // The end before the start: told with the fields' labels, nothing saved.
  await row.getByRole('button', { name: /^Edit/ }).click();
  await dialog.getByLabel('End time').fill('01:00');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('End time must not be before Start time.').waitFor();
  assert.deepEqual(await rows(), [[1, 2, '01:30:00', '04:00:00']]);
  await dialog.getByLabel('Day').selectOption({ label: 'Sunday' });
  await dialog.getByLabel('End time').fill('05:15');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await rowOf(page, 'Sunday').waitFor();
  assert.deepEqual(await rows(), [[1, 6, '01:30:00', '05:15:00']]);

  await rowOf(page, 'Sunday').getByRole('button', { name: /^Remove/ }).click();
  await page.getByText('No task is scheduled.').waitFor();
  assert.deepEqual(await rows(), []);
}

// Five wrong passwords lock sign-in from this address: the sixth attempt,
// even with the right password, shows the wait as a sign-in message. Run it
// last: the address stays locked for a minute.
export async function signInThrottleScenario(page, server) {
  await page.goto(`${server.origin}/sign-in`);
  await page.locator('#language').selectOption('en');
  const attempt = async (password) => {
    await page.locator('#login').fill(server.login);
    await page.locator('#password').fill(password);
    const answered = page.waitForResponse((r) => r.url().endsWith('/v2/login'));
    await page.getByRole('button', { name: 'Sign in' }).click();
    return (await answered).status();
  };
  for (let i = 0; i < 5; ++i) assert.equal(await attempt(`wrong-${i}`), 401);
  await page.getByText('Wrong login or password.').waitFor();
  assert.equal(await attempt(server.password), 429);
  await page.getByRole('alert').getByText('Too many failed sign-ins from this address. Try again in 1 minute.').waitFor();
  assert.ok(new URL(page.url()).pathname.startsWith('/sign-in'), 'still on the sign-in page');
}
