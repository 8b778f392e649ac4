// The certificate pages in Chromium against the built quorvane-server on
// loopback, signed in as an operator: the wizard walks its steps and lands
// on the list with the new row; a wildcard certificate's edit page saved
// unchanged keeps its names; a confirmed delete removes the row; the
// picker opened for one agent offers only that agent's types; the short
// form refuses a name that is no host name beside its field, in English
// and German. Every outbound request of the server goes to a proxy on a
// closed loopback port, so no certificate it is asked for reaches a CA.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';
import { execFileSync } from 'node:child_process';

let srv = null;
let b = null;
before(async () => {
  srv = await startServer({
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

async function signedIn() {
  b = await launchBrowser({ baseURL: srv.baseURL });
  const op = srv.session('otto', 'operator');
  await b.signIn('quorvane_session', op.token);
  return b.page;
}

const url = (p) => `${srv.baseURL}${p}`;
const exec = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, sql], { encoding: 'utf8' });
const names = (id) => queryDatabase(srv.dbPath, `SELECT common_name || '|' || sans FROM certificates WHERE id = '${id}'`);
const idOf = (cn) => queryDatabase(srv.dbPath, `SELECT id FROM certificates WHERE common_name = '${cn}'`)[0];

test('the wizard walks its steps, posts and lands on the list with the new row', async () => {
  const page = await signedIn();
  await page.goto(url('/certificates/new'));
  await page.waitForFunction(() => document.querySelector('[data-wizard]')?.hasAttribute('data-wizard-wired'));
  const step = () => page.evaluate(() =>
    [...document.querySelectorAll('[data-step]')].filter((s) => s.checkVisibility()).map((s) => s.dataset.step));
  assert.deepEqual(await step(), ['1']);
  await page.fill('#account_email', 'ops@example.test');
  await page.click('[data-wizard-next]');
  assert.deepEqual(await step(), ['2']);
  await page.fill('#common_name', 'wizard.example.test');
  await page.fill('#sans', 'www.wizard.example.test');
  await page.click('[data-wizard-next]');
  assert.deepEqual(await step(), ['3']);
  await page.click('[data-wizard-next]');
  assert.deepEqual(await step(), ['4']);
  assert.match(await page.locator('[data-wizard-summary]').textContent(), /wizard\.example\.test/);
  await Promise.all([page.waitForURL(url('/certificates?notice=cert_created')), page.click('[data-wizard-submit]')]);
  await page.getByText('wizard.example.test', { exact: true }).first().waitFor();
  const id = idOf('wizard.example.test');
  assert.ok(id, 'stored');
  assert.deepEqual(names(id), ['wizard.example.test|www.wizard.example.test']);
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT status FROM certificates WHERE id = '${id}'`).length, 1);
});

test('a wildcard certificate saved unchanged keeps its names', async () => {
  const page = await signedIn();
  exec("INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, " +
    "dns_provider, source, created_at, updated_at) VALUES ('wild0000000000000000000000000001', '*.wild.example.test', " +
    "'wild.example.test', 'active', 'ec256', 'dns-01', " +
    "'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'manual', 'acme', " +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  const id = 'wild0000000000000000000000000001';
  await page.goto(url(`/certificates/${id}/edit`));
  await page.waitForFunction(() => document.querySelector('input[data-wildcard]')?.checked === true);
  assert.equal(await page.locator('#common_name').inputValue(), 'wild.example.test');
  assert.equal(await page.locator('#sans').inputValue(), '');
  const submit = page.locator('form[action$="/edit"] [type="submit"]').first();
  await Promise.all([page.waitForURL(url(`/certificates/${id}`)), submit.click()]);
  assert.deepEqual(names(id), ['*.wild.example.test|wild.example.test']);
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT challenge_type || ' ' || dns_provider FROM certificates WHERE id = '${id}'`),
    ['dns-01 manual']);
});

test('a confirmed delete removes the row', async () => {
  const page = await signedIn();
  exec("INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, " +
    "source, created_at, updated_at) VALUES ('gone0000000000000000000000000001', 'gone.example.test', '', 'active', " +
    "'ec256', 'http-01', 'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  await page.goto(url('/certificates'));
  const form = page.locator('form[action="/certificates/gone0000000000000000000000000001/delete"]');
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await form.locator('button[type="submit"]').click();
  await page.getByText('gone.example.test', { exact: true }).waitFor({ state: 'detached' });
  assert.notEqual(asked, '');
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT id FROM certificates WHERE common_name = 'gone.example.test'"), []);
});

test('the picker opened for one agent offers only its types', async () => {
  const page = await signedIn();
  exec("INSERT INTO agents (id, number, name, hostname, capabilities) VALUES " +
    "('agentwin', 1, 'win', 'win.example.test', 'iis,certstore'), ('agentweb', 2, 'web', 'web.example.test', 'nginx')");
  exec("INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, " +
    "source, created_at, updated_at) VALUES ('pick0000000000000000000000000001', 'pick.example.test', '', 'active', " +
    "'ec256', 'http-01', 'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  await page.goto(url('/certificates/pick0000000000000000000000000001/tasks/new?agent=agentwin'));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  const onAgent = await page.evaluate(() =>
    [...document.querySelectorAll('[data-card][data-agent-ok]')].map((c) => c.dataset.card).sort());
  assert.deepEqual(onAgent, ['certstore', 'iis', 'template']);
  const executors = await page.evaluate(() =>
    [...document.querySelectorAll('[data-exec="agent"] [name="agent_id"]')].map((i) => i.value));
  assert.deepEqual(executors, ['agentwin']);
  await page.goto(url('/certificates/pick0000000000000000000000000001/tasks/new'));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  assert.ok(await page.locator('[data-card="nginx"][data-agent-ok]').count() === 1, 'nginx offered without the agent');
});

test('the short form refuses a name that is no host name, in both languages, and stores nothing', async () => {
  const cases = [
    ['en', 'not a domain! is not a host name: use only letters, digits, hyphens and dots'],
    ['de', 'not a domain! ist kein Hostname: erlaubt sind nur Buchstaben, Ziffern, Bindestriche und Punkte'],
  ];
  for (const [lang, want] of cases) {
    const page = await signedIn();
    b.allowConsoleError(/status of 400/);
    await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
    await page.goto(url('/certificates'));
    const form = page.locator('main details.quick-new form');
    if (!(await page.locator('main details.quick-new[open]').count())) await page.click('main details.quick-new > summary');
    await form.locator('#common_name').fill('not a domain!');
    await form.locator('#account_email').fill('ops@example.test');
    await form.locator('button[type="submit"]').first().click();
    const box = form.locator('[data-field-error="common_name"]');
    await box.waitFor({ state: 'visible' });
    assert.equal((await box.innerText()).trim(), want);
    assert.equal(await form.locator('#common_name').inputValue(), 'not a domain!', 'the entry stays for correction');
    assert.deepEqual(queryDatabase(srv.dbPath, "SELECT id FROM certificates WHERE common_name LIKE 'not a domain%'"), []);
    b.check();
    await b.close();
    b = null;
  }
});
