// Pages of other origins in the browser of a registered workstation: they
// read nothing from the DICOMweb port, store nothing, and change nothing on
// the administration port even with the session cookie along; pages of the
// server's own origin and of a configured origin keep working. A page whose
// own name is re-pointed at the server (DNS rebinding) reads nothing from
// either port. On both databases.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, newPage } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath, freePort } from './support/services.mjs';
import { makeObject, signedInPage } from './support/admin-steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

// A bare page on a port of its own: another origin of the same host.
async function pageServer(port) {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!doctype html><title>other site</title>');
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return server;
}

async function studyCount(server) {
  const answer = await fetch(`${server.dicomwebOrigin}/studies`, { headers: { accept: 'application/dicom+json' } });
  if (answer.status === 204) return 0;
  assert.equal(answer.status, 200);
  return (await answer.json()).length;
}

// Runs fetch in the page; "refused" when the browser keeps the answer from it.
function fetchIn(page, url, init = {}) {
  return page.evaluate(async ({ url, init }) => {
    if (init.base64) {
      init.body = Uint8Array.from(atob(init.base64), (c) => c.charCodeAt(0));
      delete init.base64;
    }
    try {
      const answer = await fetch(url, init);
      return { status: answer.status, type: answer.type, text: init.mode === 'no-cors' ? '' : await answer.text() };
    } catch (error) {
      return { refused: true, error: String(error) };
    }
  }, { url, init });
}

for (const driver of ['QPSQL', 'QMYSQL']) {
  describe(`pages of other origins (${driver})`, { skip }, () => {
    let server;
    let browser;
    let page;
    let scratch;
    let foreign;
    let allowed;
    let dicomBase64;

    before(async () => {
      scratch = mkdtempSync(join(tmpdir(), 'pacs-web-origin-'));
      const foreignPort = await freePort();
      const allowedPort = await freePort();
      foreign = await pageServer(foreignPort);
      allowed = await pageServer(allowedPort);
      foreign.origin = `http://127.0.0.1:${foreignPort}`;
      allowed.origin = `http://127.0.0.1:${allowedPort}`;
      server = new PacsServer({ driver, dicomweb: true, extraSettings: `allowed_origins=${allowed.origin}` });
      await server.setUp();
      // The workstation's address is a registered DICOMweb client with every right.
      await server.database.sql("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
        + "VALUES ('WORKSTATION', 'viewer', '127.0.0.1', 0, 15, 2)");
      await server.start();
      const stored = join(scratch, 'stored.dcm');
      makeObject(stored, 'ORIGIN^STORED');
      await server.store([stored]);
      const extra = join(scratch, 'extra.dcm');
      makeObject(extra, 'ORIGIN^FOREIGN');
      dicomBase64 = readFileSync(extra).toString('base64');
      browser = await launchBrowser();
      page = await newPage(browser);
      await signedInPage(page, server, '/');
    });

    after(async () => {
      await browser?.close();
      await server?.tearDown();
      foreign?.close();
      allowed?.close();
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    });

    test('a foreign page reads and stores nothing over DICOMweb', async () => {
      assert.equal(await studyCount(server), 1);
      const other = await page.context().newPage();
      await other.goto(`${foreign.origin}/`);
      const read = await fetchIn(other, `${server.dicomwebOrigin}/studies`);
      assert.ok(read.refused, JSON.stringify(read));
      const preflighted = await fetchIn(other, `${server.dicomwebOrigin}/studies`, {
        method: 'POST', headers: { 'content-type': 'application/dicom' }, base64: dicomBase64,
      });
      assert.ok(preflighted.refused, JSON.stringify(preflighted));
      // A "simple" request needs no preflight: it must be refused by the server itself.
      await fetchIn(other, `${server.dicomwebOrigin}/studies`, {
        method: 'POST', mode: 'no-cors', headers: { 'content-type': 'text/plain' }, base64: dicomBase64,
      });
      assert.equal(await studyCount(server), 1);
      await other.close();
    });

    test('a configured origin reads, without credentials', async () => {
      const viewer = await page.context().newPage();
      await viewer.goto(`${allowed.origin}/`);
      const read = await fetchIn(viewer, `${server.dicomwebOrigin}/studies`, {
        headers: { accept: 'application/dicom+json' },
      });
      assert.equal(read.status, 200, JSON.stringify(read));
      assert.equal(JSON.parse(read.text).length, 1);
      await viewer.close();
    });

    test('a page whose name is re-pointed at the server reads nothing', async () => {
      // The browser now resolves the attacker's name to the server, as after a
      // DNS rebinding: what a page of that name fetches goes to the server.
      const rebound = await launchBrowser({ args: ['--host-resolver-rules=MAP rebind.example 127.0.0.1'] });
      try {
        const page = await newPage(rebound);
        const ports = [
          { port: server.dicomwebPort, document: '/studies', path: '/studies', served: 200 },
          { port: server.httpPort, document: '/robots.txt', path: '/v2/about', served: 401 },
        ];
        for (const { port, document, path, served } of ports) {
          for (const [name, refused] of [['rebind.example', true], ['localhost', false]]) {
            const origin = `http://${name}:${port}`;
            // A document of that origin: under the foreign name not even that is served.
            const opened = await page.goto(`${origin}${document}`);
            assert.equal(opened.status(), refused ? 403 : 200, `${origin}${document}`);
            // Same origin for the browser: no preflight, the answer readable;
            // over plain http without a Referer the page sends no Origin nor
            // Sec-Fetch-* either.
            for (const referrerPolicy of ['strict-origin-when-cross-origin', 'no-referrer']) {
              const read = await fetchIn(page, `${origin}${path}`, {
                referrerPolicy, headers: { accept: 'application/dicom+json' },
              });
              assert.equal(read.status, refused ? 403 : served, `${origin}${path} ${referrerPolicy}: ${JSON.stringify(read)}`);
              assert.equal(read.text.includes('ORIGIN^STORED'), !refused && port === server.dicomwebPort);
            }
          }
        }
      } finally {
        await rebound.close();
      }
    });

    test('a foreign page changes nothing on the administration port', async () => {
      const cookieNow = () => fetchIn(page, '/v2/http-access/master-cookie').then((answer) => answer.text);
      const before = await cookieNow();
      const other = await page.context().newPage();
      await other.goto(`${foreign.origin}/`);
      await fetchIn(other, `${server.origin}/v2/http-access/master-cookie/update`, {
        method: 'POST', mode: 'no-cors', credentials: 'include',
      });
      // A form posted from there, as a page would do without script.
      await other.setContent(`<form method="post" action="${server.origin}/v2/http-access/master-cookie/update">
        <input name="x" value="1"></form>`);
      await Promise.all([other.waitForLoadState('load'), other.locator('form').evaluate((form) => form.submit())]);
      await other.waitForTimeout(500);
      assert.equal(await cookieNow(), before);
      await other.close();

      // The server's own pages go on changing it.
      const own = await fetchIn(page, '/v2/http-access/master-cookie/update', { method: 'POST' });
      assert.equal(own.status, 200, JSON.stringify(own));
      assert.notEqual(await cookieNow(), before);
    });
  });
}
