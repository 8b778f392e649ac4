// Revoking certificates of the local CA against the built quorvane-server
// on loopback: both web routes through curl with the session cookie and
// CSRF token for each role, the management API with its bearer token;
// openssl reads the signed list and refuses the revoked leaf while it
// accepts the re-issued one; superseded issuances revoked only once both of
// two server file deployments hold the new one; in Chromium the panels and both dialogs,
// opened by button and by the address, a reason chosen, "Revoke first"
// unticked, and a refusal shown inside the dialog; screenshots in English
// and German. Every outbound request of the server goes to a proxy on a
// closed loopback port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';
import { issueLeaf, makeCA as makeLocalCA } from './lib/localca.mjs';

const TOKEN = 'e2e-revoke-token-4f1c';
let srv = null;
let b = null;
let work = null;
let admin = null;
let op = null;
let viewer = null;
before(async () => {
  srv = await startServer({
    deadProxy: true,
    serverConfig: [`  api_token: "${TOKEN}"`],
  });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-revoke-'));
  admin = srv.session('ann', 'admin');
  op = srv.session('otto', 'operator');
  viewer = srv.session('vera', 'viewer');
});
after(async () => {
  await b?.close();
  await srv?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

const url = (p) => `${srv.baseURL}${p}`;
const one = (sql) => queryDatabase(srv.dbPath, sql)[0];
const curl = (...args) => sessionCurl(srv.baseURL)(...args);
// The management API: { status, body }.
function api(p, body, token = TOKEN) {
  const args = ['-s', '-w', '\n%{http_code}', '-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', body];
  if (token) args.push('-H', `Authorization: Bearer ${token}`);
  const text = spawnSync('curl', [...args, url(p)], { encoding: 'utf8' }).stdout;
  const cut = text.lastIndexOf('\n');
  return { status: Number(text.slice(cut + 1)), body: text.slice(0, cut) };
}

const openssl = (...args) => spawnSync('openssl', args, { cwd: work, encoding: 'utf8' });

const makeCA = (name) => makeLocalCA(curl, admin, name);
const issue = (ca, name) => issueLeaf(curl, op, ca, name);

async function signedIn(session, lang = 'en') {
  b = await signedInBrowser(srv.baseURL, session, lang);
  return b.page;
}

test('curl: both web routes for each role, the API with its token, refusals in English and German', () => {
  const { sub } = makeCA('Curl');
  const a = issue(sub, 'a.curl.example');
  const acme = one("SELECT id FROM certificates WHERE source = 'internal' AND is_ca = 1 LIMIT 1");
  const refusals = [
    ['no CSRF', curl(op, 'POST', `/certificates/${a}/revoke`, { reason: '1' }, { csrf: false }), 403, null],
    ['viewer', curl(viewer, 'POST', `/certificates/${a}/revoke`, { reason: '1' }), 403, null],
    ['viewer setting', curl(viewer, 'POST', `/certificates/${a}/revoke-superseded`, { on: '1' }), 403, null],
    ['reason 9', curl(op, 'POST', `/certificates/${a}/revoke`, { reason: '9' }), 400, 'unknown reason for the revocation: 9'],
    ['a CA row, German', curl(op, 'POST', `/certificates/${acme}/revoke`, { reason: '1' }, { lang: 'de' }), 400, null],
    ['unknown', curl(op, 'POST', '/certificates/0000/revoke', { reason: '1' }), 404, 'certificate not found'],
    ['API without token', api(`/api/v1/certificates/${a}/revoke`, '{"reason":1}', null), 401, null],
    ['API reason as text', api(`/api/v1/certificates/${a}/revoke`, '{"reason":"1"}'), 400, '{"error":"invalid request body"}'],
    ['API 1e400', api(`/api/v1/certificates/${a}/revoke`, '{"reason":1e400}'), 400, '{"error":"invalid request body"}'],
  ];
  for (const [name, res, status, body] of refusals) {
    assert.equal(res.status, status, `${name}: ${res.body}`);
    if (body) assert.equal(res.body.trim(), body, name);
  }
  assert.notEqual(refusals[4][1].body.trim(), 'This certificate is not from a CA of its own and cannot be revoked here.');
  assert.equal(one(`SELECT COUNT(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL`), '0', 'nothing revoked yet');

  // The setting for superseded issuances, for operators and admins.
  for (const [session, on] of [[op, '1'], [admin, '0']]) {
    const res = curl(session, 'POST', `/certificates/${a}/revoke-superseded`, on === '1' ? { on } : {});
    assert.equal(res.status, 303, res.body);
    assert.equal(res.location, `/certificates/${a}`);
    assert.equal(one(`SELECT revoke_superseded FROM certificates WHERE id = '${a}'`), on);
  }

  const form = curl(op, 'POST', `/certificates/${a}/revoke`, { reason: '3' });
  assert.equal(form.status, 303, form.body);
  assert.equal(form.location, `/certificates/${a}`);
  assert.equal(one(`SELECT status FROM certificates WHERE id = '${a}'`), 'revoked');
  const b2 = issue(sub, 'b.curl.example');
  assert.equal(api(`/api/v1/certificates/${b2}/revoke`, '{"reason": 5}').body.trim(), '{"revoked":1}');
  assert.equal(api(`/api/v1/certificates/${b2}/revoke`, '{"reason": 5}').body.trim(), '{"revoked":0}');
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT action || ':' || detail FROM audit_log WHERE action LIKE 'certificate_revoke%' ORDER BY rowid"),
    ['certificate_revoke_superseded:on', 'certificate_revoke_superseded:off', 'certificate_revoke:1 certificate revoked: Affiliation changed',
      'certificate_revoke:1 certificate revoked: Cessation of operation', 'certificate_revoke:0 certificates revoked: Cessation of operation']);
});

test('openssl: the list names the serial with Key Compromise; verify refuses the revoked leaf and accepts the re-issued one', async () => {
  const { root, sub } = makeCA('Verify');
  const leaf = issue(sub, 'web.verify.example');
  const revokedSerial = one(`SELECT serial FROM local_ca_issued WHERE certificate_id = '${leaf}'`);
  for (const [ca, file] of [[root, 'root'], [sub, 'sub']]) curl(viewer, 'GET', `/ca/${ca}/download/pem`, null, { out: path.join(work, `${file}.pem`) });
  // sqlite3 prints the first line of a multi-line value only: read it whole.
  const pemOf = () => execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-readonly', srv.dbPath, `SELECT certificate_pem FROM certificates WHERE id = '${leaf}'`], { encoding: 'utf8' });
  const oldPEM = pemOf();
  fs.writeFileSync(path.join(work, 'old.pem'), oldPEM);

  const res = curl(op, 'POST', `/certificates/${leaf}/revoke`, { reason: '1', reissue: '1' });
  assert.equal(res.status, 303, res.body);
  // The scheduler, woken, issues anew with a new serial.
  await waitUntil('the re-issue', () =>
    one(`SELECT status FROM certificates WHERE id = '${leaf}'`) === 'active' && pemOf() !== oldPEM, 60_000);
  fs.writeFileSync(path.join(work, 'new.pem'), pemOf());

  assert.equal(curl(viewer, 'GET', `/ca/${sub}/download/crl`, null, { out: path.join(work, 'sub.crl') }).status, 200);
  const text = openssl('crl', '-inform', 'der', '-in', 'sub.crl', '-noout', '-text');
  assert.equal(text.status, 0, text.stderr);
  const upper = revokedSerial.toUpperCase();
  assert.match(text.stdout, new RegExp(`Serial Number: 0*${upper}\\s+Revocation Date: [^\\n]+\\n\\s+CRL entry extensions:\\s+X509v3 CRL Reason Code:\\s+Key Compromise`));
  openssl('crl', '-inform', 'der', '-in', 'sub.crl', '-out', 'sub.crl.pem');
  // The leaf's own list only: the root's list is signed by the next pass.
  const verify = (file) => openssl('verify', '-crl_check', '-CRLfile', 'sub.crl.pem', '-CAfile', 'root.pem', '-untrusted', 'sub.pem', file);
  const old = verify('old.pem');
  assert.notEqual(old.status, 0);
  assert.match(old.stdout + old.stderr, /certificate revoked/);
  const fresh = verify('new.pem');
  assert.equal(fresh.status, 0, fresh.stdout + fresh.stderr);
  assert.match(fresh.stdout, /new\.pem: OK/);
});

test('in Chromium: panels, the revoke dialog by button and by address, a refusal inside it, delete without revoking', async () => {
  const { sub } = makeCA('Browser');
  const leaf = issue(sub, 'app.browser.example');
  const page = await signedIn(op);
  b.allowConsoleError(/status of 400/);
  await page.goto(url(`/certificates/${leaf}`));
  await page.getByRole('heading', { name: 'Issuances' }).waitFor();
  assert.equal(await page.locator('tbody tr td span', { hasText: 'current' }).count() >= 1, true);
  const dialog = page.locator('#revoke-dialog');
  assert.equal(await dialog.evaluate((d) => d.open), false, 'closed on load');
  await page.getByRole('button', { name: 'Revoke …' }).click();
  await dialog.getByRole('heading', { name: 'Revoke certificate' }).waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dialog.evaluate((d) => d.open), false, 'cancel closes');

  // By address (from another page: a hash alone loads nothing); the reason
  // is tampered to 9 so the server refuses in place.
  await page.goto(url('/certificates'));
  await page.goto(url(`/certificates/${leaf}#revoke`));
  await dialog.getByRole('heading', { name: 'Revoke certificate' }).waitFor();
  await dialog.locator('input[name="reason"][value="4"]').check();
  await b.screenshot('localca-revoke-dialog-en');
  await dialog.locator('input[name="reason"][value="4"]').evaluate((i) => { i.value = '9'; });
  await dialog.getByRole('button', { name: 'Revoke', exact: true }).click();
  await dialog.locator('[data-form-error]').filter({ hasText: 'unknown reason for the revocation: 9' }).waitFor();
  assert.equal(await dialog.evaluate((d) => d.open), true, 'the dialog stays open');
  assert.equal(one(`SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '${leaf}' AND revoked_at IS NOT NULL`), '0');

  // A real choice: superseded, without a new issuance.
  await page.goto(url('/certificates'));
  await page.goto(url(`/certificates/${leaf}#revoke`));
  await dialog.locator('input[name="reason"][value="4"]').check();
  await dialog.locator('input[name="reissue"]').uncheck();
  await Promise.all([page.waitForURL(url(`/certificates/${leaf}?notice=revoked`)), dialog.getByRole('button', { name: 'Revoke', exact: true }).click()]);
  await page.locator('tbody span', { hasText: 'revoked, Superseded' }).waitFor();
  assert.equal(await page.locator('#revoke-dialog').count(), 0, 'nothing left to revoke');
  await page.getByRole('button', { name: 'Issue anew' }).waitFor();
  assert.equal(one(`SELECT reason FROM local_ca_issued WHERE certificate_id = '${leaf}'`), '4');

  // Delete with "Revoke first" unticked deletes without revoking.
  const other = issue(sub, 'gone.browser.example');
  await page.goto(url(`/certificates/${other}#delete`));
  const del = page.locator('#delete-dialog');
  await del.getByRole('heading', { name: 'Delete certificate?' }).waitFor();
  await del.getByText('Revoke and delete').waitFor();
  await del.locator('input[name="revoke"]').uncheck();
  assert.equal(await del.locator('[data-reason]').isHidden(), true);
  assert.equal(await del.locator('[data-without]').isVisible(), true);
  await Promise.all([page.waitForURL(url('/certificates')), del.locator('button[type="submit"]').click()]);
  assert.equal(one(`SELECT COUNT(*) FROM certificates WHERE id = '${other}'`), '0');
  assert.equal(one(`SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '${other}' AND revoked_at IS NOT NULL`), '0');

  // Delete with it ticked revokes first.
  const third = issue(sub, 'third.browser.example');
  await page.goto(url(`/certificates/${third}`));
  await page.getByRole('button', { name: 'Delete' }).click();
  await del.locator('select[name="reason"]').selectOption('1');
  await Promise.all([page.waitForURL(url('/certificates')), del.locator('button[type="submit"]').click()]);
  assert.equal(one(`SELECT reason FROM local_ca_issued WHERE certificate_id = '${third}' AND revoked_at IS NOT NULL`), '1');
});

test('superseded revocation with two server file deployments: a failed target keeps the earlier issuance valid, its retry revokes it', async () => {
  const { sub } = makeCA('Supersede');
  const leaf = issue(sub, 'sup.supersede.example');
  const first = one(`SELECT serial FROM local_ca_issued WHERE certificate_id = '${leaf}'`);
  assert.equal(curl(op, 'POST', `/certificates/${leaf}/revoke-superseded`, { on: '1' }).status, 303);
  // The second folder lies below a plain file: creating it fails, also for root.
  const blocker = path.join(work, 'supersede-blocker');
  fs.writeFileSync(blocker, 'a plain file\n');
  for (const dir of [path.join(work, 'supersede-good'), path.join(blocker, 'site')]) {
    const res = curl(op, 'POST', `/certificates/${leaf}/tasks`, { agent_id: 'server', type: 'file', config: JSON.stringify({ path: dir }) });
    assert.equal(res.status, 303, res.body);
  }
  const [good, bad] = queryDatabase(srv.dbPath, `SELECT id FROM deployment_tasks WHERE certificate_id = '${leaf}' ORDER BY rowid`);
  const state = (task) => one(`SELECT coalesce(last_deployed_not_after, '') || '|' || (last_deploy_error != '') FROM deployment_tasks WHERE id = '${task}'`);
  const expiry = () => one(`SELECT not_after FROM certificates WHERE id = '${leaf}'`);
  await waitUntil('the first deployments', () => state(good) === `${expiry()}|0` && state(bad).endsWith('|1'), 60_000);

  // A new issuance; the good target takes it, the bad one fails again.
  // Targets are told apart by expiry in whole seconds: the new one must
  // start in a later second than the first.
  const oldExpiry = expiry();
  const issuedAt = Date.parse(oldExpiry) - 30 * 86_400_000;
  await waitUntil('a later second', () => Date.now() >= issuedAt + 1000, 5_000);
  assert.equal(curl(op, 'POST', `/certificates/${leaf}/renew`).status, 303);
  await waitUntil('the new issuance', () => one(`SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '${leaf}'`) === '2' &&
    one(`SELECT status FROM certificates WHERE id = '${leaf}'`) === 'active', 60_000);
  assert.notEqual(expiry(), oldExpiry);
  for (const task of [good, bad]) assert.equal(curl(op, 'POST', `/certificates/${leaf}/tasks/${task}/redeploy`).status, 303);
  await waitUntil('the good target to hold the new one', () => state(good) === `${expiry()}|0` && state(bad).endsWith('|1'), 60_000);
  assert.equal(one(`SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '${leaf}' AND revoked_at IS NOT NULL`), '0',
    'the earlier issuance stays valid while a target lacks the new one');

  // The file becomes a folder; the retry succeeds and the earlier issuance goes.
  fs.rmSync(blocker);
  fs.mkdirSync(blocker);
  assert.equal(curl(op, 'POST', `/certificates/${leaf}/tasks/${bad}/redeploy`).status, 303);
  await waitUntil('the superseded revocation', () =>
    one(`SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '${leaf}' AND revoked_at IS NOT NULL`) === '1', 60_000);
  assert.equal(one(`SELECT serial || ':' || reason FROM local_ca_issued WHERE revoked_at IS NOT NULL AND certificate_id = '${leaf}'`), `${first}:4`);
  assert.equal(one(`SELECT COUNT(*) FROM cert_history WHERE certificate_id = '${leaf}' AND event = 'revoked'`), '1');
  assert.ok(fs.existsSync(path.join(blocker, 'site')));
});

test('a viewer sees the panels with the setting disabled and neither dialog nor script; screenshots in English and German', async () => {
  const { sub } = makeCA('Shot');
  const leaf = issue(sub, 'shot.browser.example');
  let page = await signedIn(viewer);
  await page.goto(url(`/certificates/${leaf}#revoke`));
  await page.getByRole('heading', { name: 'Issuances' }).waitFor();
  assert.equal(await page.locator('dialog#revoke-dialog, dialog#delete-dialog').count(), 0);
  assert.equal(await page.locator('input[name="on"]').isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Revoke …' }).count(), 0);
  b.check();
  await b.close();
  for (const lang of ['en', 'de']) {
    page = await signedIn(op, lang);
    await page.goto(url(`/certificates/${leaf}`));
    await page.locator('#revoke-dialog').waitFor({ state: 'attached' });
    await b.screenshot(`localca-revoke-panels-${lang}`);
    await page.goto(url('/certificates'));
    await page.goto(url(`/certificates/${leaf}#delete`));
    await page.locator('#delete-dialog[open]').waitFor();
    await b.screenshot(`localca-delete-dialog-${lang}`);
    b.check();
    await b.close();
    b = null;
  }
});
