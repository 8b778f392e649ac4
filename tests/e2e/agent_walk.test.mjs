// A new user's walk to a certificate that an agent deploys, every step in
// Chromium against the built programs: the server, pebble and the browser on
// this side; the agent and nginx on another host, a network namespace
// linked to this side by a veth pair. The user signs in, sets the
// enrolment token from the card's link, copies the agent's configuration,
// starts the agent with the card's command, asks for a certificate that
// pebble validates through the agent in nginx's web root, and adds its
// deployment into that nginx, which then serves it on the other host.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { launchBrowser, htmxSettled } from './lib/browser.mjs';
import { freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';
import { argon2, submitForm } from './lib/signin.mjs';
import { namespaceSkip, startNamespace } from './lib/netns.mjs';
import { startPeer } from './lib/peer.mjs';

const NAME = 'walk.example.test';
const TOKEN = 'walk-enrol-token-0123456789abcdef';
const PASSWORD = 'walk-admin-password';
const AGENT = process.env.QV_AGENT;
const skip = namespaceSkip(['pebble', 'pebble-challtestsrv', 'nginx', 'openssl']) ||
  (!AGENT && 'QV_AGENT is not set (run the tests through ctest)');

// What the test ends, in the reverse order of their start, also after a failure.
const cleanups = [];
after(async () => {
  for (const clean of cleanups.reverse()) await clean().catch((err) => console.error(err));
});

// The built agent, put into folder on the host behind command beside its
// agent.yaml and started there with the card's command line; its output is
// kept for a failure's message.
function startAgent(command, folder, line) {
  fs.symlinkSync(AGENT, path.join(folder, 'quorvane-agent'));
  const [program, ...args] = command(line.split(' '));
  const child = spawn(program, args, {
    cwd: folder, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, PATH: `${folder}:${process.env.PATH}` },
  });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) readline.createInterface({ input: s }).on('line', (l) => lines.push(l));
  const kill = () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); };
  process.on('exit', kill);
  cleanups.push(() => new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const late = setTimeout(() => {
      kill();
      reject(new Error(`the agent ignored SIGTERM for 15 s\n${lines.join('\n')}`));
    }, 15_000);
    child.once('exit', () => { clearTimeout(late); resolve(); });
    child.kill('SIGTERM');
  }));
  return { log: () => lines.join('\n') };
}

// The certificate a TLS server at host:port presents for NAME.
function servedCertificate(host, port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host, port, servername: NAME, rejectUnauthorized: false }, () => {
      const cert = socket.getPeerX509Certificate();
      socket.end();
      resolve(cert);
    });
    socket.once('error', reject);
  });
}

// The two hosts: on this side pebble and the server, whose agent port
// listens on this side's end of the pair; on the other, nginx with a
// certificate of its own to start with.
async function startHosts(dir) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'first.key', '-out', 'first.crt', '-days', '2', '-subj', `/CN=${NAME}`], { cwd: dir, stdio: 'pipe' });
  const ns = await startNamespace();
  cleanups.push(ns.stop);
  const nginx = await startPeer('nginx', [path.join(dir, 'first.crt'), path.join(dir, 'first.key'), ns.inside],
    { wrap: ns.command });
  cleanups.push(nginx.stop);
  const pebble = await startPeer('pebble', [NAME, ns.inside, nginx.info['http-port']]);
  cleanups.push(pebble.stop);
  // Outbound requests but those to loopback go to a dead proxy.
  const srv = await startServer({
    deadProxy: true,
    agentListen: `${ns.host}:${await freePort()}`,
    env: { SSL_CERT_FILE: pebble.info['tls-ca'] },
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2(PASSWORD)}"`],
  });
  cleanups.push(srv.stop);
  return { ns, nginx, pebble, srv };
}

// From the missing token's link to a server that enrols agents with it.
async function setToken(b, srv) {
  const { page } = b;
  await page.goto(`${srv.baseURL}/agents`);
  await Promise.all([page.waitForURL(/\/settings\?s=agents/), page.click('main a[data-token-setting]')]);
  await page.locator('dialog[open] [id="cfg-agent.enroll_token"]').fill(TOKEN);
  await Promise.all([page.waitForLoadState('load'),
    page.locator('dialog[open] .set-foot button[type="submit"]').click()]);
  await htmxSettled(page);
  await b.screenshot('agent-walk-token-saved');
  // The server takes the token at its start, and one that does not run
  // as a service asks to be stopped and started again: the user does that
  // outside the browser.
  await page.locator('dialog[open]', { hasText: 'please stop it and start it again' }).waitFor();
  await srv.restart();
}

// The card's configuration as the user copies it into agent.yaml on the
// other host and its start command run there, until the agent shows in the
// list; returns the agent's ID and its output.
async function enrolAgent(b, srv, ns, dir) {
  const { page } = b;
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.baseURL });
  await page.goto(`${srv.baseURL}/agents`);
  const card = page.locator('main [data-enroll-config]');
  await card.locator('button[data-enroll-copy]').click();
  await card.locator('[data-enroll-copy-note]', { hasText: 'Copied.' }).waitFor();
  const yaml = await page.evaluate(() => navigator.clipboard.readText());
  const start = await card.locator('pre[data-enroll-start]').textContent();
  assert.equal(start, 'quorvane-agent -config agent.yaml');
  assert.match(yaml, new RegExp(`server_url: "https://${ns.host.replaceAll('.', '\\.')}:\\d+"`));
  await b.screenshot('agent-walk-enrolment', card);
  const host = path.join(dir, 'agent-host');
  fs.mkdirSync(host);
  fs.writeFileSync(path.join(host, 'agent.yaml'), yaml);
  const agent = startAgent(ns.command, host, start);
  // The list follows the server's live events.
  const row = page.locator('main tbody tr', { has: page.locator('a[href^="/agents/"]') });
  await row.waitFor({ timeout: 30_000 }).catch((err) => { throw new Error(`${err.message}\n${agent.log()}`); });
  const id = (await row.locator('a[href^="/agents/"]').first().getAttribute('href')).split('/')[2];
  return { id, log: agent.log };
}

// A certificate for the name pebble validates, answered by the agent in
// nginx's web root, through the wizard; returns its ID once it is active.
async function requestCertificate(page, srv, pebble, nginx, agent) {
  await page.goto(`${srv.baseURL}/certificates/new`);
  await page.waitForFunction(() => document.querySelector('[data-wizard]')?.hasAttribute('data-wizard-wired'));
  // The wizard offers four public CAs, which the test cannot reach, and
  // no field for a directory of one's own: a card for pebble's stands in.
  await page.evaluate((url) => {
    const staging = document.querySelector('input[name="ca"][value="staging"]').closest('label');
    const own = staging.cloneNode(true);
    own.querySelector('input').value = url;
    own.querySelector('[data-ca-name]').textContent = 'pebble';
    staging.parentElement.append(own);
  }, pebble.info.directory);
  await page.locator('label', { has: page.locator(`input[name="ca"][value="${pebble.info.directory}"]`) }).click();
  await page.fill('#account_email', 'ops@example.test');
  await page.click('[data-wizard-next]');
  await page.fill('#common_name', NAME);
  await page.click('[data-wizard-next]');
  await page.selectOption('#challenge', 'http-01-agent');
  await page.selectOption('#http_agent_id', agent.id);
  await page.fill('#http_webroot', nginx.info.webroot);
  await page.click('[data-wizard-next]');
  await Promise.all([page.waitForURL(/\/certificates\?notice=cert_created$/, { timeout: 30_000 }),
    page.click('[data-wizard-submit]')]);
  await Promise.all([page.waitForURL(/\/certificates\/[0-9a-f]{32}$/),
    page.locator('main a[href^="/certificates/"]', { hasText: NAME }).first().click()]);
  // The page follows the issuance through the server's live events.
  const badge = 'main h1 + span.badge';
  await page.waitForFunction((sel) => ['active', 'error'].includes(document.querySelector(sel)?.textContent),
    badge, { timeout: 90_000 }).catch((err) => { throw new Error(`${err.message}\n${agent.log()}`); });
  assert.equal(await page.locator(badge).textContent(), 'active',
    `${await page.locator('main').textContent()}\n${agent.log()}`);
  return new URL(page.url()).pathname.split('/')[2];
}

// The certificate's deployment into that nginx through the picker, run by
// the agent, until its row shows it deployed.
async function addDeployment(b, certID, nginx, agent) {
  const { page } = b;
  await Promise.all([page.waitForURL(/\/tasks\/new$/), page.click(`main a[href="/certificates/${certID}/tasks/new"]`)]);
  await page.click('[data-card="nginx"]');
  const fields = page.locator('[data-fields="nginx"]');
  await fields.locator('[data-cfg="cert_path"]').fill(nginx.info.cert);
  await fields.locator('[data-cfg="key_path"]').fill(nginx.info.key);
  await fields.locator('[data-cfg="reload_command"]')
    .fill(`nginx -p ${nginx.info.dir} -c ${path.join(nginx.info.dir, 'nginx.conf')} -s reload`);
  await page.check(`input[name="agent_id"][value="${agent.id}"]`);
  await b.screenshot('agent-walk-deployment');
  await Promise.all([page.waitForURL(new RegExp(`/certificates/${certID}(\\?[^/]*)?$`)),
    page.click('[data-form-el] button[type="submit"]')]);
  await page.locator('main li[id^="task-"]', { hasText: 'Deployed' }).waitFor({ timeout: 90_000 })
    .catch((err) => { throw new Error(`${err.message}\n${agent.log()}`); });
  await b.screenshot('agent-walk-deployed');
}

test('a new user signs in, enrols an agent and has nginx on its host serve the issued certificate', { skip },
  async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-walk-'));
    cleanups.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
    const { ns, nginx, pebble, srv } = await startHosts(dir);
    const b = await launchBrowser({ baseURL: srv.baseURL });
    cleanups.push(() => b.close());
    b.allowConsoleError(/status of 401/);

    // The first page asks for the sign-in.
    const started = Date.now();
    await b.page.goto(srv.baseURL);
    await b.page.waitForURL(/\/login/);
    await submitForm(b.page, { username: 'admin', password: PASSWORD });
    await setToken(b, srv);
    const agent = await enrolAgent(b, srv, ns, dir);
    const certID = await requestCertificate(b.page, srv, pebble, nginx, agent);
    await addDeployment(b, certID, nginx, agent);

    // nginx on the agent's host serves what pebble issued.
    const [pem] = queryDatabase(srv.dbPath, `SELECT hex(certificate_pem) FROM certificates WHERE id = '${certID}'`);
    const issued = new crypto.X509Certificate(Buffer.from(pem, 'hex'));
    const served = await waitUntil('nginx to serve the issued certificate', async () => {
      const cert = await servedCertificate(ns.inside, Number(nginx.addr.split(':')[1]));
      return cert.fingerprint256 === issued.fingerprint256 && cert;
    });
    assert.match(served.issuer, /Pebble/);
    assert.match(served.subjectAltName, new RegExp(`DNS:${NAME.replaceAll('.', '\\.')}`));
    b.check();
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    console.log(`nginx serves the issued certificate ${seconds} s after the first page`);
  });
