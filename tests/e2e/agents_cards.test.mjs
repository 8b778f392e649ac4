// The enrolment and remote installation cards of the agent list in
// Chromium against the built quorvane-server on loopback: the agent
// configuration and the setup downloads with their trailers, the form's
// platform script, Linux installations to a private OpenSSH sshd with the
// host-key confirmation, a Windows installation to the WinRM test peer, the
// roles, the htmx history cache, a server without agent port on plain HTTP
// and one without a token, and screenshots in both languages and themes.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { htmxSettled, launchBrowser, probeLiveEvents, reloadForPoll } from './lib/browser.mjs';
import { startServer, waitUntil } from './lib/server.mjs';

const ENROLL = 'e2e-cards-token-0123456789';
const TESTER = 'tester';
const TESTER_PW = 'tester-pw';
let srv = null;
let b = null;
const peers = {};

// The agent program of the setup packages: records its arguments and the
// package's configuration trailer next to itself, and exits 0.
const STUB = (marker) => '#!/bin/sh\n' +
  "len=$(tail -c 24 \"$0\" | head -c 8 | od -An -tu1 | awk '{n=0; for(i=1;i<=NF;i++) n=n*256+$i; print n}')\n" +
  `{ echo "args: $*"; tail -c $((len + 24)) "$0" | head -c "$len"; } > '${marker}'\n` +
  "printf 'agent installed\\r\\n'\nexit 0\n";

// A peer of quorvane_e2e_peer: its "key value" lines once it prints its
// address; closing its standard input stops it.
async function startPeer(name) {
  const child = spawn(process.env.QV_E2E_PEER, [name], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) readline.createInterface({ input: s }).on('line', (l) => lines.push(l));
  let code = null;
  const exited = new Promise((resolve) => child.once('exit', (c) => { code = c; resolve(); }));
  await waitUntil(`the ${name} peer to serve`, () => {
    if (code !== null) throw new Error(`${name} peer exited with ${code}:\n${lines.join('\n')}`);
    return lines.some((l) => l.startsWith('addr '));
  }, 30_000);
  const value = (key) => lines.find((l) => l.startsWith(`${key} `))?.slice(key.length + 1);
  return {
    port: Number(value('addr').split(':')[1]),
    value,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// Lets the peer's logged-in sessions run on.
const openGate = (peer) => fs.writeFileSync(peer.value('gate'), '');

// The peer's ed25519 host key file and the SHA256 fingerprint ssh-keygen prints for it.
const hostKeyFile = (peer) => peer.value('hostkey-file').replace(/^ed25519 /, '');
const fingerprintOf = (peer) => execFileSync('ssh-keygen', ['-lf', hostKeyFile(peer)], { encoding: 'utf8' }).split(' ')[1];

// The configuration trailer of a setup package: the length sits 24 bytes
// before the end as a big-endian 8-byte number, the text just before it.
function trailerOf(bytes) {
  const len = Number(bytes.readBigUInt64BE(bytes.length - 24));
  return bytes.subarray(bytes.length - 24 - len, bytes.length - 24).toString('utf8');
}

const url = (p) => `${srv.baseURL}${p}`;

before(async () => {
  srv = await startServer({ agentConfig: [`  enroll_token: "${ENROLL}"`] });
  const program = path.join(srv.dataDir, 'agent-bin', 'linux-amd64', 'quorvane-agent');
  fs.mkdirSync(path.dirname(program), { recursive: true });
  fs.writeFileSync(program, STUB(path.join(srv.dir, 'marker')), { mode: 0o755 });
  // The WinRM peer runs its own setup stub: any file serves as the Windows program.
  const exe = path.join(srv.dataDir, 'agent-bin', 'windows-amd64', 'quorvane-agent.exe');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.writeFileSync(exe, 'MZ stand-in of the Windows agent\n');
  peers.sshd = await startPeer('sshd');
  peers.other = await startPeer('sshd');
  openGate(peers.other);
});
after(async () => {
  await b?.close();
  for (const p of Object.values(peers)) await p.stop();
  await srv?.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

async function signedIn(role = 'admin', target = srv) {
  b = await launchBrowser({ baseURL: target.baseURL });
  const s = target.session(`${role}-user`, role);
  await b.signIn('quorvane_session', s.token);
  await b.page.addInitScript(probeLiveEvents);
  return { page: b.page, session: s };
}

const jobs = (page) => page.locator('main li details');
const flash = (page) => page.locator('main div.mb-4.rounded-lg').first().textContent();

// Fills the installation form and sends it; resolves with the answer's install value.
async function install(page, fields) {
  await page.selectOption('#install_platform', fields.platform ?? 'linux');
  for (const [id, v] of Object.entries(fields)) if (id !== 'platform') await page.fill(`#install_${id}`, v);
  await Promise.all([page.waitForURL(/install=/), page.click('form[data-install] button[type="submit"]')]);
  return new URL(page.url()).searchParams.get('install');
}

test('the enrolment card: the configuration and each platform download with the same text', async () => {
  const { page } = await signedIn();
  await page.goto(url('/agents'));
  const yaml = await page.locator('main pre').first().textContent();
  assert.match(yaml, new RegExp(`^agent:\\n  server_url: "https://[^"]+"\\n  enroll_token: "${ENROLL}"\\n` +
    '  server_ca_fingerprint: "sha256:[0-9A-F:]{95}"\\n$'));
  assert.equal(await page.locator('main code.break-all').textContent(), /fingerprint: "([^"]+)"/.exec(yaml)[1]);

  const links = page.locator('main a[href^="/agents/setup/"]');
  assert.deepEqual(await links.evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
    ['/agents/setup/windows-amd64', '/agents/setup/linux-amd64']);
  const greyed = page.locator('main span.cursor-not-allowed');
  assert.equal(await greyed.count(), 5, 'the five platforms without a program');
  assert.equal(await page.locator('main a[href="/agents/setup/linux-arm64"]').count(), 0);
  const before = await page.evaluate(() => window.__htmxRequests.length);
  const [download] = await Promise.all([page.waitForEvent('download'), links.nth(1).click()]);
  assert.equal(download.suggestedFilename(), 'quorvane-agent-setup-linux-amd64');
  const file = path.join(srv.dir, 'download');
  await download.saveAs(file);
  assert.equal(trailerOf(fs.readFileSync(file)), yaml, 'the package carries the text the card shows');
  assert.equal(await page.evaluate((n) => window.__htmxRequests.length - n, before), 0, 'no htmx swap');
  assert.match(await page.locator('main').textContent(), /Greyed-out platforms lack the agent program/);
});

test('the platform script shows the fields of the chosen system and posts hidden values', async () => {
  const { page } = await signedIn();
  await page.goto(url('/agents'));
  const shown = (sel) => page.locator(sel).isVisible();
  assert.equal(await page.getAttribute('#install_port', 'placeholder'), '22');
  assert.ok(await shown('#install_hostkey') && await shown('#install_key'));
  assert.ok(!(await shown('input[name="https"]')));
  await page.fill('#install_hostkey', 'ssh-ed25519 TYPED');
  await page.selectOption('#install_platform', 'windows');
  assert.ok(!(await shown('#install_hostkey')) && !(await shown('#install_key')));
  assert.ok(await shown('input[name="https"]') && await shown('input[name="insecure"]'));
  assert.ok(await shown('p[data-install-for="windows"]') && !(await shown('p[data-install-for="linux"]')));
  assert.equal(await page.getAttribute('#install_port', 'placeholder'), '5985');
  await page.check('input[name="https"]');
  assert.equal(await page.getAttribute('#install_port', 'placeholder'), '5986');
  await page.selectOption('#install_platform', 'linux');
  assert.equal(await page.getAttribute('#install_port', 'placeholder'), '22');
  await page.selectOption('#install_platform', 'windows');

  // An empty host is held back by the browser.
  let posted = null;
  await page.route(url('/agents/install'), (route) => {
    posted = route.request().postData();
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'seen' });
  });
  await page.fill('#install_user', 'admin');
  await page.click('form[data-install] button[type="submit"]');
  assert.equal(await page.$eval('#install_host', (el) => el.validity.valueMissing), true);
  assert.equal(posted, null);
  await page.fill('#install_host', 'win.example.test');
  await Promise.all([page.waitForURL(url('/agents/install')), page.click('form[data-install] button[type="submit"]')]);
  const form = new URLSearchParams(posted);
  assert.equal(form.get('platform'), 'windows');
  assert.equal(form.get('host_key'), 'ssh-ed25519 TYPED', 'a hidden field is posted');
  assert.equal(form.get('https'), '1');
});

test('a Linux installation confirms the host key, ends done without navigation, and the next one uses the stored key', async () => {
  const { page } = await signedIn();
  await page.goto(url('/agents'));
  const port = String(peers.sshd.port);
  assert.equal(await install(page, { host: '127.0.0.1', port, user: TESTER, password: TESTER_PW }), 'confirm');
  const box = page.locator('main [data-install-hostkey]');
  assert.equal(await box.count(), 1);
  assert.equal(await box.locator('p.font-mono').textContent(), `ssh-ed25519 ${fingerprintOf(peers.sshd)}`);
  assert.equal(await jobs(page).first().locator('.badge').textContent(), 'confirm host key');
  assert.equal(await jobs(page).first().getAttribute('open'), 'open');

  await Promise.all([page.waitForURL(/install=confirmed/), box.locator('button[value="confirm"]').click()]);
  assert.match(await flash(page), /confirmed/i);
  assert.equal(await jobs(page).first().locator('.badge').textContent(), 'running');
  assert.equal(await jobs(page).first().getAttribute('open'), 'open');
  // The job goes on once this page listens; the live reload brings the
  // final badge to this same document.
  await page.waitForFunction(() => window.__stream && window.__stream.readyState === EventSource.OPEN);
  await page.evaluate(() => { window.__sameDocument = true; });
  openGate(peers.sshd);
  await waitUntil('the job to show its end', async () =>
    ['done', 'failed'].includes(await jobs(page).first().locator('.badge').textContent()), 30_000)
    .catch(async (err) => {
      const probe = JSON.stringify(await page.evaluate(() => [window.__events, window.__streams, window.__htmxRequests]));
      await page.reload();
      throw new Error(`${err.message}: ${await jobs(page).first().textContent()} ${probe}`);
    });
  await htmxSettled(page);
  assert.equal(await jobs(page).first().locator('.badge').textContent(), 'done', await jobs(page).first().textContent());
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.equal(await jobs(page).first().getAttribute('open'), null, 'a finished job folds up');
  // The reloaded form is wired again by the script it brings.
  await page.selectOption('#install_platform', 'windows');
  assert.ok(await page.locator('input[name="https"]').isVisible());
  assert.equal(await page.getAttribute('#install_port', 'placeholder'), '5985');
  assert.match(fs.readFileSync(path.join(srv.dir, 'marker'), 'utf8'),
    new RegExp(`^args: setup\\nagent:\\n  server_url: "https://[^"]+"\\n  enroll_token: "${ENROLL}"\\n`));

  assert.equal(await install(page, { host: '127.0.0.1', port, user: TESTER, password: TESTER_PW }), 'started');
  await waitUntil('the second job to end', async () => {
    if (!(await reloadForPoll(page))) return false;
    return (await jobs(page).first().locator('.badge').textContent()) === 'done';
  }, 30_000);
  assert.equal(await jobs(page).count(), 2);
});

test('an altered fingerprint is refused, a cancelled job and a wrong password fail', async () => {
  const { page } = await signedIn();
  await page.goto(url('/agents'));
  const port = String(peers.other.port);
  assert.equal(await install(page, { host: '127.0.0.1', port, user: TESTER, password: TESTER_PW }), 'confirm');
  const box = page.locator('main [data-install-hostkey]');
  await box.locator('input[name="fingerprint"]').evaluate((el) => { el.value = 'SHA256:altered'; });
  await Promise.all([page.waitForURL(/install=otherkey/), box.locator('button[value="confirm"]').click()]);
  assert.equal(await page.locator('main [data-install-hostkey]').count(), 1, 'the job still waits');
  await Promise.all([page.waitForURL(/install=rejected/),
    page.locator('main [data-install-hostkey] button[value="reject"]').click()]);
  await waitUntil('the cancelled job to fail', async () => {
    if (!(await reloadForPoll(page))) return false;
    return (await jobs(page).first().locator('.badge').textContent()) === 'failed';
  }, 30_000);
  assert.match(await jobs(page).first().locator('pre').textContent(), /cancelled by admin-user/);

  const pin = fs.readFileSync(hostKeyFile(peers.sshd), 'utf8').trim();
  assert.equal(await install(page, { host: '127.0.0.1', port: String(peers.sshd.port), user: TESTER,
    password: 'wrong-password', hostkey: pin }), 'started');
  await waitUntil('the job with the wrong password to fail', async () => {
    if (!(await reloadForPoll(page))) return false;
    return (await jobs(page).first().locator('.badge').textContent()) === 'failed';
  }, 30_000);
  const log = await jobs(page).first().locator('pre').textContent();
  assert.match(log, /authenticat/i, log);
  assert.doesNotMatch(await page.content(), /wrong-password/);
});

test('a Windows installation to the WinRM peer shows its target and final badge', async () => {
  const winrm = await startPeer('winrm');
  try {
    const { page } = await signedIn();
    await page.goto(url('/agents'));
    const got = await install(page, { platform: 'windows', host: '127.0.0.1', port: String(winrm.port),
      user: 'CORP\\installer', password: 'S3cret-pass' });
    assert.equal(got, 'started');
    const target = `CORP\\installer@127.0.0.1:${winrm.port}`;
    const job = page.locator('main li details', { has: page.locator('summary span.text-white', { hasText: target }) });
    await waitUntil('the Windows job to end', async () => {
      if (!(await reloadForPoll(page))) return false;
      return ['done', 'failed'].includes(await job.locator('.badge').textContent());
    }, 60_000);
    assert.equal(await job.locator('.badge').textContent(), 'done', await job.locator('pre').textContent());
    assert.match(await job.locator('summary').textContent(), /windows · /);
  } finally {
    await winrm.stop();
  }
});

test('the token leaves no copy in the htmx history cache; a viewer\'s list still gets one', async () => {
  for (const role of ['admin', 'viewer']) {
    const { page } = await signedIn(role);
    await page.goto(url('/agents'));
    await page.locator('header a[href="/certificates"], nav a[href="/certificates"]').first().click();
    await page.waitForURL(/\/certificates/);
    await htmxSettled(page);
    const cache = await page.evaluate(() => localStorage.getItem('htmx-history-cache') ?? '[]');
    const entries = JSON.parse(cache);
    assert.ok(!cache.includes(ENROLL), `${role}: no stored entry holds the token`);
    assert.equal(entries.some((e) => e.url.startsWith('/agents')), role === 'viewer', `${role}: an entry of the list`);
    b.check();
    await b.close();
    b = null;
  }
});

test('operators and viewers see neither card, and its routes answer them 403', async () => {
  for (const role of ['operator', 'viewer']) {
    const { page, session } = await signedIn(role);
    await page.goto(url('/agents'));
    assert.equal(await page.locator('form[data-install], main pre, [hx-history]').count(), 0, role);
    assert.doesNotMatch(await page.locator('main').textContent(), /Enrollment|Remote installation/);
    const status = (method, p, body) => execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-X', method,
      '-b', `quorvane_session=${session.token}`, ...(body ? ['--data', `${body}&csrf_token=${session.csrf}`] : []), url(p)],
    { encoding: 'utf8' });
    assert.equal(status('GET', '/agents/setup/linux-amd64'), '403', role);
    assert.equal(status('POST', '/agents/install', 'platform=linux&host=h&user=u'), '403', role);
    assert.equal(status('POST', '/agents/install/0011223344556677/hostkey', 'decision=confirm'), '403', role);
    b.check();
    await b.close();
    b = null;
  }
});

test('screenshots: a job waiting for its key and finished ones, in both languages and themes', async () => {
  const { page } = await signedIn();
  await page.goto(url('/agents'));
  assert.equal(await install(page, { host: '127.0.0.1', port: String(peers.other.port), user: TESTER,
    password: TESTER_PW }), 'confirm');
  await b.close();
  b = null;
  for (const lang of ['en', 'de']) {
    for (const theme of ['light', 'dark']) {
      const { page: p } = await signedIn();
      await p.addInitScript((t) => localStorage.setItem('dorvik-theme', t), theme);
      await p.goto(url(`/lang/${lang}`));
      await p.goto(url('/agents'));
      assert.equal(await p.getAttribute('html', 'data-theme'), theme);
      assert.equal(await p.locator('main [data-install-hostkey]').count(), 1);
      await b.screenshot(`agents-cards-${lang}-${theme}`);
      b.check();
      await b.close();
      b = null;
    }
  }
  const { page: last } = await signedIn();
  await last.goto(url('/agents'));
  await Promise.all([last.waitForURL(/install=rejected/),
    last.locator('main [data-install-hostkey] button[value="reject"]').click()]);
});

test('without agent port on plain HTTP the card says agents are refused; without a token it asks for one', async () => {
  const servers = [
    await startServer({ agentListen: '', agentConfig: [`  enroll_token: "${ENROLL}"`] }),
    await startServer({}),
  ];
  try {
    const [refused, tokenless] = servers;
    let { page } = await signedIn('admin', refused);
    await page.goto(`${refused.baseURL}/agents`);
    assert.match(await page.locator('main p.bg-warn-bg').textContent(), /^The agent port is off \(agent.listen_addr empty\)/);
    assert.match(await page.locator('main pre[data-enroll-yaml]').textContent(), /server_url: "http:\/\/127\.0\.0\.1:\d+"/);
    await b.screenshot('agents-cards-refused');
    b.check();
    await b.close();
    b = null;

    ({ page } = await signedIn('admin', tokenless));
    await page.goto(`${tokenless.baseURL}/agents`);
    assert.equal(await page.locator('main p.text-warn code').textContent(), 'agent.enroll_token');
    assert.equal(await page.locator('main pre, main a[href^="/agents/setup/"], [hx-history]').count(), 0);
    assert.equal(await page.locator('main code.break-all').count(), 1, 'the fingerprint still shows');
  } finally {
    for (const s of servers) await s.stop();
  }
});
