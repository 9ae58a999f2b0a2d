// End-to-end: the administration screens on PostgreSQL, driven in Debian's
// chromium: AE titles with a real storescp, certificates, storage devices,
// the maintenance schedule, screenshots, axe and a keyboard-only run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchBrowser, newPage, seriousViolations } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath, freePort, startTool, stopTool } from './support/services.mjs';
import { aeTitleScenario, apiOf, rowOf, settled, signedInPage, scheduleScenario, storageScenario } from './support/admin-steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

describe('administration screens on PostgreSQL', { skip }, () => {
  let server;
  let browser;
  let page;
  let scratch;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'pacs-web-admin-'));
    server = new PacsServer({ driver: 'QPSQL' });
    await server.setUp();
    await server.start();
    browser = await launchBrowser();
    page = await newPage(browser);
  });

  after(async () => {
    await browser?.close();
    await server?.tearDown();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('AE titles: add, echo both ways, edit, refusal kept, DICOMweb client, delete', async () => {
    await aeTitleScenario(page, server);
  });

  test('an added peer is offered by the study browser\'s Send to list', async () => {
    const api = apiOf(page, server);
    const created = await api('/v2/aetitles', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ type: 'dicom', title: 'SENDPEER', address: '127.0.0.1', port: 11112 }),
    });
    assert.equal(created.status, 201);
    const fixture = join(scratch, 'one.dcm');
    execFileSync('/usr/bin/python3', ['-c', `
import pydicom, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import generate_uid, ExplicitVRLittleEndian
meta = FileMetaDataset(); meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
meta.MediaStorageSOPInstanceUID = generate_uid(); meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset(); ds.file_meta = meta; ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID; ds.StudyInstanceUID = generate_uid()
ds.SeriesInstanceUID = generate_uid(); ds.PatientName = 'SEND^TARGET'; ds.PatientID = 'S1'; ds.Modality = 'OT'
ds.StudyDate = '20240101'
ds.is_little_endian = True; ds.is_implicit_VR = False
ds.save_as(sys.argv[1], write_like_original=False)`, fixture]);
    assert.doesNotMatch(await server.store([fixture]), /E: /);
    await signedInPage(page, server, '/studies?name=SEND');
    await page.getByRole('link', { name: 'SEND, TARGET' }).click();
    await page.getByRole('group', { name: 'Study actions' }).getByRole('button', { name: 'Send to…' }).click();
    const options = await page.locator('#send-destination option').allTextContents();
    assert.ok(options.some((text) => text.startsWith('SENDPEER')), options.join(' | '));
    await page.keyboard.press('Escape');
  });

  test('a certificate uploaded for a peer: the restart banner and the system status say so', async () => {
    const certificate = join(scratch, 'peer.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(scratch, 'peer.key'),
      '-out', certificate, '-days', '2', '-subj', '/CN=peer'], { stdio: 'ignore' });
    await signedInPage(page, server, '/network/aetitles');
    await settled(page);
    const row = rowOf(page, 'SENDPEER');
    assert.equal(await page.locator('.banner').count(), 0, 'no restart pending yet');
    await row.locator('input[type="file"]').setInputFiles(certificate);
    await page.locator('.banner').waitFor();
    await row.getByText('Set', { exact: true }).waitFor();
    const status = await (await apiOf(page, server)('/v2/system/status')).json();
    assert.equal(status.needRestart, true);
    await row.getByRole('button', { name: 'Remove the certificate of SENDPEER' }).click();
    await row.getByText('None', { exact: true }).waitFor();
  });

  test('storage devices: add, edit, delete; the device holding objects refuses a missing path', async () => {
    await storageScenario(page, server, mkdtempSync(join(scratch, 'device-')));
  });

  test('maintenance schedule: row added, edited, removed, the resource agrees', async () => {
    await scheduleScenario(page, server);
  });

  test('screenshots of every screen, both sizes and languages, with no serious axe violation', async () => {
    const out = artifactsDir();
    const problems = [];
    const screens = [['aetitles', '/network/aetitles'], ['storage', '/storage'], ['maintenance', '/maintenance']];
    for (const language of ['en', 'pt']) {
      for (const [width, height] of [[1280, 800], [768, 1024]]) {
        const shot = await newPage(browser, { width, height, locale: language === 'pt' ? 'pt-BR' : 'en-US' });
        for (const [name, path] of screens) {
          await signedInPage(shot, server, path);
          await settled(shot);
          await shot.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
          await shot.screenshot({ path: join(out, `admin-${name}-${language}-${width}x${height}.png`) });
          for (const violation of await seriousViolations(shot)) problems.push(`${name} ${language} ${width}: ${violation}`);
        }
        await shot.context().close();
      }
    }
    assert.deepEqual(problems, []);
  });

  test('keyboard only: add an AE title and echo it', async () => {
    const port = await freePort();
    const peer = startTool('storescp', ['-aet', 'KEYPEER', String(port)]);
    const keys = await newPage(browser);
    try {
      await signedInPage(keys, server, '/network/aetitles');
      await settled(keys);
      const tabTo = async (check) => {
        for (let i = 0; i < 120; ++i) {
          await keys.keyboard.press('Tab');
          if (await keys.evaluate(check)) return;
        }
        throw new Error('not reached by Tab');
      };
      await tabTo(() => document.activeElement?.textContent === 'Add AE title');
      await keys.keyboard.press('Enter');
      await tabTo(() => document.activeElement?.id === 'ae-title');
      await keys.keyboard.type('KEYPEER');
      await keys.keyboard.press('Tab');
      await keys.keyboard.type('127.0.0.1');
      await keys.keyboard.press('Tab');
      await keys.keyboard.press('Control+A');
      await keys.keyboard.type(String(port));
      await keys.keyboard.press('Enter');
      await keys.getByRole('dialog').waitFor({ state: 'detached' });
      const row = rowOf(keys, 'KEYPEER');
      await row.waitFor();
      await tabTo(() => document.activeElement?.textContent === 'Echo'
        && document.activeElement.closest('tr')?.textContent.includes('KEYPEER'));
      await keys.keyboard.press('Enter');
      await row.getByText('Succeeded.').waitFor();
    } finally {
      await keys.context().close();
      await stopTool(peer);
    }
  });
});
