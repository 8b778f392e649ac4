// The local CA against the built quorvane-server on loopback: every
// handler driven by curl with the session cookie and CSRF token; in
// Chromium a root, an intermediate and a certificate made through the
// forms, a refusal shown in place with the entered values kept, the delete
// refusal of a CA in use, the nodes of the tree and a viewer's page; openssl
// reads the downloads and verifies the issued leaf; and a server file
// deployment of the leaf serves it from nginx, trusted through the root
// downloaded from the CA page. Every outbound request of the server goes
// to a proxy on a closed loopback port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { idOf, sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';

let srv = null;
let b = null;
let work = null;
let admin = null;
let op = null;
let viewer = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-localca-'));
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

const openssl = (...args) => execFileSync('openssl', args, { cwd: work, encoding: 'utf8' });

const curl = (...args) => sessionCurl(srv.baseURL)(...args);

async function signedIn(session, lang = 'en') {
  b = await signedInBrowser(srv.baseURL, session, lang);
  return b.page;
}

test('curl with CSRF reaches every handler; refusals and roles answer as they should', () => {
  const root = curl(admin, 'POST', '/ca', { name: 'Curl Root', years: '4', key_type: 'ec384', permitted: 'curl.example' });
  assert.equal(root.status, 303, root.body);
  assert.match(root.location, /^\/ca\/[0-9a-f]+$/);
  const rootID = idOf(root);
  assert.equal(curl(admin, 'GET', '/ca/new').status, 200);
  assert.equal(curl(admin, 'GET', `/ca/${rootID}/intermediate`).status, 200);
  const sub = curl(admin, 'POST', `/ca/${rootID}/intermediate`,
    { name: 'Curl TLS CA', purpose: 'tls', years: '2', key_type: 'rsa2048' });
  assert.equal(sub.status, 303, sub.body);
  const subID = idOf(sub);
  assert.equal(curl(op, 'GET', `/ca/${subID}/issue`).status, 200);
  const leaf = curl(op, 'POST', `/ca/${subID}/issue`,
    { names: 'one.curl.example\ntwo.curl.example', days: '30', key_type: 'ec256', purpose: 'tls-server' });
  assert.equal(leaf.status, 303, leaf.body);
  assert.match(leaf.location, /^\/certificates\//);
  for (const p of ['/ca', `/ca/${rootID}`, `/ca/${subID}`]) assert.equal(curl(viewer, 'GET', p).status, 200, p);
  for (const f of ['cer', 'pem', 'chain']) assert.equal(curl(viewer, 'GET', `/ca/${subID}/download/${f}`, null, { out: '/dev/null' }).status, 200, f);

  const refusals = [
    ['no CSRF', curl(admin, 'POST', '/ca', { name: 'x', years: '2', key_type: 'ec256' }, { csrf: false }), 403],
    ['viewer posts', curl(viewer, 'POST', '/ca', { name: 'x', years: '2', key_type: 'ec256' }), 403],
    ['operator deletes', curl(op, 'POST', `/ca/${subID}/delete`), 403],
    ['years 11', curl(admin, 'POST', '/ca', { name: 'x', years: '11', key_type: 'ec256' }), 400],
    ['no names, German', curl(op, 'POST', `/ca/${subID}/issue`, { names: ' ; ', days: '30' }, { lang: 'de' }), 400],
    ['in use', curl(admin, 'POST', `/ca/${subID}/delete`), 409],
    ['unknown CA', curl(viewer, 'GET', '/ca/0000/download/pem'), 404],
  ];
  for (const [name, res, status] of refusals) assert.equal(res.status, status, `${name}: ${res.body}`);
  assert.equal(refusals[4][1].body.trim(), 'Bitte geben Sie einen Namen ein.');
  assert.equal(refusals[5][1].body.trim(), 'The CA still has intermediate CAs or certificates; delete those first.');

  // Deleting the issued certificate frees the intermediate; the CA and its row go.
  const leafID = idOf(leaf);
  assert.equal(curl(op, 'POST', `/certificates/${leafID}/delete`, { next: `/ca/${subID}` }).location, `/ca/${subID}`);
  const gone = curl(admin, 'POST', `/ca/${subID}/delete`);
  assert.equal(gone.status, 303, gone.body);
  assert.equal(gone.location, '/ca');
  assert.equal(one(`SELECT COUNT(*) FROM local_cas WHERE id = '${subID}'`), '0');
  assert.equal(one("SELECT COUNT(*) FROM certificates WHERE common_name = 'Curl TLS CA'"), '0');
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT action FROM audit_log WHERE action LIKE 'localca_%' ORDER BY rowid"),
    ['localca_root', 'localca_intermediate', 'localca_issue', 'localca_delete']);
});

test('in Chromium: root, intermediate and certificate through the forms; a refusal stays in place', async () => {
  const page = await signedIn(admin);
  // The two refusals below are 400 answers the browser logs.
  b.allowConsoleError(/status of 400/);
  await page.goto(url('/ca/new'));
  await page.fill('#name', 'Browser Root CA');
  await page.fill('#organization', 'Example Inc.');
  await page.selectOption('#key_type', 'ec256');
  await page.fill('#permitted', 'browser.example, lab.example');
  await Promise.all([page.waitForURL(/\/ca\/[0-9a-f]+$/), page.click('form[data-fetch-submit] button[type="submit"]')]);
  const rootID = page.url().split('/').pop();
  await page.getByRole('heading', { name: 'Browser Root CA' }).waitFor();

  // A refusal: the years offered end at 10, so an 11 is added by hand.
  await page.goto(url('/ca/new'));
  await page.fill('#name', 'Too Long Root');
  await page.evaluate(() => {
    const o = document.createElement('option');
    o.value = '11';
    o.textContent = '11';
    document.querySelector('#years').append(o);
  });
  await page.selectOption('#years', '11');
  await page.click('form[data-fetch-submit] button[type="submit"]');
  await page.locator('[data-form-error]').filter({ hasText: 'The lifetime must be between 1 and 10 years.' }).waitFor();
  assert.equal(await page.inputValue('#name'), 'Too Long Root', 'the entered name stays');
  assert.match(page.url(), /\/ca\/new$/);

  await page.goto(url(`/ca/${rootID}/intermediate`));
  await page.fill('#name', 'Browser TLS CA');
  await page.check('input[name="purpose"][value="tls-server"]');
  await page.selectOption('#key_type', 'ec256');
  await Promise.all([page.waitForURL(/\/ca\/[0-9a-f]+$/), page.click('form[data-fetch-submit] button[type="submit"]')]);
  const subID = page.url().split('/').pop();
  assert.notEqual(subID, rootID);

  await page.goto(url(`/ca/${subID}/issue`));
  await page.fill('#names', ' ; , ');
  await page.click('form[data-fetch-submit] button[type="submit"]');
  await page.locator('[data-form-error]').filter({ hasText: 'Please enter a name.' }).waitFor();
  assert.equal(await page.inputValue('#names'), ' ; , ');
  await page.fill('#names', 'web.browser.example, api.browser.example');
  await page.fill('#days', '60');
  await Promise.all([page.waitForURL(/\/certificates\/[0-9a-f]+$/), page.click('form[data-fetch-submit] button[type="submit"]')]);

  await page.goto(url('/ca'));
  const tree = page.locator('section', { hasText: 'Browser Root CA' });
  await tree.getByText('web.browser.example', { exact: true }).waitFor();
  await tree.getByText('api.browser.example').waitFor();
  assert.notEqual(await tree.locator('details.ca-tree-node').getAttribute('open'), null);

  // Deleting the intermediate while it issued a certificate is refused in place.
  await page.goto(url(`/ca/${rootID}`));
  assert.equal(await page.locator(`form[action="/ca/${rootID}/delete"]`).count(), 0, 'in use: no delete form');
  await page.goto(url(`/ca/${subID}`));
  assert.equal(await page.locator(`form[action="/ca/${subID}/delete"]`).count(), 0, 'in use: no delete form');
});

test('in Chromium: the delete refusal of a CA that got a certificate after the page loaded', async () => {
  const root = idOf(curl(admin, 'POST', '/ca', { name: 'Refusal Root', years: '3', key_type: 'ec256' }));
  const sub = idOf(curl(admin, 'POST', `/ca/${root}/intermediate`,
    { name: 'Refusal TLS CA', purpose: 'tls-server', years: '2', key_type: 'ec256' }));
  const page = await signedIn(admin);
  b.allowConsoleError(/status of 409/);
  page.on('dialog', (d) => d.accept());
  await page.goto(url(`/ca/${sub}`));
  const form = page.locator(`form[action="/ca/${sub}/delete"]`);
  assert.equal(await form.count(), 1);
  assert.equal(curl(op, 'POST', `/ca/${sub}/issue`, { names: 'late.refusal.example', days: '30', key_type: 'ec256', purpose: 'tls-server' }).status, 303);
  await form.locator('button[type="submit"]').click();
  await form.locator('[data-form-error]').filter({ hasText: 'The CA still has intermediate CAs or certificates; delete those first.' }).waitFor();
  assert.match(page.url(), new RegExp(`/ca/${sub}$`));
  assert.equal(one(`SELECT COUNT(*) FROM local_cas WHERE id = '${sub}'`), '1');
});

test('nodes open at 10 certificates and close at 11; a viewer sees the tree without any action', async () => {
  const root = idOf(curl(admin, 'POST', '/ca', { name: 'Nodes Root', years: '3', key_type: 'ec256' }));
  const ten = idOf(curl(admin, 'POST', `/ca/${root}/intermediate`, { name: 'Ten CA', purpose: 'tls-server', years: '2', key_type: 'ec256' }));
  const eleven = idOf(curl(admin, 'POST', `/ca/${root}/intermediate`, { name: 'Eleven CA', purpose: 'tls-server', years: '2', key_type: 'ec256' }));
  for (const [ca, n] of [[ten, 10], [eleven, 11]]) {
    for (let i = 0; i < n; i++) {
      const res = curl(op, 'POST', `/ca/${ca}/issue`, { names: `n${i}.c${n}.example`, days: '30', key_type: 'ec256', purpose: 'tls-server' });
      assert.equal(res.status, 303, res.body);
    }
  }
  const page = await signedIn(viewer);
  await page.goto(url('/ca'));
  const node = (name) => page.locator('details.ca-tree-node', { has: page.locator(`summary a:text-is("${name}")`) });
  assert.notEqual(await node('Ten CA').getAttribute('open'), null);
  assert.equal(await node('Eleven CA').getAttribute('open'), null);
  assert.equal(await page.locator('main a[hx-boost="false"]').count(), 0, 'no action link');
  assert.equal(await page.locator('main form').count(), 0, 'no form');
  await page.goto(url(`/ca/${ten}`));
  assert.equal(await page.locator('main form').count(), 0);
  assert.equal(await page.locator('main a[download]').count(), 3);
});

test('openssl reads the downloads and verifies the issued leaf; nginx serves it through a file deployment', async () => {
  const root = idOf(curl(admin, 'POST', '/ca', { name: 'Verify Root', years: '5', key_type: 'rsa3072', permitted: 'verify.example' }));
  const sub = idOf(curl(admin, 'POST', `/ca/${root}/intermediate`, { name: 'Verify TLS CA', purpose: 'tls-server', years: '3', key_type: 'ec384' }));
  const leaf = idOf(curl(op, 'POST', `/ca/${sub}/issue`, { names: 'localhost.verify.example, localhost', days: '30', key_type: 'ec256', purpose: 'tls-server' }));
  // localhost is outside the name constraint, so that issue is refused; the
  // constrained name alone is issued.
  assert.equal(leaf, '');
  const leafID = idOf(curl(op, 'POST', `/ca/${sub}/issue`, { names: 'web.verify.example', days: '30', key_type: 'ec256', purpose: 'tls-server' }));
  assert.ok(leafID);

  for (const [ca, file] of [[root, 'root'], [sub, 'intermediate']]) {
    curl(viewer, 'GET', `/ca/${ca}/download/cer`, null, { out: path.join(work, `${file}.cer`) });
    curl(viewer, 'GET', `/ca/${ca}/download/pem`, null, { out: path.join(work, `${file}.pem`) });
  }
  assert.match(openssl('x509', '-inform', 'der', '-in', 'root.cer', '-noout', '-subject'), /CN ?= ?Verify Root/);
  // sqlite3 prints the first line of a multi-line value only: read it whole.
  fs.writeFileSync(path.join(work, 'leaf.pem'),
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-readonly', srv.dbPath, `SELECT certificate_pem FROM certificates WHERE id = '${leafID}'`], { encoding: 'utf8' }));
  assert.match(openssl('verify', '-CAfile', 'root.pem', '-untrusted', 'intermediate.pem', 'leaf.pem'), /leaf\.pem: OK/);
  const rootText = openssl('x509', '-in', 'root.pem', '-noout', '-text');
  assert.match(rootText, /Permitted:\s+DNS:verify\.example/);
  assert.match(rootText, /Public-Key: \(3072 bit\)/);
  const subText = openssl('x509', '-in', 'intermediate.pem', '-noout', '-text');
  assert.match(subText, /TLS Web Server Authentication/);
  assert.match(subText, /NIST CURVE: P-384/);
  assert.match(openssl('x509', '-in', 'leaf.pem', '-noout', '-text'), /NIST CURVE: P-256/);

  // The file target writes leaf, chain and key; nginx serves them.
  const site = path.join(work, 'site');
  const page = await signedIn(op);
  await page.goto(url(`/certificates/${leafID}/tasks/new`));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  await page.check('[data-mode][value="server"]');
  await page.click('[data-card="file"]');
  await page.fill('[data-fields="file"] [data-cfg="path"]', site);
  await Promise.all([page.waitForURL(url(`/certificates/${leafID}?notice=task_added`)), page.locator('[data-form-el] [type="submit"]').first().click()]);
  await waitUntil('the server pass writes the files', () => fs.existsSync(path.join(site, 'privkey.pem')), 75_000);

  const nginxDir = path.join(work, 'nginx');
  const https = await startNginx(nginxDir, path.join(site, 'fullchain.pem'), path.join(site, 'privkey.pem'));
  try {
    const got = execFileSync('curl', ['-s', '--cacert', path.join(work, 'root.pem'),
      '--resolve', `web.verify.example:${https}:127.0.0.1`, `https://web.verify.example:${https}/`], { encoding: 'utf8' });
    assert.equal(got, 'hello over https\n');
  } finally {
    await stopNginx(nginxDir);
  }
});

// A private nginx in dir serving cert and key on a free loopback port,
// with every path of its own inside dir; resolves with the port.
async function startNginx(dir, cert, key) {
  for (const sub of ['logs', 'tmp', 'ssl']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  fs.copyFileSync(cert, path.join(dir, 'ssl', 'server.crt'));
  fs.copyFileSync(key, path.join(dir, 'ssl', 'server.key'));
  const port = await freePort();
  const t = (p) => path.join(dir, 'tmp', p);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log info;
events { worker_connections 64; }
http {
    access_log ${dir}/logs/access.log;
    client_body_temp_path ${t('body')};
    proxy_temp_path ${t('proxy')};
    fastcgi_temp_path ${t('fastcgi')};
    uwsgi_temp_path ${t('uwsgi')};
    scgi_temp_path ${t('scgi')};
    default_type text/plain;
    server {
        listen 127.0.0.1:${port} ssl;
        ssl_certificate     ${dir}/ssl/server.crt;
        ssl_certificate_key ${dir}/ssl/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / { return 200 "hello over https\\n"; }
    }
}
`);
  execFileSync('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: 'pipe' });
  await waitUntil('nginx to listen', () => spawnSync('curl', ['-sk', '-o', '/dev/null', `https://127.0.0.1:${port}/`]).status === 0, 15_000);
  return port;
}

async function stopNginx(dir) {
  const pidFile = path.join(dir, 'nginx.pid');
  if (!fs.existsSync(pidFile)) return;
  const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  process.kill(pid, 'SIGQUIT');
  await waitUntil('nginx to stop', () => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z');
    } catch {
      return true;
    }
  }, 15_000);
}

test('screenshots of the tree, a CA page and the form in English and German', async () => {
  const root = one("SELECT id FROM local_cas WHERE name = 'Nodes Root'") ??
    idOf(curl(admin, 'POST', '/ca', { name: 'Shot Root', years: '3', key_type: 'ec256' }));
  const sub = one(`SELECT id FROM local_cas WHERE parent_id = '${root}' ORDER BY name LIMIT 1`);
  for (const lang of ['en', 'de']) {
    const page = await signedIn(admin, lang);
    await page.goto(url('/ca'));
    await b.screenshot(`localca-tree-${lang}`);
    await page.goto(url(`/ca/${sub}`));
    await b.screenshot(`localca-detail-${lang}`);
    await page.goto(url(`/ca/${root}/intermediate`));
    await b.screenshot(`localca-form-${lang}`);
    b.check();
    await b.close();
    b = null;
  }
});
