// Texts of a certificate's pages in Chromium against the built
// quorvane-server on loopback, in German on a phone-wide window: a
// certificate whose first issue failed says so in its history (not
// "Renewal failed"), its empty SANs row shows the dash, and the deploy
// picker's cards keep their titles inside the card, stop long descriptions
// after a few lines and say what the withdrawn FortiGate card means. The
// certificate's CA is a closed loopback port and every outbound request
// goes to a dead proxy.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { signedInBrowser } from './lib/session_curl.mjs';
import { createCertificateThroughAPI, freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const TOKEN = 'e2e-cert-texts-token-0123456789abcdef';
let srv = null;
let b = null;
let certID = '';
before(async () => {
  srv = await startServer({ deadProxy: true, serverConfig: [`  api_token: "${TOKEN}"`] });
  certID = await createCertificateThroughAPI(srv, TOKEN, {
    common_name: 'never.example.test', challenge: 'http-01', account_email: 'ops@example.test',
    ca: `https://127.0.0.1:${await freePort()}/dir`,
  });
  await waitUntil('the failed first issue in the history', () =>
    queryDatabase(srv.dbPath, `SELECT event FROM cert_history WHERE certificate_id = '${certID}'`).includes('renew_failed'),
  60_000);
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

async function germanPhone() {
  b = await signedInBrowser(srv.baseURL, srv.session('olga', 'operator'), 'de');
  await b.page.setViewportSize({ width: 390, height: 844 });
  return b.page;
}

test('a certificate never issued names its failure and shows the dash for no SANs', async () => {
  const page = await germanPhone();
  await page.goto(url(`/certificates/${certID}`));
  const history = await page.locator('main ol > li > div:first-of-type').allInnerTexts();
  assert.ok(history.includes('Ausstellung fehlgeschlagen'), `history: ${history.join(' | ')}`);
  assert.ok(!history.includes('Erneuerung fehlgeschlagen'), `history: ${history.join(' | ')}`);
  const sans = page.locator('main dl > dt', { hasText: /^SANs$/ }).locator('xpath=following-sibling::dd[1]');
  assert.equal((await sans.innerText()).trim(), '\u2014');
  await b.screenshot('never-issued-de-390');
});

test('the picker cards fit a phone in German, and FortiGate says why it cannot be chosen', async () => {
  const page = await germanPhone();
  await page.goto(url(`/certificates/${certID}/tasks/new`));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  const cards = await page.evaluate(() => [...document.querySelectorAll('[data-picker-cards] > *')].map((card) => {
    const label = card.querySelector('[data-card-label]');
    const desc = label.nextElementSibling;
    const box = card.getBoundingClientRect();
    const text = label.getBoundingClientRect();
    return {
      name: label.textContent,
      // The title's own box and its text stay inside the card.
      labelFits: label.scrollWidth <= label.clientWidth + 1 && text.right <= box.right + 0.5,
      descLines: Math.round(desc.getBoundingClientRect().height / parseFloat(getComputedStyle(desc).lineHeight)),
      cardFits: box.right <= document.documentElement.clientWidth + 0.5,
      reason: card.querySelector('[data-card-reason]')?.textContent ?? null,
      usable: card.hasAttribute('data-card'),
    };
  }));
  assert.ok(cards.length > 20, `${cards.length} cards`);
  for (const c of cards) {
    assert.ok(c.labelFits, `the title "${c.name}" leaves its card`);
    assert.ok(c.cardFits, `the card "${c.name}" leaves the screen`);
    if (c.usable) assert.ok(c.descLines <= 4, `the description of "${c.name}" takes ${c.descLines} lines`);
  }
  const forti = cards.find((c) => c.name === 'FortiGate');
  assert.ok(forti && !forti.usable, 'FortiGate is offered as withdrawn');
  assert.equal(forti.reason, 'Für diesen Typ werden keine neuen Bereitstellungen angelegt; bestehende laufen weiter.');
  await b.screenshot('picker-de-390');
});
