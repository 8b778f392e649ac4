// The found-certificates page in Chromium against the built quorvane-server,
// run in a network namespace of its own (only lo), so the scan's reverse
// lookups reach no name server. nginx serves a certificate for public names
// signed by a test CA, and a loopback listener accepts and never answers,
// so a scan stays running until its probe limit. Two agents report the
// nginx certificate through the real agent API; the managed certificate
// comes through the management API. The scan panel, the notices, the status
// tiles and filters, the rows from "Missing in Quorvane" to "Done", the
// badge on the domain list and screenshots in both languages and themes.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { htmxSettled, launchBrowser, probeLiveEvents, wideInMain } from './lib/browser.mjs';
import { enrollAgent } from './lib/agents.mjs';
import { callAPI, startServer, waitUntil } from './lib/server.mjs';

const ENROLL = 'e2e-enrol-token-found-0123456789';
const API = 'e2e-api-token-found-0123456789abcdef';
const NAMES = ['shop.example.com', 'www.shop.example.com'];
let srv = null;
let b = null;
let nginx = null;
let nginxAddr = '';
let silent = null;
let silentAddr = '';
const held = new Set();
let thumb = '';
let certDir = '';
let serverVersion = '';
const agents = {};
let managedID = '';

const url = (p) => `${srv.baseURL}${p}`;
const sql = (statement) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, statement], { encoding: 'utf8' });
const openssl = (...args) => execFileSync('openssl', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// A test CA and a leaf for NAMES signed by it: public names, not self-signed.
function makeCertificate(dir) {
  const p = (f) => path.join(dir, f);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', p('ca.key'),
    '-out', p('ca.crt'), '-days', '30', '-subj', '/CN=Found Test CA');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', p('leaf.key'),
    '-out', p('leaf.csr'), '-subj', `/CN=${NAMES[0]}`);
  fs.writeFileSync(p('ext.cnf'), `subjectAltName=${NAMES.map((n) => `DNS:${n}`).join(',')}\n`);
  openssl('x509', '-req', '-in', p('leaf.csr'), '-CA', p('ca.crt'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-out', p('leaf.crt'), '-days', '40', '-extfile', p('ext.cnf'));
  return { cert: p('leaf.crt'), key: p('leaf.key'), thumb: thumbprintOf(p('leaf.crt')) };
}

const thumbprintOf = (file) =>
  openssl('x509', '-in', file, '-noout', '-fingerprint', '-sha1').trim().split('=')[1].replaceAll(':', '').toUpperCase();

// A certificate the server manages: a row with its PEM, so its thumbprint is known.
function managedRow(id, name, pem = '') {
  sql('INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, ' +
    `source, created_at, updated_at, not_after, certificate_pem) VALUES ('${id}', '${name}', '', 'active', 'ec256', ` +
    "'http-01', 'https://127.0.0.1:9/dir', 'ops@example.test', 'acme', '2026-01-01T00:00:00Z', " +
    `'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', '${pem}')`);
}

// An app of a report whose certificate has these facts.
const app = (kind, name, cert, suggest = undefined) => ({ kind, name, tls: true, cert, suggest });

// A peer of quorvane_e2e_peer; resolves with its "addr" once it serves.
function startPeer(args) {
  const child = spawn(process.env.QV_E2E_PEER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const addr = /^addr (\S+)$/m.exec(out)?.[1];
      if (addr) resolve({ child, addr });
    });
    child.once('exit', (code) => reject(new Error(`peer ${args[0]} exited with ${code}`)));
  });
}

const api = (method, p, body) => callAPI(srv, API, method, p, body);

// The nginx certificate as an agent's scan reports it, plus extra apps.
function report(name, extra = []) {
  const notAfter = openssl('x509', '-in', path.join(certDir, 'leaf.crt'), '-noout', '-enddate').trim().split('=')[1];
  return {
    apps: [{
      kind: 'nginx', name, tls: true, hosts: NAMES,
      cert: { subject: `CN=${NAMES[0]}`, dns_names: NAMES, issuer: 'CN=Found Test CA',
        not_after: new Date(notAfter).toISOString().replace(/\.\d+Z$/, 'Z'), thumbprint: thumb },
      suggest: { type: 'nginx', config: { cert_path: '/etc/ssl/{name}.pem' } },
    }, ...extra],
  };
}

before(async () => {
  certDir = fs.mkdtempSync('/tmp/qv-e2e-found-');
  const made = makeCertificate(certDir);
  thumb = made.thumb;
  nginx = await startPeer(['nginx', made.cert, made.key]);
  nginxAddr = nginx.addr;
  silent = net.createServer((sock) => { held.add(sock); sock.on('close', () => held.delete(sock)); });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  silentAddr = `127.0.0.1:${silent.address().port}`;
  srv = await startServer({
    serverConfig: [`  api_token: "${API}"`],
    agentConfig: [`  enroll_token: "${ENROLL}"`],
  });
  serverVersion = (await (await fetch(url('/api/info'))).json()).version;
  for (const name of ['alpha', 'beta']) {
    agents[name] = enrollAgent(srv, ENROLL, name);
    assert.equal(agents[name].heartbeat({ hostname: name, version: serverVersion, platform: 'linux-amd64' }).status, 200);
  }
});
after(async () => {
  await b?.close();
  await srv?.stop();
  for (const s of held) s.destroy();
  await new Promise((resolve) => silent?.close(resolve) ?? resolve());
  if (nginx) {
    const gone = new Promise((resolve) => nginx.child.once('exit', resolve));
    nginx.child.stdin.end();
    await gone;
  }
  fs.rmSync(certDir, { recursive: true, force: true });
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

async function signedIn(role = 'operator', viewport = undefined) {
  b = await launchBrowser({ baseURL: srv.baseURL, viewport });
  const s = srv.session(`${role}-user`, role);
  await b.signIn('quorvane_session', s.token);
  await b.page.addInitScript(probeLiveEvents);
  return b.page;
}

const notice = (page) => page.locator('main > div.bg-ok-bg');
const panel = (page) => page.locator('main > details.quick-new');
const scanButton = (page) => panel(page).locator('button[formaction="/certificates/found/scan"]');
const tiles = (page) => page.locator('main > div.grid > div.card p:first-of-type').allTextContents();
const rowOf = (page, status) => page.locator('tbody tr', { has: page.locator(`td:first-child span.badge:text-is("${status}")`) });

test('the first visit, Scan now without ranges, saving, a scan start, a busy start and the reload at its end', async () => {
  const page = await signedIn();
  await page.goto(url('/certificates/found'));
  assert.equal(await panel(page).getAttribute('open'), 'open');
  assert.deepEqual(await tiles(page), ['0', '0', '0', '0', '0']);
  assert.match(await page.locator('main > div.card.p-5').textContent(), /No scan results yet\./);

  await Promise.all([page.waitForURL(/scan=noranges/), scanButton(page).click()]);
  assert.equal(await notice(page).textContent(), 'No ranges are stored. Enter them and save them first.');
  assert.equal(await scanButton(page).isEnabled(), true);

  await page.locator('textarea[name="ranges"]').fill(`\r\n  ${nginxAddr} \r\n\r\n${silentAddr}`);
  await Promise.all([page.waitForURL(/scan=saved/), panel(page).locator('button.btn-ghost').click()]);
  assert.equal(await notice(page).textContent(), 'Ranges saved.');
  assert.equal(await page.locator('textarea[name="ranges"]').inputValue(), `${nginxAddr}\n${silentAddr}`);
  assert.equal(await panel(page).getAttribute('open'), 'open', 'the panel stays open on the ranges just saved');

  // A second page loaded before the scan starts posts its own start later.
  const early = await b.context.newPage();
  await early.goto(url('/certificates/found'));

  await Promise.all([page.waitForURL(/scan=started/), scanButton(page).click()]);
  assert.equal(await notice(page).textContent(), 'Network scan started. The results appear once it finishes.');
  assert.equal(await panel(page).getAttribute('open'), 'open', 'and on the scan just started');
  assert.equal(await panel(page).locator('summary .text-warn').textContent(), 'Scanning …');
  assert.equal(await panel(page).locator('summary .animate-spin').count(), 1);
  assert.equal(await scanButton(page).isDisabled(), true);

  // The busy start comes first: the silent listener holds the scan for 4 s.
  await panel(early).locator('summary').click();
  await Promise.all([early.waitForURL(/scan=busy/), scanButton(early).click()]);
  assert.equal(await notice(early).textContent(), 'A scan is already running.');
  await early.close();
  await b.screenshot('found-scan-running-en-light');

  // The end of the scan reloads the page by itself.
  await page.waitForFunction(() => document.querySelector('main tbody tr') !== null, null, { timeout: 30_000 });
  await htmxSettled(page);
  const row = rowOf(page, 'Missing in Quorvane');
  assert.equal(await row.count(), 1);
  const endpoint = row.locator('td:nth-child(5) span.font-mono');
  assert.equal(await endpoint.textContent(), nginxAddr);
  assert.equal(await endpoint.getAttribute('title'), nginxAddr);
  assert.match(await panel(page).locator('summary').textContent(), /– last \d{4}-\d\d-\d\d \d\d:\d\d/);
  assert.equal(await scanButton(page).isEnabled(), true);
  assert.deepEqual(await tiles(page), ['1', '0', '0', '0', '0']);

  // The create button loads the form as a whole page, with the names.
  await Promise.all([page.waitForURL(/\/certificates\/new\?/), row.locator('a.btn-primary').click()]);
  assert.equal(await page.locator('#common_name').inputValue(), NAMES[0]);
  assert.match(await page.content(), /www\.shop\.example\.com/);
});

// The badge's class comes from the page script once htmx has settled the
// node, so a badge that a live reload has just swapped in lacks it for a
// moment: wait for it instead of reading it once.
async function badgeLightsUp(page) {
  await page.waitForFunction(
    () => document.querySelector('a.btn-ghost .found-badge')?.classList.contains('found-new'),
    null, { timeout: 10_000 });
}

test('the badge pulses until the page is seen, and again for a newly open finding', async () => {
  const page = await signedIn();
  const badge = page.locator('a.btn-ghost .found-badge');
  await page.goto(url('/certificates'));
  await badge.waitFor();
  assert.equal(await badge.textContent(), '1');
  await badgeLightsUp(page);

  await page.goto(url('/certificates/found'));
  await page.goto(url('/certificates'));
  await badge.waitFor();
  await htmxSettled(page);
  assert.doesNotMatch(await badge.getAttribute('class'), /found-new/);

  // alpha reports the nginx certificate and one more that nobody has seen.
  const other = { kind: 'apache', name: 'intranet', tls: true,
    cert: { subject: 'CN=other.example.net', dns_names: ['other.example.net'], issuer: 'CN=R11',
      not_after: '2030-01-01T00:00:00Z', thumbprint: 'F'.repeat(40) } };
  const internal = { kind: 'iis', name: 'printer', tls: true,
    cert: { subject: 'CN=printer', dns_names: ['printer.local'], issuer: 'CN=printer',
      not_after: '2030-01-01T00:00:00Z', thumbprint: 'E'.repeat(40), self_signed: true } };
  assert.equal(agents.alpha.inventory(report('shop', [other, internal])).status, 200);
  assert.equal(agents.beta.inventory(report('shop')).status, 200);
  await page.goto(url('/certificates'));
  await badge.waitFor();
  assert.equal(await badge.textContent(), '2');
  await badgeLightsUp(page);

  // A local storage that throws counts as empty: every key is new.
  const page2 = await b.context.newPage();
  await page2.addInitScript(() => {
    Storage.prototype.getItem = () => { throw new Error('denied'); };
    Storage.prototype.setItem = () => { throw new Error('denied'); };
  });
  await page2.goto(url('/certificates/found'));
  await page2.goto(url('/certificates'));
  const badge2 = page2.locator('a.btn-ghost .found-badge');
  await badge2.waitFor();
  await badgeLightsUp(page2);
  await page2.close();
});

test('from Domain exists over one use rolled out to Done, and the two filters', async () => {
  const created = await api('POST', '/api/v1/certificates', {
    common_name: NAMES[0], sans: [NAMES[1]], challenge: 'http-01', account_email: 'ops@example.test',
    ca: `https://${silentAddr}/dir`,
  });
  managedID = created.id;
  assert.ok(managedID, JSON.stringify(created));

  const page = await signedIn();
  await page.goto(url('/certificates/found'));
  const covered = rowOf(page, 'Domain exists');
  assert.equal(await covered.count(), 1);
  const groups = covered.locator('td:nth-child(5) > ul > li');
  assert.deepEqual(await groups.locator('> a').allTextContents(), ['Agent 001 (alpha)', 'Agent 002 (beta)']);
  assert.equal(await covered.locator('a:text-is("Add deployment")').count(), 2);
  assert.equal(await covered.locator(`td:nth-child(6) a[href="/certificates/${managedID}"]`).count(), 1);

  const choose = covered.locator('a:text-is("Add deployment")').first();
  const href = await choose.getAttribute('href');
  assert.match(href, new RegExp(`^/certificates/${managedID}/tasks/new\\?agent=${agents.alpha.id}`));
  await Promise.all([page.waitForURL(/\/tasks\/new\?/), choose.click()]);
  assert.equal(new URL(page.url()).pathname, `/certificates/${managedID}/tasks/new`);

  // alpha's deployment, reported done by alpha.
  const config = JSON.stringify({ cert_path: `/etc/ssl/${NAMES[0]}.pem` });
  sql(`INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id) VALUES ` +
    `('foundtask00000000000000000000001', '${managedID}', 'nginx', '${config}', '${agents.alpha.id}')`);
  assert.equal(agents.alpha.taskResult('foundtask00000000000000000000001', { success: true }).status, 200);
  await page.goto(url('/certificates/found'));
  const rolling = rowOf(page, 'Domain exists');
  assert.equal(await rolling.locator('td:first-child p').textContent(), '1 of 2 rolled out');
  assert.equal(await rolling.locator('.found-progress > span').getAttribute('style'), 'width:50%');
  await b.screenshot('found-rolling-en');

  sql(`INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id) VALUES ` +
    `('foundtask00000000000000000000002', '${managedID}', 'nginx', '${config}', '${agents.beta.id}')`);
  assert.equal(agents.beta.taskResult('foundtask00000000000000000000002', { success: true }).status, 200);
  await page.goto(url('/certificates/found'));
  assert.equal(await rowOf(page, 'Done').count(), 0, 'done is hidden');
  const showDone = page.locator('a:text-is("Show done (1)")');
  await Promise.all([page.waitForURL(/done=1/), showDone.click()]);
  assert.equal(await rowOf(page, 'Done').count(), 1);
  await Promise.all([page.waitForURL(/all=1&done=1/), page.locator('a:text-is("Show internal (1)")').click()]);
  assert.equal(await rowOf(page, 'Internal').count(), 1);
  assert.equal(await page.locator('a:text-is("Hide done")').getAttribute('href'), '/certificates/found?all=1');
  assert.equal(await page.locator('a:text-is("Hide internal")').getAttribute('href'), '/certificates/found?done=1');
});

test('a viewer sees no panel and its posts are refused', async () => {
  const page = await signedIn('viewer');
  await page.goto(url('/certificates/found'));
  assert.equal(await panel(page).count(), 0);
  assert.equal(await page.locator('main > div.grid > div.card').count(), 5);
  const s = srv.session('viewer-poster', 'viewer');
  for (const p of ['/certificates/found/ranges', '/certificates/found/scan']) {
    const res = await fetch(url(p), {
      method: 'POST', redirect: 'manual',
      headers: { Cookie: `quorvane_session=${s.token}`, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `csrf_token=${s.csrf}&ranges=10.0.0.1`,
    });
    assert.equal(res.status, 403, p);
  }
  assert.equal(sql("SELECT value FROM app_settings WHERE key = 'netscan.ranges'").trim(), `${nginxAddr}\n${silentAddr}`);
});

test('screenshots: a running scan and a row of each status, both languages, both themes and 700 px', async () => {
  const shots = [
    { name: 'en-light', lang: 'en', theme: 'light', width: 1280 },
    { name: 'en-dark', lang: 'en', theme: 'dark', width: 1280 },
    { name: 'de-light', lang: 'de', theme: 'light', width: 1280 },
    { name: 'de-dark', lang: 'de', theme: 'dark', width: 1280 },
    { name: 'de-dark-700', lang: 'de', theme: 'dark', width: 700 },
  ];
  // beta's deployment fails, so the nginx certificate's row is covered
  // again. alpha also runs a site whose managed certificate it deploys
  // (done), and beta serves a certificate that the server manages itself.
  assert.equal(agents.beta.taskResult('foundtask00000000000000000000002', { success: false, error: 'nginx -t failed' }).status, 200);
  const p = (f) => path.join(certDir, f);
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', p('own.key'),
    '-out', p('own.csr'), '-subj', '/CN=own.example.org');
  fs.writeFileSync(p('own.cnf'), 'subjectAltName=DNS:own.example.org\n');
  openssl('x509', '-req', '-in', p('own.csr'), '-CA', p('ca.crt'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-out', p('own.crt'), '-days', '20', '-extfile', p('own.cnf'));
  managedRow('owncert000000000000000000000001', 'own.example.org', fs.readFileSync(p('own.crt'), 'utf8'));
  managedRow('donecert00000000000000000000001', 'done.example.org');
  sql("INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id) VALUES ('donetask000000000000000000000001', " +
    `'donecert00000000000000000000001', 'nginx', '{"cert_path":"/etc/ssl/done.example.org.pem"}', '${agents.alpha.id}')`);
  const later = '2030-01-01T00:00:00Z';
  const shop = report('shop').apps[0];
  assert.equal(agents.alpha.inventory({ apps: [shop,
    app('apache', 'intranet', { subject: 'CN=other.example.net', dns_names: ['other.example.net'], issuer: 'CN=R11',
      not_after: later, thumbprint: 'F'.repeat(40) }),
    app('iis', 'printer', { subject: 'CN=printer', dns_names: ['printer.local'], issuer: 'CN=printer', not_after: later,
      thumbprint: 'E'.repeat(40), self_signed: true }),
    app('nginx', 'done', { subject: 'CN=done.example.org', dns_names: ['done.example.org'], issuer: 'CN=R11',
      not_after: '2027-01-01T00:00:00Z', thumbprint: 'D'.repeat(40) },
    { type: 'nginx', config: { cert_path: '/etc/ssl/{name}.pem' } }),
  ] }).status, 200);
  assert.equal(agents.beta.inventory({ apps: [shop,
    app('haproxy', '', { subject: 'CN=own.example.org', dns_names: ['own.example.org'], issuer: 'CN=Found Test CA',
      not_after: later, thumbprint: thumbprintOf(p('own.crt')) }),
  ] }).status, 200);

  const s = srv.session('shots', 'operator');
  const scanNow = () => fetch(url('/certificates/found/scan'), {
    method: 'POST', redirect: 'manual',
    headers: { Cookie: `quorvane_session=${s.token}`, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `csrf_token=${s.csrf}`,
  });
  const idle = () => waitUntil('the scan to end', async () => {
    const page = await fetch(url('/certificates/found'), { headers: { Cookie: `quorvane_session=${s.token}` } });
    return !(await page.text()).includes('animate-spin');
  }, 30_000);
  for (const shot of shots) {
    const page = await signedIn('operator', { width: shot.width, height: 900 });
    await page.addInitScript((theme) => localStorage.setItem('dorvik-theme', theme), shot.theme);
    await page.goto(url(`/lang/${shot.lang}`));
    // Each shot shows a running scan: the silent listener holds it for its
    // 4 s probe limit, far longer than the one page load that follows.
    assert.equal((await scanNow()).headers.get('location'), '/certificates/found?scan=started');
    await page.goto(url('/certificates/found?all=1&done=1&scan=started'));
    assert.equal(await page.getAttribute('html', 'data-theme'), shot.theme);
    assert.equal(await scanButton(page).isDisabled(), true, 'the scan still runs');
    for (const status of shot.lang === 'de' ? ['Fehlt in Quorvane', 'Domain vorhanden', 'Erledigt', 'Von Quorvane', 'Intern']
      : ['Missing in Quorvane', 'Domain exists', 'Done', 'From Quorvane', 'Internal']) {
      assert.equal(await rowOf(page, status).count(), 1, status);
    }
    await panel(page).evaluate((d) => { d.open = true; });
    assert.deepEqual(await wideInMain(page), [], shot.name);
    await b.screenshot(`found-${shot.name}`);
    b.check();
    await b.close();
    b = null;
    await idle();
  }
});
