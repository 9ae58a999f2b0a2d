// End-to-end: the administration screens on PostgreSQL, driven in Debian's
// chromium: AE titles with a real storescp, certificates, storage devices,
// the maintenance schedule, screenshots, axe and a keyboard-only run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchBrowser, newPage, seriousViolations } from './support/browser.mjs';
import { PacsServer } from './support/server.mjs';
import { chromiumPath, freePort, serviceSetting, startTool, stopTool, tool } from './support/services.mjs';
import { aeTitleScenario, apiOf, makeObject, rowOf, scheduleScenario, settled, signedInPage, signInThrottleScenario,
  storageScenario } from './support/admin-steps.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed: scripts/install-deps installs it';

// Waits for the test SMTP server to have received a message holding the token; removes it.
async function mailArrived(token) {
  const folder = serviceSetting('PACS_TEST_SMTP_MAIL_DIR');
  for (let attempt = 0; attempt < 200; ++attempt) {
    for (const name of existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith('.eml')) : []) {
      const path = join(folder, name);
      let text = '';
      try { text = readFileSync(path, 'utf8'); } catch { continue; }
      if (text.includes(token)) {
        rmSync(path, { force: true });
        rmSync(path.replace(/\.eml$/, '.json'), { force: true });
        return true;
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const panel = (page, id) => page.locator(`section[aria-labelledby="${id}-heading"]`);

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
    page.console = [];
    page.on('console', (message) => page.console.push(message.text()));
  });

  after(async () => {
    await browser?.close();
    await server?.tearDown();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('AE titles: add, echo both ways, edit, refusal kept, DICOMweb client, delete', async () => {
    await aeTitleScenario(page, server);
  });

  test('DICOMweb port changed: the answer asks for a restart and the banner shows it', async () => {
    await signedInPage(page, server, '/settings');
    const wado = panel(page, 'wado');
    await wado.locator('form').waitFor();
    assert.equal(await page.locator('.banner').count(), 0);
    await wado.getByLabel('Port').fill(String(await freePort()));
    const answered = page.waitForResponse((r) => r.url().endsWith('/v2/modules/wado') && r.request().method() === 'PUT');
    await wado.getByRole('button', { name: 'Save' }).click();
    assert.equal((await (await answered).json()).needReboot, true);
    await page.locator('.banner').waitFor();
  });

  test('unsaved changes are asked about before leaving; a save is read out in the live region', async () => {
    await signedInPage(page, server, '/settings');
    const notifications = panel(page, 'notifications');
    await notifications.locator('form').waitFor();
    await notifications.getByLabel('Send warnings to').fill('ward@example.test');
    const asked = [];
    page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Storage' }).click();
    assert.match(asked.join(), /unsaved changes/);
    assert.equal(new URL(page.url()).pathname, '/settings', 'the page stays');
    await notifications.getByRole('button', { name: 'Save' }).click();
    await page.locator('[aria-live="polite"]', { hasText: 'Saved.' }).waitFor();
    assert.equal((await (await apiOf(page, server)('/v2/modules/notifications/email')).json()).defaultEmail,
      'ward@example.test');
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Storage' }).click();
    await page.waitForURL(/\/storage$/);
  });

  test('an added peer is offered by the study browser\'s Send to list', async () => {
    const api = apiOf(page, server);
    const created = await api('/v2/aetitles', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ type: 'dicom', title: 'SENDPEER', address: '127.0.0.1', port: 11112 }),
    });
    assert.equal(created.status, 201);
    const fixture = makeObject(join(scratch, 'one.dcm'), 'SEND^TARGET');
    assert.doesNotMatch(await server.store([fixture]), /E: /);
    await signedInPage(page, server, '/studies?name=SEND');
    await page.getByRole('link', { name: 'SEND, TARGET' }).click();
    await page.getByRole('group', { name: 'Study actions' }).getByRole('button', { name: 'Send to…' }).click();
    // The dialog asks for the peers once it is open: their options come a moment later.
    await page.locator('#send-destination option', { hasText: 'SENDPEER' }).waitFor({ state: 'attached' });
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

    // The server's TLS key: uploaded, then downloaded only as a file, never shown.
    await signedInPage(page, server, '/settings');
    const tls = panel(page, 'tls');
    const keyRow = tls.locator('tr', { hasText: 'Server private key' });
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/tls/scp-private') && r.request().method() === 'PUT');
    await keyRow.locator('input[type="file"]').setInputFiles(join(scratch, 'peer.key'));
    assert.equal((await uploaded).status(), 204);
    const downloaded = page.waitForEvent('download');
    await keyRow.getByRole('button', { name: /^Download the key/ }).click();
    const keyFile = await (await downloaded).path();
    assert.deepEqual(readFileSync(keyFile), readFileSync(join(scratch, 'peer.key')));
    assert.equal((await page.content()).includes('PRIVATE KEY'), false, 'the key is not in the page');
  });

  test('storage devices: add, edit, delete; the device holding objects refuses a missing path', async () => {
    await storageScenario(page, server, mkdtempSync(join(scratch, 'device-')));
  });

  test('maintenance schedule: row added, edited, removed, the resource agrees', async () => {
    await scheduleScenario(page, server);
  });

  test('archiving: each compression level named by its result; a lossy level is saved only once confirmed', async () => {
    const api = apiOf(page, server);
    await signedInPage(page, server, '/maintenance');
    const archiving = panel(page, 'archiving');
    await archiving.locator('form').waitFor();
    const level = archiving.getByLabel('Compression level');
    const labels = await level.locator('option').allTextContents();
    assert.equal(labels.length, 10);
    assert.match(labels[8], /JPEG 2000, lossless/);
    for (const lossy of [1, 5, 7, 9]) assert.match(labels[lossy], /lossy/, `level ${lossy} says it is lossy`);
    for (const lossless of [2, 3, 4, 6, 8]) assert.doesNotMatch(labels[lossless], /lossy/);
    const savedLevel = async () => (await (await api('/v2/tasks/archiving')).json()).compressionLevel;
    const before = await savedLevel();

    // Declined: nothing is sent.
    const questions = [];
    page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
    await level.selectOption('5');
    const puts = () => page.requests.filter((url) => url.endsWith('/v2/tasks/archiving')).length;
    const sentBefore = puts();
    await archiving.getByRole('button', { name: 'Save' }).click();
    await page.waitForTimeout(300);
    assert.equal(questions.length, 1);
    assert.match(questions[0], /Level 5 is lossy/);
    assert.equal(puts(), sentBefore, 'no request after the question was declined');
    assert.equal(await savedLevel(), before);

    // Confirmed: saved as a number.
    page.once('dialog', (dialog) => dialog.accept());
    const saved = page.waitForRequest((r) => r.url().endsWith('/v2/tasks/archiving') && r.method() === 'PUT');
    await archiving.getByRole('button', { name: 'Save' }).click();
    assert.equal(JSON.parse((await saved).postData()).compressionLevel, 5);
    await page.waitForTimeout(300);
    assert.equal(await savedLevel(), 5);

    // A lossless level needs no question.
    let asked = false;
    const onDialog = (dialog) => { asked = true; dialog.dismiss(); };
    page.on('dialog', onDialog);
    await level.selectOption('8');
    const losslessSaved = page.waitForRequest((r) => r.url().endsWith('/v2/tasks/archiving') && r.method() === 'PUT');
    await archiving.getByRole('button', { name: 'Save' }).click();
    await losslessSaved;
    page.off('dialog', onDialog);
    assert.equal(asked, false);
  });

  test('SMTP saved, a test e-mail arrives; a wrong port shows the failure; the password never comes back', async () => {
    const password = serviceSetting('PACS_TEST_SMTP_PASSWORD');
    await signedInPage(page, server, '/settings');
    const smtp = panel(page, 'smtp');
    await smtp.locator('form').waitFor();
    assert.equal(await smtp.getByLabel('Password').getAttribute('autocomplete'), 'new-password');
    await smtp.getByLabel('Server').fill(serviceSetting('PACS_TEST_SMTP_HOST'));
    await smtp.getByLabel('Connection').selectOption('tcp');
    await smtp.getByLabel('Port').fill(serviceSetting('PACS_TEST_SMTP_PORT'));
    await smtp.getByLabel('User').fill(serviceSetting('PACS_TEST_SMTP_USER'));
    await smtp.getByLabel('Password').fill(password);
    await smtp.getByText('save the changes first').waitFor();
    await smtp.getByRole('button', { name: 'Save' }).click();
    await smtp.getByRole('button', { name: 'Send test e-mail' }).waitFor();
    assert.equal(await smtp.getByLabel('Password').inputValue(), '', 'the password is not kept in the page');
    const target = `web-${randomUUID()}@example.test`;
    await smtp.getByLabel('Test e-mail to').fill(target);
    await smtp.getByRole('button', { name: 'Send test e-mail' }).click();
    await smtp.getByText('Succeeded.').waitFor();
    assert.ok(await mailArrived(target), 'the test e-mail arrived');

    // The port alone changed: the empty password field leaves the saved one as it is.
    const saved = page.waitForRequest((r) => r.url().endsWith('/v2/modules/smtp') && r.method() === 'PUT');
    await smtp.getByLabel('Port').fill(String(await freePort()));
    await smtp.getByRole('button', { name: 'Save' }).click();
    assert.equal('password' in JSON.parse((await saved).postData()), false);
    await smtp.getByRole('button', { name: 'Send test e-mail' }).click();
    await smtp.locator('.result-failed').waitFor();

    await smtp.getByLabel('Port').fill(serviceSetting('PACS_TEST_SMTP_PORT'));
    await smtp.getByRole('button', { name: 'Save' }).click();
    await smtp.getByRole('button', { name: 'Send test e-mail' }).click();
    await smtp.getByText('Succeeded.').waitFor();
    assert.ok(await mailArrived(target), 'the password kept works');
    assert.equal(page.requests.some((url) => url.includes(password)), false, 'no password in an address');
    assert.equal(page.console.some((text) => text.includes(password)), false, 'no password in the console');
  });

  test('exchange: the test passes against the test broker, then fails with a wrong port', async () => {
    await signedInPage(page, server, '/settings');
    const exchange = panel(page, 'exchange');
    await exchange.locator('form').waitFor();
    const save = async (port) => {
      await exchange.getByLabel('Server').fill(serviceSetting('PACS_TEST_AMQP_HOST'));
      await exchange.getByLabel('Port').fill(String(port));
      await exchange.getByLabel('Virtual host').fill(serviceSetting('PACS_TEST_AMQP_VHOST'));
      await exchange.getByLabel('Channel').fill('1');
      await exchange.getByLabel('User').fill(serviceSetting('PACS_TEST_AMQP_USER'));
      await exchange.getByLabel('Password').fill(serviceSetting('PACS_TEST_AMQP_PASSWORD'));
      await exchange.getByRole('button', { name: 'Save' }).click();
      await exchange.getByRole('button', { name: 'Test connection' }).waitFor();
    };
    await save(serviceSetting('PACS_TEST_AMQP_PORT'));
    await exchange.getByRole('button', { name: 'Test connection' }).click();
    await exchange.getByText('Succeeded.').waitFor();
    await save(await freePort());
    await exchange.getByRole('button', { name: 'Test connection' }).click();
    await exchange.getByText('Opening TCP socket failed').waitFor();
    assert.equal(await exchange.locator('.result-ok').count(), 0);
  });

  test('e-mail subscription: events sent, failed with SMTP closed, sent again after Restart failed', async () => {
    const address = `events-${randomUUID()}@example.test`;
    await signedInPage(page, server, '/monitoring/subscriptions');
    await settled(page);
    await page.getByLabel('Event type', { exact: true }).last().selectOption('new-study-received');
    await page.getByLabel('Address').fill('nowhere://somebody');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText("Incorrect 'subscriber' parameter specified.").waitFor();
    await page.getByLabel('Address').fill(`email://${address}`);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await rowOf(page, address).waitFor();

    const statusesOf = async () => {
      const answer = await apiOf(page, server)(`/v2/events?subscriber=${encodeURIComponent(`email://${address}`)}`);
      return (await answer.json()).map((event) => event.status);
    };
    const eventually = async (check) => {
      for (let attempt = 0; attempt < 300 && !check(await statusesOf()); ++attempt) await new Promise((r) => setTimeout(r, 100));
      return statusesOf();
    };
    const listed = async (status, count) => {
      await signedInPage(page, server, `/monitoring/events?subscriber=${encodeURIComponent(`email://${address}`)}`);
      await settled(page);
      assert.equal(await page.locator(`tbody tr[data-status="${status}"]`).count(), count);
    };
    assert.doesNotMatch(await server.store([makeObject(join(scratch, 'event1.dcm'), 'EVENT^ONE')]), /E: /);
    assert.deepEqual(await eventually((s) => s.length === 1 && s[0] === 'sent'), ['sent']);
    await listed('sent', 1);

    const smtpPort = serviceSetting('PACS_TEST_SMTP_PORT');
    const setSmtpPort = async (port) => {
      await signedInPage(page, server, '/settings');
      const smtp = panel(page, 'smtp');
      await smtp.locator('form').waitFor();
      await smtp.getByLabel('Port').fill(String(port));
      await smtp.getByRole('button', { name: 'Save' }).click();
      await smtp.getByRole('button', { name: 'Send test e-mail' }).waitFor();
    };
    await setSmtpPort(await freePort());
    assert.doesNotMatch(await server.store([makeObject(join(scratch, 'event2.dcm'), 'EVENT^TWO')]), /E: /);
    assert.deepEqual((await eventually((s) => s.includes('failed'))).sort(), ['failed', 'sent']);
    await listed('failed', 1);

    await setSmtpPort(smtpPort);
    await signedInPage(page, server, `/monitoring/events?subscriber=${encodeURIComponent(`email://${address}`)}`);
    await settled(page);
    await page.getByRole('button', { name: 'Restart every failed event' }).click();
    assert.deepEqual(await eventually((s) => s.length === 2 && s.every((status) => status === 'sent')), ['sent', 'sent']);
    await listed('sent', 2);
  });

  test('log level DEBUG: the followed tail shows the DEBUG lines of a C-ECHO; the ZIP downloads', async () => {
    await signedInPage(page, server, '/monitoring/log');
    await page.locator('.log-view[data-loaded-for]').waitFor();
    // A save is done when its PUT is answered and the server holds the level,
    // not when the button turns disabled (it is disabled while busy too).
    const savedLevel = async () => (await (await apiOf(page, server)('/v2/logs/settings')).json()).logLevel;
    const saveLevel = async (level) => {
      await page.getByLabel('Log level').selectOption(level);
      const answered = page.waitForResponse((r) => r.url().endsWith('/v2/logs/settings') && r.request().method() === 'PUT');
      await page.locator('.log-level').getByRole('button', { name: 'Save' }).click();
      const answer = await answered;
      assert.equal(answer.status(), 200);
      assert.equal(JSON.parse(answer.request().postData()).logLevel, level, 'the page sends the level chosen');
      for (let attempt = 0; attempt < 100 && (await savedLevel()) !== level; ++attempt) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(await savedLevel(), level);
    };
    await saveLevel('DEBUG');
    const echoLines = page.locator('.log-line.level-debug', { hasText: /executing\s+C-Echo/i });
    const before = await echoLines.count();
    await tool('echoscu', ['-aet', 'STORESCU', '-aec', server.aeTitle, '127.0.0.1', String(server.storePort)]);
    await page.waitForFunction((count) => [...document.querySelectorAll('.log-line.level-debug')]
      .filter((line) => /executing\s+C-Echo/i.test(line.textContent)).length > count, before);
    assert.equal(await page.getByText('Following the log').count(), 1);
    await saveLevel('INFO');

    const downloaded = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download all logs (ZIP)' }).click();
    const file = await (await downloaded).path();
    execFileSync('unzip', ['-tq', file]);
  });

  test('master cookie: hidden until Show; renewed, the new value opens the API and the old one does not', async () => {
    const api = apiOf(page, server);
    await api('/v2/http-access/master-cookie/update', { method: 'POST' });
    const old = (await (await api('/v2/http-access/master-cookie')).json()).masterCookie;
    await signedInPage(page, server, '/settings');
    const access = panel(page, 'access');
    await access.getByText('Hidden.').waitFor();
    assert.equal((await page.content()).includes(old), false, 'the value is not in the page before Show');
    await access.getByRole('button', { name: 'Renew' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Renew' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await access.getByText('Hidden.').waitFor();
    await access.getByRole('button', { name: 'Show' }).click();
    const renewed = (await access.locator('code.secret').textContent()).trim();
    assert.notEqual(renewed, old);
    const withCookie = (value) => fetch(`${server.origin}/v2/aetitles`, { headers: { Cookie: `master=${value}` } });
    assert.equal((await withCookie(renewed)).status, 200);
    assert.equal((await withCookie(old)).status, 401);
    await access.getByRole('button', { name: 'Hide' }).click();
    assert.equal((await page.content()).includes(renewed), false);
    assert.equal(page.requests.some((url) => url.includes(renewed)), false, 'never in an address');
    assert.equal(page.console.some((text) => text.includes(renewed)), false, 'never in the console');
  });

  test('events list: filters, sort, pages, restart one, delete one, every failed one restarted', async () => {
    // 30 events of one subscriber on 14 and 15 March 2024: every third failed.
    const values = Array.from({ length: 30 }, (_, i) => `(0, 'email://list${String(i).padStart(2, '0')}@example.test', '{}', `
      + `${i % 3 === 0 ? 2 : 1}, '2024-03-${i < 20 ? 14 : 15} 10:${String(i).padStart(2, '0')}:00')`);
    await server.database.sql('INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) VALUES '
      + values.join(', '));
    await signedInPage(page, server, '/monitoring/events?from=2024-03-14&to=2024-03-15&sort=date&dir=desc');
    await settled(page);
    assert.equal(await page.locator('tbody tr').count(), 25);
    assert.match(await page.locator('.pager').textContent(), /1–25 of 30/);
    await page.getByRole('button', { name: 'Next', exact: true }).click();
    await page.waitForURL(/page=2/);
    await settled(page);
    assert.equal(await page.locator('tbody tr').count(), 5);

    await page.locator('#e-status').selectOption('failed');
    await page.locator('#e-from').fill('');
    await page.locator('#e-to').fill('');
    await page.locator('#e-date').fill('2024-03-14');
    await page.getByRole('button', { name: 'Search' }).click();
    await page.waitForURL(/status=failed/);
    await settled(page);
    assert.equal(await page.locator('tbody tr[data-status="failed"]').count(), 7, 'failed ones of the 14th');
    assert.equal(await page.locator('tbody tr').count(), 7);
    await page.getByRole('button', { name: 'Subscriber' }).click();
    await page.waitForURL(/sort=subscriber&dir=asc/);
    await settled(page);
    const subscribers = await page.$$eval('tbody tr td:nth-child(2)', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(subscribers, [...subscribers].sort());

    const first = subscribers[0];
    const restarted = page.waitForResponse((r) => /\/v2\/events\/\d+\/restart$/.test(r.url()));
    await rowOf(page, first).getByRole('button', { name: /^Restart event/ }).click();
    assert.equal((await restarted).status(), 200);
    const api = apiOf(page, server);
    const deleted = subscribers[1];
    await rowOf(page, deleted).getByRole('button', { name: /^Delete event/ }).click();
    await rowOf(page, deleted).waitFor({ state: 'detached' });
    const left = await (await api(`/v2/events?subscriber=${encodeURIComponent(deleted)}`)).json();
    assert.deepEqual(left, []);

    await page.getByRole('button', { name: 'Restart every failed event' }).click();
    await page.getByText('No event matches these filters.').waitFor();
  });

  test('screenshots of every screen, both sizes and languages, with no serious axe violation', async () => {
    const out = artifactsDir();
    const problems = [];
    const screens = [['aetitles', '/network/aetitles'], ['storage', '/storage'], ['maintenance', '/maintenance'],
      ['settings', '/settings'], ['events', '/monitoring/events'], ['subscriptions', '/monitoring/subscriptions'],
      ['log', '/monitoring/log'], ['system', '/system']];
    for (const language of ['en', 'pt']) {
      for (const [width, height] of [[1280, 800], [768, 1024]]) {
        const shot = await newPage(browser, { width, height, locale: language === 'pt' ? 'pt-BR' : 'en-US' });
        for (const [name, path] of screens) {
          await signedInPage(shot, server, path);
          await shot.waitForFunction(() => document.querySelector('[data-loaded-for]')
            && !document.querySelector('[aria-busy="true"]'));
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

  // Last: it locks sign-in from this address for a minute.
  test('sign-in throttle: the sixth attempt after five wrong passwords shows the wait', async () => {
    await signInThrottleScenario(page, server);
  });
});
