// A directory user signs in in Chromium against the built quorvane-server,
// whose directory is a private slapd on loopback: the role comes from the
// directory's groups, and the pages show the viewer's navigation.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer, waitUntil } from './lib/server.mjs';

const { running, browser } = signInFixture();

// The test directory: alice is in admins and staff, bob only in staff.
async function startDirectory() {
  if (!process.env.QV_E2E_SLAPD) throw new Error('QV_E2E_SLAPD is not set (run the tests through ctest)');
  const child = spawn(process.env.QV_E2E_SLAPD, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitUntil('the test directory to serve', () => {
    if (exited !== null) throw new Error(`quorvane_e2e_slapd exited with ${exited}`);
    return /^base .+$/m.test(out);
  }, 60_000);
  return {
    url: out.match(/^ldap (\S+)$/m)[1],
    base: out.match(/^base (\S+)$/m)[1],
    stop: () => new Promise((resolve) => {
      if (exited !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

const directory = await startDirectory();
after(() => directory.stop());

test('a directory user of the staff group signs in as a viewer', async () => {
  const groups = `ou=groups,${directory.base}`;
  const srv = await startServer({
    config: [
      'auth:',
      '  local_admin_user: "admin"',
      `  local_admin_password_hash: "${argon2('local-admin-pw')}"`,
      '  ldap:',
      `    url: "${directory.url}"`,
      `    base_dn: "${directory.base}"`,
      '    user_filter: "(uid=%s)"',
      `    admin_group: "cn=admins,${groups}"`,
      `    viewer_group: "cn=staff,${groups}"`,
      '    default_role: "none"',
    ],
  });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL });
  await b.page.goto(`${srv.baseURL}/login`);
  const answer = await submitForm(b.page, { username: 'bob', password: 'bob-pw' });
  assert.equal(answer.status(), 303);
  const session = (await b.context.cookies()).find((c) => c.name === 'quorvane_session');
  assert.ok(session, 'a session cookie');
  assert.equal(session.httpOnly, true);

  const page = await b.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(page.status(), 200);
  const items = await b.page.locator('nav.app-nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(items, ['/', '/certificates', '/credentials', '/agents', '/ca']);
  assert.equal(await b.page.locator('form[action="/check-now"]').count(), 0);
  assert.equal(await b.page.locator('a[data-settings]').count(), 0);
  assert.equal(await b.page.locator('input[name="current_password"]').count(), 0);
  assert.match(await b.page.locator('body').innerText(), /directory users change theirs in the directory/i);
});
