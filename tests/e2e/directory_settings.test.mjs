// The directory section of the settings dialog in Chromium against the
// built quorvane-server and a private slapd: the connection test, the group
// picker answered through htmx, the user check, and a save that applies at
// once and signs directory users out.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';
import { htmxSettled } from './lib/browser.mjs';
import { directoryConfig, startDirectory } from './lib/directory.mjs';

const { running, browser } = signInFixture();

const directory = await startDirectory();
after(() => directory.stop());

async function signIn(b, baseURL, username, password) {
  await b.page.goto(`${baseURL}/login`);
  return submitForm(b.page, { username, password });
}

// Clicks a submit button of the directory form and waits until the answer
// shows what ready selects and its fields are live.
async function press(page, selector, ready) {
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
    page.locator(selector).click(),
  ]);
  await page.locator(ready).waitFor({ timeout: 30_000 });
  await htmxSettled(page);
}

test('the directory section tests, finds groups, checks a user and applies a save at once', async () => {
  const groups = `ou=groups,${directory.base}`;
  const srv = await startServer({ config: directoryConfig(directory, argon2('local-admin-pw'), { viewerGroup: 'staff' }) });
  running.push(srv);
  const admin = await browser({ baseURL: srv.baseURL });
  const bob = await browser({ baseURL: srv.baseURL });
  const alice = await browser({ baseURL: srv.baseURL });
  for (const b of [admin, bob, alice]) b.allowConsoleError(/EventSource's response has a MIME type/);
  assert.equal((await signIn(admin, srv.baseURL, 'admin', 'local-admin-pw')).status(), 303);
  assert.equal((await signIn(bob, srv.baseURL, 'bob', 'bob-pw')).status(), 303);
  assert.equal((await signIn(alice, srv.baseURL, 'alice', 'alice-pw')).status(), 303, 'alice is staff: a viewer');

  const page = admin.page;
  await page.goto(`${srv.baseURL}/settings/ldap`);
  await page.locator('#settings-dialog[open] #ldap-form').waitFor();

  // A test that fails, then one that works.
  await page.fill('#ldap-url', 'ldap://127.0.0.1:1');
  await press(page, '#ldap-test', '#ldap-test-result[data-ok="false"]');
  assert.equal(await page.locator('#ldap-url').inputValue(), 'ldap://127.0.0.1:1', 'the typed values stay');
  await page.fill('#ldap-url', directory.url);
  await press(page, '#ldap-test', '#ldap-test-result[data-ok="true"]');
  assert.match(await page.locator('#ldap-test-result').innerText(), /Connection, reader account and search base are fine/);

  // The picker's answer lands in #ldap-groups; its button fills the admin group.
  await page.locator('#ldap-q').fill('adm');
  await page.locator('#ldap-groups [data-dn]').first().waitFor();
  const dn = `cn=admins,${groups}`;
  await page.locator(`#ldap-groups button[data-dn="${dn}"]`).first().click();
  assert.equal(await page.locator('#ldap-admin').inputValue(), dn);

  // The user check tells the role, or that there is none.
  await page.fill('#ldap-check-user', 'carol');
  await page.fill('#ldap-check-password', 'carol-pw');
  await press(page, '#ldap-check', '#ldap-check-result');
  assert.match(await page.locator('#ldap-check-result').innerText(), /Sign-in works, role: no access/);
  assert.equal(await page.locator('#ldap-check-password').inputValue(), '', 'the password is not shown again');

  // Saving applies at once: bob is signed out, the saver is not, alice is now an admin.
  await page.fill('#ldap-admin', dn);
  await press(page, '#ldap-save', '#set-body .bg-accent\\/10');
  assert.match(await page.locator('#set-body').innerText(), /Saved\. Directory sign-in applies from the next sign-in\./);
  assert.equal(await page.locator('#ldap-admin').inputValue(), dn);
  const stays = await page.goto(`${srv.baseURL}/settings?s=account`);
  assert.equal(stays.status(), 200, 'the saving browser stays signed in');

  await bob.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(bob.page.url()).pathname, '/login', 'directory sessions end with the save');
  assert.equal((await signIn(alice, srv.baseURL, 'alice', 'alice-pw')).status(), 303);
  const settings = await alice.page.goto(`${srv.baseURL}/settings?s=account`);
  assert.equal(settings.status(), 200, 'alice signs in as admin without a restart');
});
