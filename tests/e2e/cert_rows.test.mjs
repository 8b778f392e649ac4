// The rows of the certificate list in Chromium against the built
// quorvane-server on loopback, signed in as an operator, in English and
// German: htmx sets up no row while the list loads, and yet a row's domain
// link navigates through htmx, its renew form is posted through htmx and its
// delete form asks first and is posted only when confirmed, with the mouse
// and with the keyboard alone, on the loaded page and after a live reload
// of main. Every outbound request of the server goes to a proxy on a closed
// loopback port, and the certificates are stored active, so none is issued.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { htmxSettled, launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

let srv = null;
let b = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
});
after(async () => {
  await b?.close();
  await srv?.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

const url = (p) => `${srv.baseURL}${p}`;
const exec = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, sql], { encoding: 'utf8' });

// Three active certificates that expire in a year, named after lang.
function addCertificates(lang) {
  const ids = ['a', 'b', 'c'].map((n) => `${lang}${n}`.padEnd(32, '0'));
  const notAfter = new Date(Date.now() + 365 * 86400_000).toISOString().replace(/\.\d+Z$/, 'Z');
  for (const id of ids) {
    exec('INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, ' +
      'account_email, source, not_after, created_at, updated_at) VALUES ' +
      `('${id}', '${id.slice(0, 3)}.rows.example.test', '', 'active', 'ec256', 'http-01', ` +
      "'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
      `'${notAfter}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')`);
  }
  return ids;
}

// Before any page script: keeps the rows of certificate tables in which
// htmx set up an element (window.__setUpRows), beside the live-event probe.
function watchRowSetUps() {
  window.__setUpRows = new WeakSet();
  document.addEventListener('htmx:afterProcessNode', (ev) => {
    const row = ev.target instanceof Element ? ev.target.closest('.stack-table.table-fixed > tbody > tr') : null;
    if (row) window.__setUpRows.add(row);
  });
}

const texts = {
  en: { confirm: 'Delete this domain definition?', renew: 'Renew' },
  de: { confirm: 'Diese Domain-Definition löschen?', renew: 'Erneuern' },
};

const renewed = (id) => queryDatabase(srv.dbPath,
  `SELECT count(*) FROM audit_log WHERE action = 'certificate_renew' AND target = '${id}'`)[0];

for (const lang of ['en', 'de']) {
  test(`rows set up on first use keep their links and forms, by mouse and keyboard (${lang})`, async () => {
    const [first, second, third] = addCertificates(lang);
    b = await launchBrowser({ baseURL: srv.baseURL });
    await b.signIn('quorvane_session', srv.session(`otto-${lang}`, 'operator').token);
    await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
    await b.context.addInitScript(probeLiveEvents);
    await b.context.addInitScript(watchRowSetUps);
    const page = b.page;
    const row = (id) => page.locator(`main tr:has(a[href="/certificates/${id}"])`);
    // A mark on the document: it survives navigation through htmx, not a
    // whole page load.
    const sameDocument = () => page.evaluate(() => window.__kept === true);
    const requests = () => page.evaluate(() => window.__htmxRequests);
    // Waits for the live reload of main that follows the request at index.
    const liveReloadAfter = async (index) => {
      await waitUntil('the live reload of main', async () =>
        (await requests()).slice(index).includes('GET /certificates'));
      await htmxSettled(page);
    };
    const setUpRows = () => page.evaluate(() =>
      [...document.querySelectorAll('main tbody > tr')].filter((tr) => window.__setUpRows.has(tr)).length);

    await page.goto(url('/certificates'));
    await waitUntil('the event stream to open', () => page.evaluate(() => window.__stream?.readyState === 1));
    await page.evaluate(() => { window.__kept = true; });
    assert.equal(await setUpRows(), 0, 'no row set up while the list loads');
    assert.equal(await row(first).locator('button[type="submit"]').first().getAttribute('aria-label'), texts[lang].renew);
    // The rows' icons carry no size of their own: the stylesheet gives it.
    const iconSizes = await page.evaluate(() => [...document.querySelectorAll('main tbody .btn-icon > svg')]
      .map((svg) => { const r = svg.getBoundingClientRect(); return `${r.width}x${r.height}`; }));
    assert.ok(iconSizes.length >= 9, 'three action icons a row');
    assert.deepEqual([...new Set(iconSizes)], ['16x16']);
    await b.screenshot(`cert-rows-${lang}-loaded`);

    // The domain link, clicked: the detail page through htmx.
    await Promise.all([page.waitForURL(url(`/certificates/${first}`)), row(first).locator(`a[href="/certificates/${first}"]`).click()]);
    assert.ok(await sameDocument(), 'the domain link navigated through htmx');
    await Promise.all([page.waitForURL(url('/certificates')), page.goBack()]);
    await row(second).waitFor();

    // The renew form, clicked: posted through htmx, back on the list. The
    // pointer then leaves the table, so that it sets up no row of its own.
    await row(second).locator(`form[action="/certificates/${second}/renew"] button`).click();
    await page.mouse.move(0, 0);
    await waitUntil('the renewal to be recorded', () => renewed(second) === '1');
    const posted = (await requests()).indexOf(`POST /certificates/${second}/renew`);
    assert.ok(posted >= 0, 'posted through htmx');
    assert.ok(await sameDocument());

    // The renewal announces the list: main is reloaded, its rows not set up.
    await liveReloadAfter(posted);
    assert.equal(await setUpRows(), 0, 'no row of the reloaded main set up');
    const sent = (await requests()).length;

    // The delete form: declined, nothing is sent; confirmed, the row goes.
    const remove = row(third).locator(`form[action="/certificates/${third}/delete"] button`);
    let asked = [];
    const answer = (accept) => page.once('dialog', (d) => { asked.push(d.message()); accept ? d.accept() : d.dismiss(); });
    answer(false);
    await remove.click();
    await waitUntil('the prompt', () => asked.length === 1);
    assert.deepEqual(asked, [texts[lang].confirm]);
    assert.equal((await requests()).length, sent, 'a declined delete sends nothing');
    answer(true);
    await remove.click();
    await row(third).waitFor({ state: 'detached' });
    assert.deepEqual(asked, [texts[lang].confirm, texts[lang].confirm]);
    assert.deepEqual(queryDatabase(srv.dbPath, `SELECT id FROM certificates WHERE id = '${third}'`), []);
    assert.ok(await sameDocument(), 'deleted through htmx');
    await b.screenshot(`cert-rows-${lang}-deleted`);

    // A live reload replaces main and the focus with it, and the failed
    // renewal attempt of the second row may announce the list at any time:
    // the keyboard part runs after the delete's reload, with the event
    // stream closed and the reload of the last event it brought started
    // (live.js reloads some 500 ms after an event, and every event is
    // followed by a reload that starts after it) and settled.
    const deletedAt = (await requests()).indexOf(`POST /certificates/${third}/delete`);
    assert.ok(deletedAt >= 0, 'deleted through htmx');
    await liveReloadAfter(deletedAt);
    await page.evaluate(() => window.__stream.close());
    await waitUntil('the reload after the last live event', () => page.evaluate(() =>
      window.__lastEventAt === undefined || window.__lastReloadAt > window.__lastEventAt));
    await htmxSettled(page);

    // Keyboard alone: from the field before the table, Tab to the first
    // row's renew button and Enter; then to its domain link and Enter.
    const tabTo = async (selector) => {
      await page.evaluate(() => {
        const rows = document.querySelector('main .stack-table.table-fixed');
        const before = [...document.querySelectorAll('main a[href], main button, main input, main summary')]
          .filter((el) => rows.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING && el.checkVisibility());
        before.at(-1).focus();
      });
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
      }
      throw new Error(`Tab never reached ${selector}`);
    };
    await tabTo(`form[action="/certificates/${first}/renew"] button`);
    await page.keyboard.press('Enter');
    await waitUntil('the renewal by keyboard to be recorded', () => renewed(first) === '1');
    const byKeyboard = (await requests()).indexOf(`POST /certificates/${first}/renew`);
    assert.ok(byKeyboard >= 0, 'posted through htmx by keyboard');
    await htmxSettled(page);
    await tabTo(`a[href="/certificates/${first}"]`);
    await Promise.all([page.waitForURL(url(`/certificates/${first}`)), page.keyboard.press('Enter')]);
    assert.ok(await sameDocument(), 'the domain link by keyboard navigated through htmx');
  });
}

// Before any page script: puts a button with an hx-on handler at the start
// of main, in the loaded page and in every main htmx swaps in, before htmx
// sets them up; a click counts in window.__hxOnClicks.
function addHxOnProbe() {
  const probe = '<button type="button" id="hx-on-probe" hx-on:click="window.__hxOnClicks = (window.__hxOnClicks || 0) + 1">probe</button>';
  document.addEventListener('DOMContentLoaded', () => {
    document.querySelector('main')?.insertAdjacentHTML('afterbegin', probe);
  });
  document.addEventListener('htmx:beforeSwap', (ev) => {
    ev.detail.serverResponse = ev.detail.serverResponse.replace(/<main\b[^>]*>/, (tag) => tag + probe);
  });
}

test('an hx-on handler beside the certificate tables works, on load and after a reload of main', async () => {
  addCertificates('hx');
  b = await launchBrowser({ baseURL: srv.baseURL });
  await b.signIn('quorvane_session', srv.session('hanna', 'operator').token);
  await b.context.addInitScript(addHxOnProbe);
  const page = b.page;
  const clicks = () => page.evaluate(() => window.__hxOnClicks || 0);

  await page.goto(url('/certificates'));
  await page.locator('main tbody > tr').first().waitFor();
  await page.locator('#hx-on-probe').click();
  assert.equal(await clicks(), 1, 'the handler runs on the loaded page');

  // The reload live.js makes after an event.
  await page.evaluate(() => window.htmx.ajax('GET', '/certificates', { target: 'main', select: 'main', swap: 'outerHTML' }));
  await htmxSettled(page);
  assert.equal(await page.locator('#hx-on-probe').count(), 1);
  await page.locator('#hx-on-probe').click();
  assert.equal(await clicks(), 2, 'the handler runs in the swapped main');
});
