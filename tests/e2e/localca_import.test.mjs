// Taking over an existing PKI in the built quorvane-server on loopback.
// openssl builds the PKI at test time: an EC root, an RSA and an EC
// intermediate below it, exported as PKCS#12 with and without -legacy and
// as PEM with a plain and an encrypted PKCS#8 key (the
// latter refused with its way out), a CA below an intermediate, leaves
// of every purpose, one expired (openssl ca with dates in the past) and
// one by a look-alike CA. curl sends the multipart uploads with the CSRF
// token; Chromium drives both import pages; a taken-over certificate is
// renewed through the server and checked with openssl.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

let srv = null;
let b = null;
let work = null;
let admin = null;
let op = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-caimport-'));
  admin = srv.session('ann', 'admin');
  op = srv.session('otto', 'operator');
  makePKI();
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
const openssl = (...args) => execFileSync('openssl', args, { cwd: work, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const file = (name) => path.join(work, name);
const read = (name) => fs.readFileSync(file(name), 'utf8');

// A CA or leaf signed by issuer (a name of files issuer.pem/issuer.key).
function sign(name, cn, issuer, ext, { key = 'ec', days = 365 } = {}) {
  const keyArgs = key === 'rsa' ? ['-newkey', 'rsa:2048'] : ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256'];
  fs.writeFileSync(file(`${name}.ext`), ext.join('\n') + '\n');
  if (!issuer) {
    openssl('req', '-x509', ...keyArgs, '-nodes', '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', String(days),
      '-subj', `/CN=${cn}`, '-extensions', 'v3', '-config', writeReqConfig(name, ext));
    return;
  }
  openssl('req', ...keyArgs, '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${cn}`);
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${issuer}.pem`, '-CAkey', `${issuer}.key`, '-set_serial',
    String(Math.floor(Math.random() * 1e12)), '-days', String(days), '-out', `${name}.pem`, '-extfile', `${name}.ext`);
}
function writeReqConfig(name, ext) {
  const p = file(`${name}.cnf`);
  fs.writeFileSync(p, `[req]\ndistinguished_name = dn\n[dn]\n[v3]\n${ext.join('\n')}\n`);
  return p;
}
const caExt = (eku) => ['basicConstraints = critical,CA:TRUE', 'keyUsage = critical,keyCertSign,cRLSign',
  'subjectKeyIdentifier = hash', ...(eku ? [`extendedKeyUsage = ${eku}`] : [])];
const leafExt = (eku, san) => ['basicConstraints = critical,CA:FALSE', 'keyUsage = critical,digitalSignature,keyEncipherment',
  ...(eku ? [`extendedKeyUsage = ${eku}`] : []), ...(san ? [`subjectAltName = ${san}`] : [])];

function makePKI() {
  sign('root', 'E2E Root', null, caExt(''), { days: 3650 });
  sign('inter', 'E2E Server CA', 'root', caExt('serverAuth'), { key: 'rsa', days: 1800 });
  sign('tls', 'E2E TLS CA', 'root', caExt('serverAuth, clientAuth'), { days: 1800 });
  sign('web', 'E2E Web CA', 'root', caExt('serverAuth'), { days: 1800 });
  sign('deep', 'E2E Deep CA', 'inter', caExt('serverAuth'), { days: 900 });
  sign('lookalike', 'E2E Server CA', 'root', caExt('serverAuth'), { days: 900 });
  openssl('pkcs12', '-export', '-legacy', '-inkey', 'inter.key', '-in', 'inter.pem', '-passout', 'pass:legacy-pw', '-out', 'inter-legacy.p12');
  openssl('pkcs12', '-export', '-inkey', 'inter.key', '-in', 'inter.pem', '-certfile', 'root.pem', '-passout', 'pass:p12-pw', '-out', 'inter.p12');
  openssl('pkcs12', '-export', '-inkey', 'tls.key', '-in', 'tls.pem', '-certfile', 'root.pem', '-passout', 'pass:tls-pw', '-out', 'tls.p12');
  openssl('pkcs12', '-export', '-inkey', 'web.key', '-in', 'web.pem', '-certfile', 'root.pem', '-passout', 'pass:web-pw', '-out', 'web.p12');
  openssl('pkcs8', '-topk8', '-in', 'inter.key', '-v2', 'aes-256-cbc', '-passout', 'pass:key-pw', '-out', 'inter-enc.key');
  const leaves = {
    server: ['serverAuth', 'DNS:server.e2e.test'],
    client: ['clientAuth', 'DNS:client.e2e.test'],
    both: ['serverAuth, clientAuth', 'DNS:both.e2e.test'],
    email: ['emailProtection', 'DNS:email.e2e.test'],
    codesign: ['codeSigning', 'DNS:codesign.e2e.test'],
    none: ['', 'DNS:none.e2e.test, DNS:alt.e2e.test'],
    mailsan: ['serverAuth', 'DNS:mailsan.e2e.test, email:ops@e2e.test'],
    long: ['serverAuth', 'DNS:long.e2e.test'],
  };
  for (const [name, [eku, san]] of Object.entries(leaves)) {
    sign(name, `${name}.e2e.test`, 'inter', leafExt(eku, san), { key: name === 'none' ? 'rsa' : 'ec', days: name === 'long' ? 1000 : 397 });
  }
  sign('foreign', 'foreign.e2e.test', 'lookalike', leafExt('serverAuth', 'DNS:foreign.e2e.test'));
  sign('browser', 'browser.e2e.test', 'inter', leafExt('serverAuth', 'DNS:browser.e2e.test'));
  // The expired leaf through openssl ca, which takes dates in the past.
  fs.mkdirSync(file('ca-db'));
  fs.writeFileSync(file('ca-db/index.txt'), '');
  fs.writeFileSync(file('ca-db/serial'), '1000\n');
  fs.writeFileSync(file('ca.cnf'), ['[ca]', 'default_ca = lab', '[lab]', `dir = ${file('ca-db')}`, 'database = $dir/index.txt',
    'serial = $dir/serial', 'new_certs_dir = $dir', 'default_md = sha256', 'policy = any', 'copy_extensions = none',
    '[any]', 'commonName = supplied', '[leaf]', ...leafExt('serverAuth', 'DNS:expired.e2e.test')].join('\n') + '\n');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'expired.key', '-out', 'expired.csr',
    '-subj', '/CN=expired.e2e.test');
  openssl('ca', '-batch', '-config', 'ca.cnf', '-cert', 'inter.pem', '-keyfile', 'inter.key', '-in', 'expired.csr', '-out', 'expired.pem',
    '-extensions', 'leaf', '-startdate', '20240101000000Z', '-enddate', '20240401000000Z', '-notext');
}

// A multipart upload through curl: files (names in work), pem text, password.
function upload(session, p, { files = [], pem = '', password = '', renew = '', csrf = true, lang = 'en' } = {}) {
  const args = ['-s', '-o', '-', '-w', '\n%{http_code} %{redirect_url}', '-H', `Accept-Language: ${lang}`,
    '-b', `quorvane_session=${session.token}`];
  if (csrf) args.push('-F', `csrf_token=${session.csrf}`);
  for (const f of files) args.push('-F', `files=@${file(f)}`);
  args.push('-F', `pem=${pem}`, '-F', `password=${password}`);
  if (renew) args.push('-F', `renew=${renew}`);
  const res = spawnSync('curl', [...args, url(p)], { encoding: 'utf8' });
  const text = res.stdout;
  const cut = text.lastIndexOf('\n');
  const [status, location] = text.slice(cut + 1).split(' ');
  const loc = location ? new URL(location) : null;
  return { status: Number(status), location: loc ? loc.pathname + loc.search : '', body: text.slice(0, cut).trim() };
}
const rowOf = (cn) => one(`SELECT source || '|' || (local_ca_id != '') || '|' || purpose || '|' || validity_days FROM certificates WHERE common_name = '${cn}'`);

test('curl: the CA import with every refusal, then the bulk import with its counts and takeovers', () => {
  const refusals = [
    ['legacy PKCS#12 without its root', upload(admin, '/ca/import', { files: ['inter-legacy.p12'], password: 'legacy-pw' }),
      'The certificate of the root CA E2E Root is missing; select it as well.'],
    ['wrong PKCS#12 password', upload(admin, '/ca/import', { files: ['inter.p12'], password: 'nope' }), null],
    ['no CSRF', upload(admin, '/ca/import', { files: ['inter.p12'], password: 'p12-pw', csrf: false }), null, 403],
    ['operator', upload(op, '/ca/import', { files: ['inter.p12'], password: 'p12-pw' }), null, 403],
    ['a leaf', upload(admin, '/ca/import', { files: ['server.pem', 'server.key'] }),
      'server.e2e.test is no CA certificate; import a server certificate under Domains.'],
    ['no key', upload(admin, '/ca/import', { files: ['root.pem'] }),
      'The private key of the CA is missing. Choose the PFX file or certificate and key.'],
  ];
  for (const [name, res, text, status = 400] of refusals) {
    assert.equal(res.status, status, `${name}: ${res.body}`);
    if (text) assert.equal(res.body, text, name);
  }
  assert.equal(one('SELECT COUNT(*) FROM local_cas'), '0');

  // An encrypted PKCS#8 key is refused with the way out; then PEM with
  // the root first: a keyless root and the intermediate.
  const encrypted = upload(admin, '/ca/import', { pem: read('root.pem') + read('inter.pem') + read('inter-enc.key'), password: 'key-pw' });
  assert.equal(encrypted.status, 400);
  assert.match(encrypted.body, /ENCRYPTED PRIVATE KEY/);
  assert.equal(one('SELECT COUNT(*) FROM local_cas'), '0');
  const sub = upload(admin, '/ca/import', { pem: read('root.pem') + read('inter.pem') + read('inter.key') });
  assert.equal(sub.status, 303, sub.body);
  const subID = sub.location.split('/').pop();
  const rootID = one(`SELECT parent_id FROM local_cas WHERE id = '${subID}'`);
  assert.equal(one(`SELECT name || '|' || (COALESCE(length(key_enc), 0) = 0) || '|' || imported FROM local_cas WHERE id = '${rootID}'`), 'E2E Root|1|1');
  assert.equal(one(`SELECT purpose || '|' || key_type FROM local_cas WHERE id = '${subID}'`), 'tls-server|rsa2048');
  // The root again with its key: same CA, now with key.
  const rootAgain = upload(admin, '/ca/import', { files: ['root.key', 'root.pem'] });
  assert.equal(rootAgain.location, `/ca/${rootID}`, rootAgain.body);
  assert.equal(one(`SELECT COALESCE(length(key_enc), 0) > 0 FROM local_cas WHERE id = '${rootID}'`), '1');
  const more = [
    ['the intermediate again', upload(admin, '/ca/import', { files: ['inter.p12'], password: 'p12-pw' }), 'The CA E2E Server CA exists already.'],
    ['below an intermediate', upload(admin, '/ca/import', { files: ['deep.pem', 'deep.key'] }),
      'More than two tiers are not supported: the issuing CA is an intermediate CA itself.'],
    ['German', upload(admin, '/ca/import', { files: ['inter.p12'], password: 'p12-pw', lang: 'de' }), null],
  ];
  for (const [name, res, text] of more) {
    assert.equal(res.status, 400, `${name}: ${res.body}`);
    if (text) assert.equal(res.body, text, name);
  }
  assert.match(more[2][1].body, /E2E Server CA/);
  assert.notEqual(more[2][1].body, more[0][1].body);
  const tls = upload(admin, '/ca/import', { files: ['tls.p12'], password: 'tls-pw' });
  assert.equal(tls.status, 303, tls.body);
  assert.equal(one('SELECT COUNT(*) FROM local_cas'), '3');

  // The bulk import: 1 imported, 1 duplicate, 1 expired.
  assert.equal(upload(op, '/ca/certificates/import', { files: ['server.pem'] }).location, '/ca?imported=1');
  const tally = upload(op, '/ca/certificates/import', { files: ['server.pem', 'both.pem', 'expired.pem'] });
  assert.equal(tally.status, 303, tally.body);
  assert.equal(tally.location, '/ca?duplicate=1&expired=1&imported=1');
  const flash = spawnSync('curl', ['-s', '-b', `quorvane_session=${op.token}`, '-H', 'Accept-Language: en', url(tally.location)], { encoding: 'utf8' }).stdout;
  assert.match(flash, /1 certificate imported\. 1 already here\. 1 expired\./);

  const renewed = upload(op, '/ca/certificates/import',
    { files: ['none.pem', 'client.pem', 'email.pem', 'codesign.pem', 'mailsan.pem', 'long.pem', 'long.pem'], renew: '1' });
  assert.equal(renewed.location, '/ca?imported=6&renewed=2', renewed.body);
  const rows = {
    'none.e2e.test': 'internal|1|tls-server|397',
    'long.e2e.test': 'internal|1|tls-server|825',
    'client.e2e.test': 'imported|1||0',
    'email.e2e.test': 'imported|1||0',
    'codesign.e2e.test': 'imported|1||0',
    'mailsan.e2e.test': 'imported|1||0',
    'both.e2e.test': 'imported|1||0',
  };
  for (const [cn, want] of Object.entries(rows)) assert.equal(rowOf(cn), want, cn);
  const none = upload(op, '/ca/certificates/import', { files: ['foreign.pem', 'server.pem'] });
  assert.equal(none.status, 400);
  assert.equal(none.body, 'No certificate imported: 1 not issued by a CA here, 1 already here, 0 expired. Import the issuing CA first.');
});

test('a taken-over certificate renewed through the server keeps names, purpose, key type and lifetime', async () => {
  const id = one("SELECT id FROM certificates WHERE common_name = 'none.e2e.test'");
  const rev = one(`SELECT material_rev FROM certificates WHERE id = '${id}'`);
  const res = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-b', `quorvane_session=${op.token}`,
    '--data-urlencode', `csrf_token=${op.csrf}`, url(`/certificates/${id}/renew`)], { encoding: 'utf8' });
  assert.equal(res.stdout, '303');
  await waitUntil('the renewal', () => one(`SELECT material_rev FROM certificates WHERE id = '${id}'`) !== rev
    && one(`SELECT status FROM certificates WHERE id = '${id}'`) === 'active', 60_000);
  fs.writeFileSync(file('renewed.pem'), Buffer.from(one(`SELECT hex(certificate_pem) FROM certificates WHERE id = '${id}'`), 'hex'));
  assert.match(openssl('verify', '-CAfile', 'root.pem', '-untrusted', 'inter.pem', 'renewed.pem'), /renewed\.pem: OK/);
  const text = openssl('x509', '-in', 'renewed.pem', '-noout', '-text');
  const was = openssl('x509', '-in', 'none.pem', '-noout', '-text');
  assert.match(text, /DNS:none\.e2e\.test, DNS:alt\.e2e\.test/);
  assert.match(text, /TLS Web Server Authentication/);
  assert.doesNotMatch(text, /TLS Web Client Authentication/);
  assert.match(text, /Public-Key: \(2048 bit\)/);
  assert.match(was, /Public-Key: \(2048 bit\)/);
  assert.notEqual(openssl('x509', '-in', 'renewed.pem', '-noout', '-serial'), openssl('x509', '-in', 'none.pem', '-noout', '-serial'));
  const days = (pem) => {
    const [from, to] = openssl('x509', '-in', pem, '-noout', '-startdate', '-enddate').trim().split('\n').map((l) => Date.parse(l.split('=')[1]));
    return Math.round((to - from) / 86_400_000);
  };
  assert.equal(days('renewed.pem'), 397);
});

async function signedIn(session, lang = 'en') {
  b = await launchBrowser({ baseURL: srv.baseURL, args: [`--lang=${lang}`] });
  b.allowConsoleError(/status of 400/);
  await b.signIn('quorvane_session', session.token);
  await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
  return b.page;
}

test('in Chromium: a refusal keeps the chosen files and the text; a success lands on the CA or the tally', async () => {
  const page = await signedIn(admin);
  await page.goto(url('/ca/import'));
  await page.setInputFiles('#files', [file('web.p12')]);
  await page.fill('#pem', '# a note');
  await page.fill('#password', 'wrong');
  await page.click('form[data-fetch-submit] button[type="submit"]');
  const box = page.locator('[data-form-error]');
  await box.waitFor({ state: 'visible' });
  assert.ok((await box.textContent()).trim().length > 0);
  assert.deepEqual(await page.$eval('#files', (i) => [...i.files].map((f) => f.name)), ['web.p12']);
  assert.equal(await page.inputValue('#pem'), '# a note');
  assert.ok(await page.isEnabled('form[data-fetch-submit] button[type="submit"]'));
  await page.fill('#pem', '');
  await page.fill('#password', 'web-pw');
  await Promise.all([page.waitForURL(/\/ca\/[0-9a-f]+$/), page.click('form[data-fetch-submit] button[type="submit"]')]);
  await page.getByRole('heading', { name: 'E2E Web CA' }).waitFor();

  await page.goto(url('/ca/certificates/import'));
  assert.equal(await page.locator('#renew').count(), 1, 'a CA here can take certificates over');
  await page.setInputFiles('#files', [file('foreign.pem')]);
  await page.click('form[data-fetch-submit] button[type="submit"]');
  await box.waitFor({ state: 'visible' });
  assert.equal((await box.textContent()).trim(),
    'No certificate imported: 1 not issued by a CA here, 0 already here, 0 expired. Import the issuing CA first.');
  assert.deepEqual(await page.$eval('#files', (i) => [...i.files].map((f) => f.name)), ['foreign.pem']);
  await page.setInputFiles('#files', [file('browser.pem'), file('foreign.pem')]);
  await Promise.all([page.waitForURL(/\/ca\?/), page.click('form[data-fetch-submit] button[type="submit"]')]);
  assert.equal(new URL(page.url()).search, '?foreign=1&imported=1&renewed=1');
  await page.getByText('1 certificate imported. 1 of them renewed by the local CA from now on. 1 not issued by a CA here.').waitFor();

  // The certificate list groups the CAs' certificates below root and intermediate.
  await page.goto(url('/certificates'));
  const summaries = await page.locator('details.ca-group > summary').allTextContents();
  assert.ok(summaries.length >= 2, JSON.stringify(summaries));
  assert.match(summaries[0], /E2E Root/);
  assert.ok(summaries.some((t) => /E2E Server CA/.test(t)), JSON.stringify(summaries));
  const groups = await page.locator('details.ca-group').allTextContents();
  const sub = groups.find((t) => t.startsWith('E2E Server CA'));
  assert.match(sub, /9 certificates/);
  assert.match(sub, /browser\.e2e\.test/);
});

test('screenshots of both import pages and the grouped certificate list in English and German', async () => {
  for (const lang of ['en', 'de']) {
    const page = await signedIn(admin, lang);
    await page.goto(url('/ca/import'));
    await b.screenshot(`localca-import-${lang}`);
    await page.goto(url('/ca/certificates/import'));
    await b.screenshot(`localca-certs-import-${lang}`);
    await page.goto(url('/certificates'));
    await b.screenshot(`certificates-ca-groups-${lang}`);
    b.check();
    await b.close();
    b = null;
  }
});
