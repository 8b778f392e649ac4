// The directory section of the settings dialog in Chromium against the
// built quorvane-server and a private slapd: the connection test's badge,
// the group picker answered through htmx (a group whose DN holds quotes and
// "&" among them), the trial sign-in with role, DN, groups and the deciding
// group, the footer's save that applies at once and signs directory users
// out, and a key fixed by the environment.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';
import { htmxSettled } from './lib/browser.mjs';
import { directoryConfig, startDirectory } from './lib/directory.mjs';

const { running, browser } = signInFixture();

const directory = await startDirectory();
after(() => directory.stop());

const groups = `ou=groups,${directory.base}`;
// A group whose DN holds quotes and "&"; carol is its only member.
const special = `cn=R&D \\"Core\\",${groups}`;
{
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-ldif-'));
  try {
    fs.writeFileSync(path.join(dir, 'root.pw'), 'admin-pw', { mode: 0o600 });
    fs.writeFileSync(path.join(dir, 'add.ldif'),
      `dn: ${special}\nobjectClass: groupOfNames\ncn: R&D "Core"\nmember: uid=carol,ou=people,${directory.base}\n`);
    execFileSync('ldapadd', ['-x', '-H', directory.url, '-D', `cn=admin,${directory.base}`,
      '-y', path.join(dir, 'root.pw'), '-f', path.join(dir, 'add.ldif')], { stdio: 'ignore' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function signIn(b, baseURL, username, password) {
  await b.page.goto(`${baseURL}/login`);
  return submitForm(b.page, { username, password });
}

const TEST = '#ldap-form button[formaction="/settings/ldap/test"]';
const CHECK = '#ldap-form button[formaction="/settings/ldap/check"]';
const SAVE = '.set-foot button[form="ldap-form"]';
const CHECK_BLOCK = '#ldap-form section:has(button[formaction="/settings/ldap/check"]) > div:last-child';

// Clicks a button that sends the directory form and waits until the answer
// shows what ready selects and its fields are live; returns the answer's body.
async function press(page, selector, ready) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
    page.locator(selector).click(),
  ]);
  const body = await answer.text().catch(() => '');
  await page.locator(ready).waitFor({ timeout: 30_000 });
  await htmxSettled(page);
  return body;
}

// Posts a group search with the form's fields as the page holds them.
async function search(page, q) {
  return page.evaluate(async (query) => {
    const data = new URLSearchParams(new FormData(document.getElementById('ldap-form')));
    data.set('q', query);
    const res = await fetch('/settings/ldap/groups', { method: 'POST', body: data, headers: { 'HX-Request': 'true' } });
    return { status: res.status, body: await res.text() };
  }, q);
}

test('the directory section tests, finds groups, signs in on trial and applies a save at once', async () => {
  const srv = await startServer({ config: directoryConfig(directory, argon2('local-admin-pw'), { viewerGroup: 'staff' }) });
  running.push(srv);
  const admin = await browser({ baseURL: srv.baseURL });
  const bob = await browser({ baseURL: srv.baseURL });
  const carol = await browser({ baseURL: srv.baseURL });
  for (const b of [admin, bob, carol]) b.allowConsoleError(/EventSource's response has a MIME type/);
  assert.equal((await signIn(admin, srv.baseURL, 'admin', 'local-admin-pw')).status(), 303);
  assert.equal((await signIn(bob, srv.baseURL, 'bob', 'bob-pw')).status(), 303);

  const page = admin.page;
  await page.goto(`${srv.baseURL}/settings/ldap`);
  await page.locator('#settings-dialog[open] #ldap-form').waitFor();
  assert.equal(await page.locator('#ldap-form button:not([formaction])').count(), 0, 'the footer saves the form');
  assert.equal(await page.locator('input[name^="clear:"]').count(), 0, 'no removal of the bind password');

  // A test that fails, then one that works; the badge by its tone.
  await page.fill('#ldap-url', 'ldap://127.0.0.1:1');
  await press(page, TEST, `${TEST} + span.bg-crit-bg`);
  assert.equal(await page.locator('#ldap-url').inputValue(), 'ldap://127.0.0.1:1', 'the typed values stay');
  await page.fill('#ldap-url', directory.url);
  await press(page, TEST, `${TEST} + span.bg-ok-bg`);
  assert.match(await page.locator(`${TEST} + span`).innerText(), /Connection, reader account and search base are fine/);

  // The picker: without an address it asks for one; searches are literal.
  await page.fill('#ldap-url', '');
  await page.locator('#ldap-q').focus();
  await page.locator('#ldap-groups p').waitFor();
  assert.equal(await page.locator('#ldap-groups').innerText(), 'Please enter the server address first.');
  await page.fill('#ldap-url', directory.url);
  for (const q of ['*)(', '\\00', 'x'.repeat(300), '<b>R&D</b>']) {
    const got = await search(page, q);
    assert.equal(got.status, 200, q);
    assert.match(got.body, /No matching groups or OUs\./, `${q}: a literal match finds nothing`);
    assert.equal(got.body.includes('<b>'), false, q);
  }
  // Typing: only a key press that changes the text starts a search.
  await page.locator('#ldap-q').pressSequentially('R&D "C');
  const pick = page.locator('#ldap-groups button[data-dn]').first();
  await pick.waitFor();
  const dn = await pick.getAttribute('data-dn');
  // The directory writes the quotes as it likes (slapd: \22).
  assert.match(dn, /^cn=R&D (\\22|\\")Core(\\22|\\"),ou=groups,/i, dn);
  await pick.click();
  assert.equal(await page.locator('#ldap-admin').inputValue(), dn, 'the DN is copied unchanged');

  // The trial sign-in: role, DN, groups and the deciding group; the password is not shown again.
  await page.fill('#ldap-cuser', 'carol');
  await page.fill('#ldap-cpw', 'carol-pw');
  const checked = await press(page, CHECK, `${CHECK_BLOCK} dl`);
  assert.equal(checked.includes('carol-pw'), false, 'no password in the answer');
  const block = page.locator(CHECK_BLOCK);
  assert.match(await block.locator('span.bg-ok-bg').innerText(), /Sign-in works, role: admin/);
  const rows = await block.locator('dl').evaluate((dl) => [...dl.children].map((c) => c.textContent.trim()));
  assert.equal(rows[0], 'DN');
  assert.equal(rows[1], `uid=carol,ou=people,${directory.base}`);
  assert.equal(rows[2], 'Decided by');
  assert.equal(rows[3], dn);
  assert.equal(rows[4], 'Groups');
  assert.match(rows[5], /R&D/);
  assert.equal(await page.locator('#ldap-cpw').inputValue(), '');
  assert.equal(await page.locator('#ldap-cuser').inputValue(), 'carol');
  assert.equal(await page.locator('#ldap-admin').inputValue(), dn, 'the entered values survive the trial');

  // The footer's save writes the keys and applies at once: bob is signed
  // out, the saver is not, carol is now an admin.
  const saved = await press(page, SAVE, '#set-body .bg-accent\\/10');
  assert.equal(saved.includes('carol-pw'), false);
  assert.match(await page.locator('#set-body').innerText(), /Saved\. Directory sign-in applies from the next sign-in\./);
  assert.equal(await page.locator('#ldap-admin').inputValue(), dn);
  assert.equal(await page.locator('#ldap-cpw').inputValue(), '');
  const file = fs.readFileSync(path.join(srv.dir, 'config.yaml'), 'utf8');
  assert.match(file, /admin_group: .*R&D/, file);
  assert.equal(file.includes('carol-pw'), false);
  await admin.screenshot('directory-saved');
  const stays = await page.goto(`${srv.baseURL}/settings?s=account`);
  assert.equal(stays.status(), 200, 'the saving browser stays signed in');

  await bob.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(bob.page.url()).pathname, '/login', 'directory sessions end with the save');
  assert.equal((await signIn(carol, srv.baseURL, 'carol', 'carol-pw')).status(), 303);
  const settings = await carol.page.goto(`${srv.baseURL}/settings?s=account`);
  assert.equal(settings.status(), 200, 'carol signs in as admin without a restart');
  assert.equal(srv.output.join('\n').includes('carol-pw'), false, 'no password in the log');
});

test('a key set by the environment is shown fixed and is not written', async () => {
  const before = process.env.QUORVANE_LDAP_BASE_DN;
  process.env.QUORVANE_LDAP_BASE_DN = directory.base;
  let srv;
  try {
    srv = await startServer({ config: directoryConfig(directory, argon2('local-admin-pw')) });
  } finally {
    if (before === undefined) delete process.env.QUORVANE_LDAP_BASE_DN;
    else process.env.QUORVANE_LDAP_BASE_DN = before;
  }
  running.push(srv);
  const admin = await browser({ baseURL: srv.baseURL });
  admin.allowConsoleError(/EventSource's response has a MIME type/);
  assert.equal((await signIn(admin, srv.baseURL, 'admin', 'local-admin-pw')).status(), 303);
  const page = admin.page;
  await page.goto(`${srv.baseURL}/settings/ldap`);
  await page.locator('#settings-dialog[open] #ldap-form').waitFor();
  assert.equal(await page.locator('#ldap-basedn').isDisabled(), true);
  const pill = page.locator('label[for="ldap-basedn"] span.bg-info-bg');
  assert.equal(await pill.innerText(), 'QUORVANE_LDAP_BASE_DN');
  assert.match(await pill.getAttribute('title'), /QUORVANE_LDAP_BASE_DN; read-only here/);
  await admin.screenshot('directory-env');

  // Even a field enabled by hand changes nothing of the fixed key.
  await page.evaluate(() => {
    const input = document.getElementById('ldap-basedn');
    input.disabled = false;
    input.value = 'dc=typed,dc=test';
  });
  await page.fill('#ldap-filter', '(cn=%s)');
  await press(page, SAVE, '#set-body .bg-accent\\/10');
  const file = fs.readFileSync(path.join(srv.dir, 'config.yaml'), 'utf8');
  assert.match(file, /user_filter: .*\(cn=%s\)/, file);
  assert.equal(file.includes('dc=typed'), false, 'the environment\'s key is not written');
  assert.equal(await page.locator('#ldap-basedn').isDisabled(), true);
});
