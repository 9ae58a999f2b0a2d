// The study list end to end on MariaDB: sign-in, counts, filters, sort, paging.
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath } from './support/services.mjs';
import { storeAll, listScenario, makeFixtures, sliceOrderAndUndatedScenario, storeSlicesAndUndated }
  from './support/steps.mjs';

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

  let page;
  test('sign-in, counts, filters, sort both ways, paging, reload', async () => {
    page = await newPage(browser);
    await listScenario(page, server, manifest);
  });

  test('a 30-slice series steps in instance-number order; undated studies come last both ways', async () => {
    const slices = await storeSlicesAndUndated(server, manifest.folder);
    await sliceOrderAndUndatedScenario(page, server, slices);
  });
});
