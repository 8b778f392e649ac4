// Host names checked where certificates are entered, against the built
// quorvane-server in Chromium and through the management API: every name
// of the table is refused or taken the same way on the short form (as the
// common name and as a further name), in the wizard, on the edit form and
// by the API; a refusal stands beside its field and stores nothing. Every
// outbound request of the server goes to a proxy on a closed loopback
// port, so no certificate it is asked for reaches a CA.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';

const TOKEN = 'e2e-names-token-0123456789abcdef01234';
const EDITED = 'names000000000000000000000000001';

let srv = null;
let b = null;
before(async () => {
  srv = await startServer({ deadProxy: true, serverConfig: [`  api_token: "${TOKEN}"`] });
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, 'INSERT INTO certificates (id, common_name, sans, status, key_type, ' +
    'challenge_type, ca_dir_url, account_email, source, created_at, updated_at) VALUES ' +
    `('${EDITED}', 'edited.example.test', 'www.edited.example.test', 'active', 'ec256', 'http-01', ` +
    "'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"]);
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
const stored = () => queryDatabase(srv.dbPath, 'SELECT common_name || \'|\' || sans FROM certificates ORDER BY common_name');

const long = 'a'.repeat(300);
// want: the stored ASCII form, or the English refusal.
const NAMES = [
  { name: '300 characters', input: long,
    refused: `${'a'.repeat(80)}… is not a host name: it is longer than 253 characters` },
  { name: 'spaces', input: 'not a domain!', refused: 'not a domain! is not a host name: use only letters, digits, hyphens and dots' },
  { name: 'underscore', input: '_acme.example.test',
    refused: '_acme.example.test is not a host name: use only letters, digits, hyphens and dots' },
  { name: 'two wildcards', input: '*.*.example',
    refused: '*.*.example is not a host name: a wildcard is allowed only as the whole first part (*.example.com)' },
  { name: 'mixed scripts', input: 'p\u0430ypal.example.test',
    refused: 'p\u0430ypal.example.test is not accepted as a host name: a part mixes letters of different scripts ' +
      '(such as Latin and Cyrillic), so it can pass for another name' },
  { name: 'trailing dot', input: 'dot.example.test.', want: 'dot.example.test' },
  { name: 'internationalised', input: 'bücher.example.test', want: 'xn--bcher-kva.example.test' },
];

async function signedIn(lang = 'en') {
  b = await launchBrowser({ baseURL: srv.baseURL });
  b.allowConsoleError(/found\/badge|status of 400/);
  await b.signIn('quorvane_session', srv.session('otto', 'operator').token);
  await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
  return b.page;
}

async function shortForm(page) {
  await page.goto(url('/certificates'));
  if (!(await page.locator('main details.quick-new[open]').count())) await page.click('main details.quick-new > summary');
  return page.locator('main details.quick-new form');
}

// The refusal beside field, and no other message.
async function refusedAt(form, field) {
  const place = form.locator(`[data-field-error="${field}"]`);
  await place.waitFor({ state: 'visible' });
  assert.equal(await form.locator(`[name="${field}"]`).getAttribute('aria-invalid'), 'true');
  assert.equal(await form.locator('[data-form-error]').isVisible(), false, 'not in the box below the form');
  return (await place.innerText()).trim();
}

// Sends the form and waits for the page it lands on.
const sent = (page, form) => Promise.all([page.waitForEvent('load'), form.locator('button[type="submit"]').first().click()]);

test('the short form refuses or takes each name as common name and as further name', async () => {
  const page = await signedIn();
  for (const field of ['common_name', 'sans']) {
    for (const [i, c] of NAMES.entries()) {
      const what = `${field}: ${c.name}`;
      const sub = field === 'sans' ? 'san' : 'cn';
      const before = stored();
      const form = await shortForm(page);
      // An accepted name goes one level below a name of its own, so no two certificates share it.
      const input = c.refused ? c.input : `${sub}.${c.input}`;
      const cn = field === 'common_name' ? input : `sans-${i}.example.test`;
      await form.locator('#common_name').fill(cn);
      if (field === 'sans') await form.locator('#sans').fill(input);
      await form.locator('#account_email').fill('ops@example.test');
      if (c.refused) {
        await form.locator('button[type="submit"]').first().click();
        assert.equal(await refusedAt(form, field), c.refused, what);
        assert.equal(await form.locator(`#${field}`).inputValue(), input, `${what}: the entry stays for correction`);
        assert.deepEqual(stored(), before, `${what}: nothing stored`);
        if (c.name === 'mixed scripts') await b.screenshot(`refused-${field}`);
        // Corrected, the form is taken.
        await form.locator(`#${field}`).fill(`fixed-${i}.${sub}.example.test`);
        await sent(page, form);
        assert.equal(stored().length, before.length + 1, `${what}: corrected and stored`);
      } else {
        await sent(page, form);
        const want = field === 'common_name' ? `${sub}.${c.want}|` : `${cn}|${sub}.${c.want}`;
        assert.ok(stored().includes(want), `${what}: stored as ${want}: ${stored().join(', ')}`);
      }
    }
  }
});

test('the refusal is in the page language, beside the field', async () => {
  const page = await signedIn('de');
  const form = await shortForm(page);
  await form.locator('#common_name').fill('not a domain!');
  await form.locator('#account_email').fill('ops@example.test');
  await form.locator('button[type="submit"]').first().click();
  assert.equal(await refusedAt(form, 'common_name'),
    'not a domain! ist kein Hostname: erlaubt sind nur Buchstaben, Ziffern, Bindestriche und Punkte');
  await b.screenshot('refused-de');
});

test('the wizard brings a refused name back on its own step', async () => {
  const page = await signedIn();
  const before = stored();
  await page.goto(url('/certificates/new'));
  await page.waitForFunction(() => document.querySelector('[data-wizard]')?.hasAttribute('data-wizard-wired'));
  const step = () => page.evaluate(() =>
    [...document.querySelectorAll('[data-step]')].filter((s) => s.checkVisibility()).map((s) => s.dataset.step));
  await page.fill('#account_email', 'ops@example.test');
  await page.click('[data-wizard-next]');
  await page.fill('#common_name', 'wizard.example.test');
  await page.fill('#sans', 'under_score.example.test');
  await page.click('[data-wizard-next]');
  await page.click('[data-wizard-next]');
  assert.deepEqual(await step(), ['4']);
  await page.click('[data-wizard-submit]');
  const form = page.locator('[data-wizard] form');
  assert.equal(await refusedAt(form, 'sans'),
    'under_score.example.test is not a host name: use only letters, digits, hyphens and dots');
  assert.deepEqual(await step(), ['2'], 'the step of the field');
  assert.deepEqual(stored(), before, 'nothing stored');
});

test('the edit form refuses a changed name beside its field and keeps the stored one', async () => {
  const page = await signedIn();
  const names = () => queryDatabase(srv.dbPath, `SELECT common_name || '|' || sans FROM certificates WHERE id = '${EDITED}'`);
  const was = names();
  await page.goto(url(`/certificates/${EDITED}/edit`));
  const form = page.locator('main form[data-fetch-submit]');
  await form.locator('#sans').fill('www.edited.example.test, a b.example.test');
  await form.locator('button[type="submit"]').first().click();
  assert.equal(await refusedAt(form, 'sans'),
    'a b.example.test is not a host name: use only letters, digits, hyphens and dots');
  assert.deepEqual(names(), was);
});

test('the API refuses and takes each name as the form does', async () => {
  const api = async (body) => {
    const res = await fetch(url('/api/v1/certificates'), {
      method: 'POST',
      headers: { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ challenge: 'http-01', account_email: 'ops@example.test', ...body }),
    });
    return { status: res.status, body: await res.json() };
  };
  for (const c of NAMES) {
    for (const field of ['common_name', 'sans']) {
      const what = `${field}: ${c.name}`;
      const sub = field === 'sans' ? 'api-san' : 'api-cn';
      const cn = `${sub}-${NAMES.indexOf(c)}.example.test`;
      const input = c.refused ? c.input : `${sub}.${c.input}`;
      const body = field === 'common_name' ? { common_name: input } : { common_name: cn, sans: [input] };
      const before = stored();
      const got = await api(body);
      if (c.refused) {
        assert.equal(got.status, 400, what);
        assert.deepEqual(got.body, { error: c.refused }, what);
        assert.deepEqual(stored(), before, `${what}: nothing stored`);
      } else {
        assert.equal(got.status, 201, `${what}: ${JSON.stringify(got.body)}`);
        if (field === 'common_name') assert.equal(got.body.common_name, `${sub}.${c.want}`, what);
        else assert.deepEqual(got.body.sans, [`${sub}.${c.want}`], what);
      }
    }
  }
});
