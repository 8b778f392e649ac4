// The forced password change in Chromium against the built quorvane-server:
// every page leads to the password page until the change, which signs the
// other browsers out and keeps the changing one signed in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';

const { running, browser } = signInFixture();

test('a forced change sends every page to the password page and ends other sessions', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('initial-pass')}"`,
      '  local_admin_must_change: true'],
  });
  running.push(srv);
  const one = await browser({ baseURL: srv.baseURL });
  const two = await browser({ baseURL: srv.baseURL });
  // While the change is forced, and once signed out, the live-event stream
  // is redirected to a page like every other request.
  for (const b of [one, two]) b.allowConsoleError(/EventSource's response has a MIME type/);
  for (const b of [one, two]) {
    await b.page.goto(`${srv.baseURL}/login`);
    assert.match(await b.page.locator('p.text-center').innerText(), /admin/, 'the first-run hint names the user');
    await submitForm(b.page, { username: 'admin', password: 'initial-pass' });
    assert.equal(new URL(b.page.url()).pathname, '/account/password');
  }
  await one.page.goto(`${srv.baseURL}/certificates`);
  assert.equal(new URL(one.page.url()).pathname, '/account/password');
  const htmx = await one.page.request.get(`${srv.baseURL}/certificates`, { headers: { 'HX-Request': 'true' }, maxRedirects: 0 });
  assert.equal(htmx.status(), 204);
  assert.equal(htmx.headers()['hx-redirect'], '/account/password');

  const before = (await one.context.cookies(srv.baseURL)).find((c) => c.name === 'quorvane_session').value;
  await submitForm(one.page, { current_password: 'initial-pass', new_password: 'my-new-password', confirm_password: 'my-new-password' });
  assert.equal(one.page.url(), `${srv.baseURL}/`);
  const renewed = (await one.context.cookies(srv.baseURL)).find((c) => c.name === 'quorvane_session').value;
  assert.notEqual(renewed, before, 'the changing browser gets a new session');
  const still = await one.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(still.status(), 200);
  assert.equal(await one.page.locator('[role="status"]').count(), 0, 'no forced-change notice any more');

  await two.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(two.page.url()).pathname, '/login', 'the other browser is signed out');
});
