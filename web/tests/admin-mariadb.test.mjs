// The AE title, storage and schedule screens end to end on MariaDB.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newPage } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath } from './support/services.mjs';
import { aeTitleScenario, scheduleScenario, signInThrottleScenario, storageScenario } from './support/admin-steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

describe('administration screens on MariaDB', { skip }, () => {
  let server;
  let browser;
  let page;
  let scratch;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'pacs-web-admin-'));
    server = new PacsServer({ driver: 'QMYSQL' });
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

  test('AE titles: add, echo both ways, edit, DICOMweb client, delete', async () => {
    await aeTitleScenario(page, server);
  });

  test('storage devices: add, edit, delete, refusal', async () => {
    await storageScenario(page, server, mkdtempSync(join(scratch, 'device-')));
  });

  test('maintenance schedule: added, edited, removed', async () => {
    await scheduleScenario(page, server);
  });

  // Last: it locks sign-in from this address for a minute.
  test('sign-in throttle: the sixth attempt after five wrong passwords shows the wait', async () => {
    await signInThrottleScenario(page, server);
  });
});
