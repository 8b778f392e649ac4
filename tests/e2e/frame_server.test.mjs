// The page frame of the built quorvane-server in Chromium, in English and
// German: addresses that name nothing answer 404 inside the frame (the
// navigation bar for someone signed in, the sign-in card for anyone else)
// while the API keeps its JSON; the bar marks the section of the page
// whatever its title; browser titles follow the page's language; the edit
// form of a certificate from a directory of its own offers that directory.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';

const TOKEN = 'e2e-frame-token-0123456789abcdef0123';
const CERT = 'frame000000000000000000000000001';
const OWN_CA = 'https://ca.internal.example/acme/directory';
const OWN_CERT = 'frame000000000000000000000000002';
const TASK = 'task0000000000000000000000000001';
const AGENT = 'agent000000000000000000000000001';

let srv = null;
let b = null;
before(async () => {
  srv = await startServer({ deadProxy: true, serverConfig: [`  api_token: "${TOKEN}"`] });
  const cert = (id, cn, dir) => `INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ` +
    `ca_dir_url, account_email, dns_provider, source, created_at, updated_at) VALUES ('${id}', '${cn}', '', 'active', ` +
    `'ec256', 'dns-01', '${dir}', 'ops@example.test', 'manual', 'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');`;
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath,
    cert(CERT, 'frame.example.test', 'https://acme-v02.api.letsencrypt.org/directory') +
    cert(OWN_CERT, 'own.example.test', OWN_CA) +
    `INSERT INTO agents (id, name, hostname) VALUES ('${AGENT}', 'web-01', 'web-01');` +
    `INSERT INTO deployment_tasks (id, certificate_id, type, config) VALUES ('${TASK}', '${CERT}', 'file', ` +
    `'{"cert_path":"/tmp/frame/cert.pem","key_path":"/tmp/frame/key.pem"}');`]);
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
const LANGS = {
  en: { missing: 'Page not found', back: 'To the dashboard', signIn: 'To the sign-in' },
  de: { missing: 'Seite nicht gefunden', back: 'Zur Übersicht', signIn: 'Zur Anmeldung' },
};

async function browserIn(lang, role = 'operator') {
  b = await launchBrowser({ baseURL: srv.baseURL });
  if (role) await b.signIn('quorvane_session', srv.session(`${role}1`, role).token);
  await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
  return b.page;
}

// Every request the page makes, so a missing page icon shows as a request for /favicon.ico.
function requests(page) {
  const seen = [];
  page.on('request', (r) => seen.push(new URL(r.url()).pathname));
  return seen;
}

test('addresses that name nothing answer 404 in the frame with the way back, in both languages', async () => {
  const paths = [
    ['an unknown address', '/no/such/page'],
    ['an unknown agent', '/agents/nosuchagent'],
    ['an unknown certificate', '/certificates/nosuchcert'],
    ['the edit form of an unknown certificate', '/certificates/nosuchcert/edit'],
    ['deployments of an unknown certificate', '/certificates/nosuchcert/tasks/new'],
    ['an unknown project', '/projects/nosuchproject/edit'],
    ['a task of another certificate', `/certificates/${OWN_CERT}/tasks/${TASK}/edit`],
    ['an unknown task', `/certificates/${CERT}/tasks/nosuchtask/edit`],
  ];
  for (const [lang, want] of Object.entries(LANGS)) {
    const page = await browserIn(lang);
    b.allowConsoleError(/status of 404/);
    const seen = requests(page);
    for (const [name, path] of paths) {
      const res = await page.goto(url(path));
      assert.equal(res.status(), 404, `${lang} ${name}: status`);
      assert.match(res.headers()['content-type'], /^text\/html/, `${lang} ${name}: a page`);
      assert.equal((await page.locator('main [data-not-found] h1').innerText()).trim(), want.missing, `${lang} ${name}`);
      assert.equal(await page.title(), `${want.missing} – Quorvane`, `${lang} ${name}: browser title`);
      assert.ok(await page.locator('nav.app-nav a[href="/certificates"]').count(), `${lang} ${name}: the navigation bar`);
      assert.equal((await page.locator('main [data-not-found] a[href="/"]').innerText()).trim(), want.back);
      assert.doesNotMatch(await page.content(), /404 page not found/);
    }
    await b.screenshot(`not-found-${lang}`);
    assert.ok(!seen.includes('/favicon.ico'), `${lang}: every page names its icon`);
    b.check();
    await b.close();
    b = null;
  }
});

test('someone signed out gets the sign-in card with the way to sign in, in both languages', async () => {
  for (const [lang, want] of Object.entries(LANGS)) {
    const page = await browserIn(lang, null);
    b.allowConsoleError(/status of 404/);
    const seen = requests(page);
    const res = await page.goto(url('/no/such/page'));
    assert.equal(res.status(), 404);
    assert.equal((await page.locator('[data-not-found] h2').innerText()).trim(), want.missing);
    assert.equal(await page.title(), `${want.missing} – Quorvane`);
    assert.equal(await page.locator('nav.app-nav').count(), 0, 'no bar of a signed-in user');
    const link = page.locator('[data-not-found] a[href="/login"]');
    assert.equal((await link.innerText()).trim(), want.signIn);
    await b.screenshot(`not-found-signed-out-${lang}`);
    // A fresh installation sends the way on to its first set-up.
    await Promise.all([page.waitForURL(/\/(login|setup)$/), link.click()]);
    assert.ok(!seen.includes('/favicon.ico'), `${lang}: the card names its icon`);
    b.check();
    await b.close();
    b = null;
  }
});

test('the API keeps its JSON answer for an address that names nothing', async () => {
  for (const path of ['/api/nothing', '/api/v1/nothing']) {
    const res = await fetch(url(path), { headers: { Authorization: `Bearer ${TOKEN}`, 'Accept-Language': 'de' } });
    assert.equal(res.status, 404, path);
    assert.match(res.headers.get('content-type'), /^application\/json/, path);
    assert.equal(typeof (await res.json()).error, 'object', path);
  }
});

test('the bar marks the section of the page, whatever its title or language', async () => {
  const cases = [
    ['credentials', '/credentials', '/credentials', { en: 'DNS credentials', de: 'DNS-Zugangsdaten' }],
    ['agent detail', `/agents/${AGENT}`, '/agents', { en: 'web-01 – Agent', de: 'web-01 – Agent' }],
    ['certificate detail', `/certificates/${CERT}`, '/certificates', { en: 'frame.example.test', de: 'frame.example.test' }],
    ['task edit', `/certificates/${CERT}/tasks/${TASK}/edit`, '/certificates',
      { en: 'Edit deployment', de: 'Bereitstellung bearbeiten' }],
    ['import', '/certificates/import', '/certificates', { en: 'Import certificate', de: 'Zertifikat importieren' }],
  ];
  for (const lang of Object.keys(LANGS)) {
    const page = await browserIn(lang, 'admin');
    for (const [name, path, marked, titles] of cases) {
      const res = await page.goto(url(path));
      assert.equal(res.status(), 200, `${lang} ${name}`);
      const current = page.locator('nav.app-nav a[aria-current="page"]');
      assert.equal(await current.count(), 1, `${lang} ${name}: one item marked`);
      assert.equal(await current.getAttribute('href'), marked, `${lang} ${name}: the marked item`);
      assert.equal(await page.title(), `${titles[lang]} – Quorvane`, `${lang} ${name}: browser title`);
    }
    b.check();
    await b.close();
    b = null;
  }
});

test('the edit form of a certificate from its own directory offers that directory and keeps it on save', async () => {
  const dirOf = () => queryDatabase(srv.dbPath, `SELECT ca_dir_url FROM certificates WHERE id = '${OWN_CERT}'`)[0];
  const page = await browserIn('en');
  await page.goto(url(`/certificates/${OWN_CERT}/edit`));
  const ca = page.locator('form select[name="ca"]');
  assert.equal(await ca.inputValue(), OWN_CA);
  assert.equal((await ca.locator('option:checked').innerText()).trim(), OWN_CA, 'shown as the detail page shows it');
  assert.equal(await page.locator('[data-ca-for="staging"]').isVisible(), false, 'no warning for a CA not chosen');
  await b.screenshot('edit-own-directory');

  await Promise.all([page.waitForURL(url(`/certificates/${OWN_CERT}`)), page.click('main form[data-fetch-submit] button[type="submit"]')]);
  assert.equal(dirOf(), OWN_CA, 'saved unchanged, the directory stays');

  // A CA chosen on the form is the one stored.
  await page.goto(url(`/certificates/${OWN_CERT}/edit`));
  await ca.selectOption('staging');
  assert.equal(await page.locator('[data-ca-for="staging"]').isVisible(), true, 'the warning for staging');
  await Promise.all([page.waitForURL(url(`/certificates/${OWN_CERT}`)), page.click('main form[data-fetch-submit] button[type="submit"]')]);
  assert.equal(dirOf(), 'https://acme-staging-v02.api.letsencrypt.org/directory');
});
