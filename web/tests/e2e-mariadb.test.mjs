// The study list end to end on MariaDB: sign-in, counts, filters, sort, paging.
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath } from './support/services.mjs';
import { storeAll, listScenario, makeFixtures } from './support/steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

describe('web front-end study list on MariaDB', { skip }, () => {
  let server;
  let browser;
  let manifest;

  before(async () => {
    manifest = makeFixtures(60);
    server = new PacsServer({ driver: 'QMYSQL' });
    await server.setUp();
    await server.start();
    await storeAll(server, manifest);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.tearDown();
    if (manifest) rmSync(manifest.folder, { recursive: true, force: true });
  });

  test('sign-in, counts, filters, sort both ways, paging, reload', async () => {
    await listScenario(await newPage(browser), server, manifest);
  });
});
