// The dashboard in Chromium against the built quorvane-server on loopback:
// a certificate created through the management API shows on an open
// dashboard once the server publishes a change (the project route of the
// same API does), without navigation; and while the focus is in a field of
// the page's main element, no event reloads it. Renewals go to a CA on a
// closed loopback port and every outbound request to a dead proxy.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { callAPI, freePort, startServer, waitUntil } from './lib/server.mjs';

const TOKEN = 'e2e-dashboard-token-0123456789abcdef';
let srv = null;
let b = null;
let deadCA = '';
before(async () => {
  deadCA = `https://127.0.0.1:${await freePort()}/dir`;
  srv = await startServer({
    serverConfig: [`  api_token: "${TOKEN}"`],
    deadProxy: true,
  });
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

const api = (method, path, body) => callAPI(srv, TOKEN, method, path, body);

const createCertificate = (name) => api('POST', '/api/v1/certificates', {
  common_name: name, challenge: 'http-01', account_email: 'ops@example.test', ca: deadCA,
});
// Creating a project publishes "certificates" to every open page.
let projects = 0;
const publishThroughAPI = () => api('POST', '/api/v1/projects', { name: `Project ${++projects}` });

async function openSignedIn(path, role, clockAt) {
  b = await launchBrowser({ baseURL: srv.baseURL });
  await b.context.addInitScript(probeLiveEvents);
  if (clockAt) {
    await b.page.clock.install({ time: clockAt });
    await b.page.clock.pauseAt(clockAt + 1000);
  }
  await b.signIn('quorvane_session', srv.session('dana', role).token);
  await b.page.goto(url(path));
  await waitUntil('the event stream to open', () => b.page.evaluate(() => window.__stream?.readyState === 1));
  // The document stays the same while main is swapped: this mark survives only that.
  await b.page.evaluate(() => { window.__sameDocument = true; });
}

const recentNames = () => b.page.locator('main div.card:has(h2:text-is("Recent domains")) table').allInnerTexts();

test('a certificate created through the API appears on the open dashboard without navigation', async () => {
  await openSignedIn('/', 'viewer');
  assert.equal(await b.page.locator('main h1').innerText(), 'Dashboard');
  assert.equal(await b.page.locator('main div.kpi-value').first().innerText(), '0');

  await createCertificate('live.example.test');
  await publishThroughAPI();
  await waitUntil('the new certificate in the recent domains',
    async () => (await recentNames()).some((t) => t.includes('live.example.test')), 15_000);
  assert.equal(await b.page.locator('main div.kpi-value').first().innerText(), '1', 'the total counts it');
  assert.equal(b.page.url(), url('/'));
  assert.ok(await b.page.evaluate(() => window.__sameDocument), 'main was swapped in the same document');
  assert.equal(await b.page.locator('main').count(), 1, 'main replaced, not nested');
  assert.ok((await b.page.evaluate(() => window.__htmxRequests)).every((r) => r === 'GET /'));
});

test('while the focus is in a field of main, events do not reload the page', async () => {
  const start = new Date('2026-06-01T08:00:00Z').getTime();
  await openSignedIn('/certificates', 'operator', start);
  const reloads = () => b.page.evaluate(() => window.__htmxRequests.filter((r) => r === 'GET /certificates').length);
  const events = () => b.page.evaluate(() => window.__events);

  await b.page.click('details.quick-new > summary');
  await b.page.focus('main #common_name');
  await b.page.keyboard.type('typed.example.test');
  const seen = await events();
  await createCertificate('hidden.example.test');
  await publishThroughAPI();
  await waitUntil('the event in the page', async () => (await events()) > seen);
  await b.page.clock.runFor(5000);
  assert.equal(await reloads(), 0, 'no reload while typing');
  assert.equal(await b.page.inputValue('main #common_name'), 'typed.example.test');
  assert.equal(await b.page.locator('main', { hasText: 'hidden.example.test' }).count(), 0);

  // Once the field has lost the focus, the next event reloads main.
  await b.page.evaluate(() => document.activeElement.blur());
  const again = await events();
  await publishThroughAPI();
  await waitUntil('the second event in the page', async () => (await events()) > again);
  await b.page.clock.runFor(500);
  await waitUntil('main to show the certificate', async () => {
    await b.page.clock.runFor(20);
    return (await b.page.locator('main', { hasText: 'hidden.example.test' }).count()) === 1;
  });
  assert.equal(await reloads(), 1);
  assert.ok(await b.page.evaluate(() => window.__sameDocument));
});
