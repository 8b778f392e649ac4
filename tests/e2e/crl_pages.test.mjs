// The revocation lists on the pages against the built quorvane-server on
// loopback, in a network namespace of its own: the service switched on at
// a free port through the section's own form (curl with session and CSRF
// token, then Chromium inside the settings dialog), the bad input it
// refuses with nothing stored, the list fetched from the listener and read
// by openssl, openssl verify fetching it through the leaf's own
// distribution point, signing anew, "Check now" against the listener and
// against a port that a loopback server answering 404, then garbage, holds,
// and switching off; screenshots in English and German.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';
import { issueLeaf, makeCA as makeLocalCA } from './lib/localca.mjs';

let srv = null;
let b = null;
let work = null;
let admin = null;
let op = null;
let viewer = null;
// The loopback servers still running, ended after the last test whatever happened.
const helpers = new Set();
before(async () => {
  srv = await startServer({ deadProxy: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-crl-'));
  admin = srv.session('ann', 'admin');
  op = srv.session('otto', 'operator');
  viewer = srv.session('vera', 'viewer');
});
after(async () => {
  for (const child of helpers) child.kill('SIGKILL');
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
const openssl = (...args) => spawnSync('openssl', args, { cwd: work, encoding: 'utf8' });
const stored = () => queryDatabase(srv.dbPath, "SELECT key || '=' || value FROM app_settings WHERE key LIKE 'crl.%' ORDER BY key").join(';');

// A plain GET of the list listener: { status (0: refused), file }.
function fetchList(address, file) {
  const res = spawnSync('curl', ['-s', '-o', path.join(work, file), '-w', '%{http_code}', '--max-time', '5', address], { encoding: 'utf8' });
  return { status: res.status === 0 ? Number(res.stdout) : 0, exit: res.status };
}
const crlText = (file) => {
  const res = openssl('crl', '-inform', 'der', '-in', file, '-text', '-noout');
  assert.equal(res.status, 0, res.stderr);
  return res.stdout;
};
const crlNumber = (text) => Number(/X509v3 CRL Number:\s*\n\s*(\d+)/.exec(text)?.[1]);
// sqlite3 prints the first line of a multi-line value only: read it whole.
const pemOf = (id) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-readonly', srv.dbPath, `SELECT certificate_pem FROM certificates WHERE id = '${id}'`], { encoding: 'utf8' });
const x509Text = (id) => {
  fs.writeFileSync(path.join(work, `${id}.pem`), pemOf(id));
  return openssl('x509', '-in', `${id}.pem`, '-noout', '-text').stdout;
};

const makeCA = (name) => makeLocalCA(curl, admin, name);
const issue = (ca, name) => issueLeaf(curl, op, ca, name);
function save(fields, lang = 'en', session = admin, options = {}) {
  return curl(session, 'POST', '/settings/crl', fields, { lang, ...options });
}
// A loopback HTTP server in a process of its own (the test's curl calls
// block this one) that answers every request with status and body.
const ANSWERING = `
import http.server, sys
status, body = int(sys.argv[2]), sys.argv[3].encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(status)
        self.send_header("Content-Type", "application/pkix-crl")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
`;
async function answering(port, status, body) {
  const child = spawn('python3', ['-c', ANSWERING, String(port), String(status), body], { stdio: 'ignore' });
  helpers.add(child);
  child.once('exit', () => helpers.delete(child));
  await waitUntil(`the server on port ${port}`, () =>
    spawnSync('curl', ['-s', '-o', '/dev/null', '--max-time', '1', `http://127.0.0.1:${port}/`]).status === 0);
  return child;
}
const closed = (child) => new Promise((resolve) => {
  child.once('exit', resolve);
  child.kill('SIGTERM');
});

test('curl: refusals store nothing; on, the listener serves what openssl reads and verify fetches; sign anew; off again', async () => {
  const { root, sub } = makeCA('List');
  const early = issue(sub, 'early.list.example');
  const port = String(await freePort());
  const base = `http://127.0.0.1:${port}`;
  const refusals = [
    ['port 0', { enabled: '1', base_url: base, port: '0' }, 'en', 'Invalid port 0.'],
    ['port 65536', { enabled: '1', base_url: base, port: '65536' }, 'en', 'Invalid port 65536.'],
    ['port -1', { enabled: '1', base_url: base, port: '-1' }, 'en', 'Invalid port -1.'],
    ['port of 20 digits', { enabled: '1', base_url: base, port: '99999999999999999999' }, 'en', 'Invalid port 0.'],
    ['port abc, German', { enabled: '1', base_url: base, port: 'abc' }, 'de', 'Ungültiger Port 0.'],
    ['on without address', { enabled: '1', base_url: '', port }, 'en', 'Please enter the address of the revocation lists.'],
    ['user information', { enabled: '1', base_url: `http://u:p@127.0.0.1:${port}`, port }, 'en', 'Invalid address http://u:p@127.0.0.1:'],
    ['path', { enabled: '1', base_url: `${base}/crl`, port }, 'en', 'Invalid address '],
    ['query', { enabled: '1', base_url: `${base}?a=1`, port }, 'en', 'Invalid address '],
    ['fragment', { enabled: '1', base_url: `${base}#x`, port }, 'de', 'Ungültige Adresse '],
    ['https', { enabled: '1', base_url: `https://127.0.0.1:${port}`, port }, 'en', 'Invalid address https://'],
    ['10 KB host', { enabled: '1', base_url: `http://${'a'.repeat(10240)}.example`, port }, 'en', `The address names port 80, the listener runs on port ${port}.`],
    ['control character', { enabled: '1', base_url: `http://crl\u0007.example:${port}`, port }, 'en', 'Invalid address '],
    ['IPv6 without brackets', { enabled: '1', base_url: 'http://fd00::1', port: '80' }, 'en', 'Invalid address '],
    ['port mismatch', { enabled: '1', base_url: 'http://crl.example:8080', port }, 'en', `The address names port 8080, the listener runs on port ${port}.`],
  ];
  for (const [name, fields, lang, alert] of refusals) {
    const res = save(fields, lang);
    assert.equal(res.status, 200, `${name}: ${res.body.slice(0, 200)}`);
    assert.ok(res.body.includes(`role="alert">${alert.replaceAll('&', '&amp;')}`), `${name}: the alert`);
    assert.ok(res.body.includes('name="enabled" value="1" checked'), `${name}: the choice is kept`);
    assert.equal(stored(), '', `${name}: nothing stored`);
  }
  assert.equal(save({ enabled: '1', base_url: base, port }, 'en', admin, { csrf: false }).status, 403);
  assert.equal(save({ enabled: '1', base_url: base, port }, 'en', op).status, 403);
  assert.equal(stored(), '');
  assert.equal(fetchList(`${base}/crl/${sub}.crl`, 'none.crl').status, 0, 'nothing listens yet');

  const on = save({ enabled: '1', base_url: base, port });
  assert.equal(on.status, 303, on.body);
  assert.equal(on.location, '/settings');
  assert.equal(stored(), `crl.base_url=${base};crl.enabled=1;crl.port=${port}`);
  assert.equal(one("SELECT detail FROM audit_log WHERE action = 'crl_settings' ORDER BY rowid DESC LIMIT 1"), `on port ${port}`);

  assert.equal(fetchList(`${base}/crl/${sub}.crl`, 'sub.crl').status, 200);
  const first = crlText('sub.crl');
  assert.equal(crlNumber(first), 1);
  assert.match(first, /Next Update: \w{3} +\d+ [\d:]+ \d{4} GMT/);
  assert.match(first, /No Revoked Certificates/);

  // A leaf issued now carries the listener's addresses; the earlier one none.
  const leaf = issue(sub, 'web.list.example');
  const leafText = x509Text(leaf);
  assert.match(leafText, new RegExp(`X509v3 CRL Distribution Points:\\s+Full Name:\\s+URI:${base}/crl/${sub}\\.crl`));
  assert.match(leafText, new RegExp(`CA Issuers - URI:${base}/`));
  assert.doesNotMatch(x509Text(early), /CRL Distribution Points/);
  for (const [ca, file] of [[root, 'root'], [sub, 'sub']]) curl(viewer, 'GET', `/ca/${ca}/download/pem`, null, { out: path.join(work, `${file}.pem`) });
  const verify = () => openssl('verify', '-crl_check', '-crl_download', '-CAfile', 'root.pem', '-untrusted', 'sub.pem', `${leaf}.pem`);
  const good = verify();
  assert.equal(good.status, 0, good.stdout + good.stderr);

  assert.equal(curl(op, 'POST', `/certificates/${leaf}/revoke`, { reason: '1' }).status, 303);
  const serial = one(`SELECT serial FROM local_ca_issued WHERE certificate_id = '${leaf}'`);
  assert.equal(fetchList(`${base}/crl/${sub}.crl`, 'sub2.crl').status, 200);
  const second = crlText('sub2.crl');
  assert.equal(crlNumber(second), 2);
  assert.match(second, new RegExp(`Serial Number: 0*${serial.toUpperCase()}\\s+Revocation Date`));
  const bad = verify();
  assert.notEqual(bad.status, 0);
  assert.match(bad.stdout + bad.stderr, /certificate revoked/);

  // Signing anew: the number goes up by one; a viewer sees no form.
  const signed = curl(op, 'POST', `/ca/${sub}/crl/sign`);
  assert.equal(signed.status, 303, signed.body);
  assert.equal(signed.location, `/ca/${sub}`);
  assert.equal(fetchList(`${base}/crl/${sub}.crl`, 'sub3.crl').status, 200);
  assert.equal(crlNumber(crlText('sub3.crl')), 3);
  assert.equal(curl(viewer, 'POST', `/ca/${sub}/crl/sign`).status, 403);
  const viewed = curl(viewer, 'GET', `/ca/${sub}`).body;
  assert.ok(viewed.includes(`href="/ca/${sub}/download/crl"`));
  assert.ok(!viewed.includes('/crl/sign'));
  assert.ok(curl(op, 'GET', `/ca/${sub}`).body.includes(`action="/ca/${sub}/crl/sign"`));

  // Check now: the first CA by name with a list, here the root.
  const check = curl(admin, 'POST', '/settings/crl/check');
  assert.equal(check.status, 303);
  const section = curl(admin, 'GET', '/settings?s=crl').body;
  assert.match(section, new RegExp(`Answer 200 at ${base}/crl/[\\w-]+\\.crl, \\d+ bytes`));
  assert.ok(section.includes('>reachable</span>'));
  assert.ok(section.includes(`Allow TCP port ${port} inbound.`), 'no firewall is managed on Linux');

  // Off: the listener goes, new certificates carry no addresses.
  const off = save({ base_url: base, port });
  assert.equal(off.status, 303);
  assert.equal(stored(), `crl.base_url=${base};crl.enabled=0;crl.port=${port}`);
  const refused = fetchList(`${base}/crl/${sub}.crl`, 'off.crl');
  assert.equal(refused.exit, 7, 'connection refused');
  const late = issue(sub, 'late.list.example');
  const lateText = x509Text(late);
  assert.doesNotMatch(lateText, /CRL Distribution Points/);
  assert.doesNotMatch(lateText, /CA Issuers/);
  assert.match(x509Text(leaf), /CRL Distribution Points/, 'the earlier leaf keeps its address');
});

test('a port another server holds: the listen error; Check now reports 404, then an unreadable list', async () => {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let holder = await answering(port, 404, 'not here');
  const res = save({ enabled: '1', base_url: base, port: String(port) });
  assert.equal(res.status, 303, res.body);
  const texts = [
    ['en', '>Failing</span>', '>not running</span>', `Port ${port} cannot be opened, another service probably uses it: `],
    ['de', '>Gestört</span>', '>läuft nicht</span>', `Port ${port} lässt sich nicht öffnen, vermutlich verwendet ihn ein anderer Dienst: `],
  ];
  for (const [lang, ...parts] of texts) {
    const body = curl(admin, 'GET', '/settings?s=crl', null, { lang }).body;
    for (const part of parts) assert.ok(body.includes(part), `${lang}: ${part}`);
  }
  assert.equal(curl(admin, 'POST', '/settings/crl/check').status, 303);
  let body = curl(admin, 'GET', '/settings?s=crl').body;
  assert.ok(body.includes('The address answers 404 instead of 200.'), body.slice(body.indexOf('Reachability')));
  assert.ok(body.includes('>unreachable</span>'));

  await closed(holder);
  holder = await answering(port, 200, 'garbage, no list');
  assert.equal(curl(admin, 'POST', '/settings/crl/check').status, 303);
  body = curl(admin, 'GET', '/settings?s=crl', null, { lang: 'de' }).body;
  assert.ok(body.includes('Die Adresse liefert keine lesbare Sperrliste: '), body.slice(body.indexOf('Erreichbarkeit')));
  assert.ok(body.includes('>nicht erreichbar</span>'));
  await closed(holder);
  assert.equal(save({ base_url: '', port: '80' }).status, 303);
});

test('in Chromium: the section inside the dialog refuses and saves, the CA panel signs anew; screenshots', async () => {
  const { sub } = makeCA('Browser');
  const leaf = issue(sub, 'app.browser.example');
  const port = String(await freePort());
  for (const lang of ['en', 'de']) {
    b = await signedInBrowser(srv.baseURL, admin, lang);
    const page = b.page;
    await page.goto(url('/'));
    // Open the dialog at the section through the page script.
    await page.evaluate(() => {
      const d = document.getElementById('settings-dialog');
      if (!d.open) d.showModal();
      window.htmx.ajax('GET', '/settings?s=crl', { target: '#set-body' });
    });
    const dialog = page.locator('#settings-dialog');
    const form = dialog.locator('#crl-form');
    await form.waitFor();
    await form.locator('input[name="enabled"]').check();
    await form.locator('#crl_url').fill(`http://127.0.0.1:${port}`);
    await form.locator('#crl_port').fill('abc');
    const saveButton = dialog.locator('button[type="submit"][form="crl-form"]');
    await saveButton.click();
    const alert = dialog.locator('[role="alert"]');
    await alert.filter({ hasText: lang === 'en' ? 'Invalid port 0.' : 'Ungültiger Port 0.' }).waitFor();
    assert.equal(await dialog.evaluate((d) => d.open), true, 'the refusal stays in the dialog');
    assert.equal(await form.locator('#crl_url').inputValue(), `http://127.0.0.1:${port}`, 'the address is kept');
    assert.equal(await form.locator('input[name="enabled"]').isChecked(), true);
    await form.locator('#crl_port').fill(port);
    await saveButton.click();
    await dialog.getByText(lang === 'en' ? 'Settings of the revocation lists saved.' : 'Einstellungen der Sperrlisten gespeichert.').waitFor();
    await dialog.locator('.badge', { hasText: lang === 'en' ? 'Served' : 'Bereitgestellt' }).first().waitFor();
    await dialog.locator('button', { hasText: lang === 'en' ? 'Check now' : 'Jetzt prüfen' }).click();
    await dialog.locator('.badge', { hasText: lang === 'en' ? 'reachable' : 'erreichbar' }).waitFor();
    await b.screenshot(`crl-section-${lang}`);
    await dialog.locator('button', { hasText: lang === 'en' ? 'Check now' : 'Jetzt prüfen' }).scrollIntoViewIfNeeded();
    await b.screenshot(`crl-section-status-${lang}`);

    // The CA's panel: signing anew raises the number.
    const before = Number(one(`SELECT crl_number FROM local_cas WHERE id = '${sub}'`));
    await page.goto(url(`/ca/${sub}`));
    const panel = page.locator('#crl');
    await panel.locator('.badge', { hasText: lang === 'en' ? 'current' : 'aktuell' }).waitFor();
    await b.screenshot(`crl-panel-${lang}`);
    await Promise.all([
      page.waitForURL(url(`/ca/${sub}`)),
      panel.locator('button[type="submit"]').click(),
    ]);
    await waitUntil('the list signed anew', () => Number(one(`SELECT crl_number FROM local_cas WHERE id = '${sub}'`)) === before + 1);
    await panel.locator('dd', { hasText: String(before + 1) }).first().waitFor();
    await b.close();
    b = null;
  }
  assert.equal(curl(op, 'POST', `/certificates/${leaf}/revoke`, { reason: '4' }).status, 303);
  b = await signedInBrowser(srv.baseURL, op, 'en');
  await b.page.goto(url(`/ca/${sub}`));
  await b.page.locator('#crl tbody tr', { hasText: 'app.browser.example' }).locator('.badge', { hasText: 'Superseded' }).waitFor();
  assert.equal(await b.page.locator('#crl a[href="/settings?s=crl"]').count(), 0);
  assert.equal(save({ base_url: '', port: '80' }).status, 303);
});
