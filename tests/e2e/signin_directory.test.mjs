// A directory user signs in in Chromium against the built quorvane-server,
// whose directory is a private slapd on loopback: the role comes from the
// directory's groups, and the pages show the viewer's navigation.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';
import { directoryConfig, startDirectory } from './lib/directory.mjs';

const { running, browser } = signInFixture();

const directory = await startDirectory();
after(() => directory.stop());

test('a directory user of the staff group signs in as a viewer', async () => {
  const srv = await startServer({
    config: directoryConfig(directory, argon2('local-admin-pw'), { adminGroup: 'admins', viewerGroup: 'staff' }),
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
