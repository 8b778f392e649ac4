// The HTTPS and DNS resolver sections of the settings dialog in Chromium
// against the built quorvane-server on loopback. DNS: the test against
// BIND 9 and a closed loopback port, the footer's save into config.yaml with
// its comments kept, refused entries, an empty test; the configured
// resolvers are loopback ones only. HTTPS: a server on HTTPS with the test
// CA's certificate, managed certificates made through the management API
// (their CA on a closed port, every outbound request to a dead proxy), the
// choice of one for the web interface as read from the store, a forged
// choice, and the wizard form that leaves the dialog.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, htmxSettled } from './lib/browser.mjs';
import { startPeer } from './lib/peer.mjs';
import { freePort, queryDatabase, startServer } from './lib/server.mjs';

const COOKIE = 'quorvane_session';
const running = [];
let b = null;
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
  for (const s of running.splice(0)) await s.stop();
});
after(async () => {
  await b?.close();
});

async function openSection(srv, section, role = 'admin', options = {}) {
  b = await launchBrowser({ baseURL: srv.baseURL, testCA: options.testCA });
  const s = srv.session(`${role}-user`, role);
  // Over HTTPS the session cookie carries the __Host- prefix.
  await b.signIn(srv.baseURL.startsWith('https:') ? `__Host-${COOKIE}` : COOKIE, s.token);
  await b.page.goto(`${srv.baseURL}/settings?s=${section}`);
  await b.page.locator('#settings-dialog[open] .set-panel').waitFor();
  return b.page;
}

// Clicks selector, waits for the POST's answer and for ready; returns the answer.
async function press(page, selector, ready) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
    page.locator(selector).click(),
  ]);
  await page.locator(ready).first().waitFor({ timeout: 30_000 });
  await htmxSettled(page);
  return answer;
}

const FLASH = '#set-body .set-panel > div.bg-accent\\/10';
const TEST = '#dns-form button[formaction="/settings/dns/test"]';
const SAVE = '.set-foot button[form="dns-form"]';

test('DNS: test against BIND 9 and a closed port, save through the footer, refusals, an empty test', async () => {
  const resolver = await startPeer('resolver');
  try {
    const closed = `127.0.0.1:${await freePort()}`;
    const srv = await startServer({
      serverConfig: [`  dns_resolvers: ["${resolver.addr}"] # loopback only`],
      comment: 'kept by every save',
    });
    running.push(srv);
    const configPath = path.join(srv.dir, 'config.yaml');
    const before = fs.readFileSync(configPath, 'utf8');
    const page = await openSection(srv, 'dns');
    assert.equal(await page.locator('#dns_custom').inputValue(), resolver.addr, 'the saved choice');
    assert.equal(await page.locator('#dns-form input[name="preset"]:checked').count(), 0);

    // The test: one ok badge with its time, one failure with its detail, nothing saved.
    await page.fill('#dns_custom', `${resolver.addr}, ${closed}`);
    await press(page, TEST, '#dns-form .text-crit');
    const lines = page.locator('#dns-form p:has(> span.font-mono)');
    assert.equal(await lines.count(), 2);
    assert.equal(await lines.nth(0).locator('span.font-mono').innerText(), resolver.addr);
    assert.match(await lines.nth(0).locator('span.text-ok').innerText(), /^\d+(\.\d+)?(ms|s|µs)$/);
    assert.equal(await lines.nth(1).locator('span.font-mono').innerText(), closed);
    assert.notEqual((await lines.nth(1).locator('span.text-crit').innerText()).trim(), '');
    assert.equal(await page.locator('#dns-form span.text-ok, #dns-form span.text-crit').count(), 2);
    assert.equal(await page.locator('#dns_custom').inputValue(), `${resolver.addr}, ${closed}`);
    assert.equal(fs.readFileSync(configPath, 'utf8'), before, 'a test saves nothing');
    await b.screenshot('dns-tested');

    // Refused entries: the flash, nothing written.
    for (const entry of ['127.0.0.1:', ':53', '127.0.0.1:99999']) {
      await page.fill('#dns_custom', entry);
      await press(page, SAVE, FLASH);
      assert.match(await page.locator(FLASH).innerText(), /^Invalid DNS server/, entry);
      assert.equal(fs.readFileSync(configPath, 'utf8'), before, `${entry}: nothing written`);
    }

    // The footer's save: the new choice in the file with its comments kept.
    const other = `127.0.0.2:${resolver.addr.split(':')[1]}`;
    await page.fill('#dns_custom', `${resolver.addr} ${other}`);
    await press(page, SAVE, FLASH);
    assert.equal(await page.locator(FLASH).innerText(), 'The DNS servers are saved and apply from the next check on.');
    assert.equal(await page.locator('#dns_custom').inputValue(), `${resolver.addr}, ${other}`);
    const after = fs.readFileSync(configPath, 'utf8');
    assert.match(after, /^# kept by every save$/m, after);
    assert.match(after, new RegExp(`dns_resolvers: .*${resolver.addr.replace(/\./g, '\\.')}.*${other.replace(/\./g, '\\.')}`), after);
    assert.match(after, /# loopback only/, 'the line comment stays');

    // An empty test says so instead of showing the saved choice.
    await page.fill('#dns_custom', '');
    await press(page, TEST, '#dns-form > p');
    assert.equal(await page.locator('#dns-form > p').innerText(), 'Nothing selected, nothing tested.');
    assert.equal(await page.locator('#dns_custom').inputValue(), '');
    assert.equal(fs.readFileSync(configPath, 'utf8'), after);
  } finally {
    await resolver.stop();
  }
});

const TOKEN = 'e2e-settings-token-0123456789abcdef';

// A certificate made through the management API with curl, which knows the
// test CA; the token comes from a file, not the command line. Its CA is
// unreachable, so it stays unissued.
function createCertificate(srv, name, ca) {
  const headers = path.join(srv.dir, 'api.headers');
  fs.writeFileSync(headers, `Authorization: Bearer ${TOKEN}\nContent-Type: application/json\n`, { mode: 0o600 });
  const body = JSON.stringify({ common_name: name, challenge: 'http-01', account_email: 'ops@example.test', ca });
  const args = ['-sS', '--fail-with-body', '-H', `@${headers}`, '--data-binary', '@-'];
  if (srv.caFile) args.push('--cacert', srv.caFile);
  const out = execFileSync('curl', [...args, `${srv.baseURL}/api/v1/certificates`], { input: body, encoding: 'utf8' });
  return JSON.parse(out);
}

test('HTTPS: the active certificate, choosing a managed one, a forged choice, the wizard', async () => {
  const srv = await startServer({
    https: true,
    serverConfig: [`  api_token: "${TOKEN}"`],
    deadProxy: true,
  });
  running.push(srv);
  const deadCA = `https://127.0.0.1:${await freePort()}/dir`;
  const first = createCertificate(srv, 'a.example.test', deadCA);
  const second = createCertificate(srv, 'b.example.test', deadCA);
  const selfRows = () => queryDatabase(srv.dbPath, "SELECT certificate_id FROM deployment_tasks WHERE type = 'self'");

  const page = await openSection(srv, 'https', 'admin', { testCA: true });
  const status = page.locator('.set-panel > div.set-section').first();
  assert.match(await status.locator('p.text-ok').innerText(), /Active/);
  const meta = await status.locator('dl').evaluate((dl) => [...dl.children].map((c) => c.textContent.trim()));
  assert.deepEqual(meta.filter((_, i) => i % 2 === 0),
    ['Current certificate', 'Valid for', 'Issuer', 'Valid until', 'Certificate', 'Key']);
  assert.equal(meta[1], '127.0.0.1');
  assert.equal(meta[3], '—', 'an IP address only: no DNS names');
  assert.match(meta[5], /Quorvane e2e test CA/);
  assert.match(meta[7], /\d/);
  assert.match(meta[9], /server\.crt|\.pem|\.crt/);
  await b.screenshot('https-active');

  // Choosing a candidate: one self deployment, moved by the next choice.
  for (const cert of [first, second]) {
    await page.selectOption('#https_cert', cert.id);
    await press(page, 'form[action="/settings/https/use"] button[type="submit"]', FLASH);
    assert.match(await page.locator(FLASH).innerText(), /The certificate is being set up for the web UI\./);
    assert.deepEqual(selfRows(), [cert.id]);
    assert.equal(await page.locator('#https_cert option[selected]').getAttribute('value'), cert.id);
  }
  // A forged id.
  await page.evaluate(() => {
    const o = document.querySelector('#https_cert option');
    o.value = 'no-such-certificate';
    o.selected = true;
  });
  await press(page, 'form[action="/settings/https/use"] button[type="submit"]', FLASH);
  assert.equal(await page.locator(FLASH).innerText(), 'Unknown certificate.');
  assert.deepEqual(selfRows(), [second.id], 'nothing changed');

  // The wizard form leaves the dialog with the name filled in.
  await page.fill('#https_name', 'web.example.test');
  await Promise.all([
    page.waitForURL(/\/certificates\/new\?/),
    page.locator('form[action="/certificates/new"] button[type="submit"]').click(),
  ]);
  const target = new URL(page.url());
  assert.equal(target.searchParams.get('self'), '1');
  assert.equal(target.searchParams.get('common_name'), 'web.example.test');
  assert.equal(await page.locator('#settings-dialog[open]').count(), 0, 'a full page, not the dialog');
  assert.equal(await page.locator('input[name="common_name"]').first().inputValue(), 'web.example.test');
});

test('HTTPS off: no choice without certificates, the managing certificate once chosen; the sections in both languages and themes', async () => {
  const srv = await startServer({ serverConfig: [`  api_token: "${TOKEN}"`],
    deadProxy: true });
  running.push(srv);
  const res = await fetch(`${srv.baseURL}/settings?s=https`, {
    headers: { Cookie: `${COOKIE}=${srv.session('vic', 'viewer').token}` }, redirect: 'manual',
  });
  assert.equal(res.status, 403, 'viewers do not reach the settings');
  const page = await openSection(srv, 'https');
  const status = page.locator('.set-panel > div.set-section').first();
  assert.match(await status.innerText(), /The web UI runs without HTTPS\./);
  assert.equal(await status.locator('a').count(), 0, 'no certificate manages it yet');
  assert.equal(await page.locator('#https_cert').count(), 0, 'no certificates: no choice');
  assert.equal(await page.locator('#https_name').count(), 1);

  const cert = createCertificate(srv, 'web.example.test', `https://127.0.0.1:${await freePort()}/dir`);
  await page.reload();
  await press(page, 'form[action="/settings/https/use"] button[type="submit"]', FLASH);
  const link = status.locator('a');
  assert.equal(await link.getAttribute('href'), `/certificates/${cert.id}`);
  assert.equal(await link.getAttribute('hx-boost'), 'false', 'the detail page leaves the dialog');
  assert.equal(await link.innerText(), 'web.example.test');

  const english = ['HTTPS for the web UI', 'DNS servers for the checks', 'AD/LDAP sign-in'];
  for (const lang of ['en', 'de']) {
    // The language switch's address.
    await page.goto(`${srv.baseURL}/lang/${lang}`);
    await page.waitForFunction((c) => document.documentElement.lang === c, lang);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => localStorage.setItem('dorvik-theme', t), theme);
      for (const [i, section] of ['https', 'dns', 'ldap'].entries()) {
        await page.goto(`${srv.baseURL}/settings?s=${section}`);
        await page.waitForFunction(() => document.getElementById('settings-dialog').open);
        const heading = (await page.locator('.set-panel h3.set-subtitle').first().innerText()).trim();
        if (lang === 'en') assert.equal(heading, english[i]);
        else assert.notEqual(heading, english[i], `${section} in German`);
        await b.screenshot(`${section}-${lang}-${theme}`);
      }
    }
  }
});
