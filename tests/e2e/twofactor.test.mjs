// The administrator's second factor in Chromium against the built
// quorvane-server, with oathtool as the authenticator app: set up in the
// settings dialog, enabled with a code, then asked for at every sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';

const { running, browser } = signInFixture();

// The code an authenticator shows for secret, steps (of 30 s) from now.
function code(secret, steps = 0) {
  const at = Math.floor(Date.now() / 1000) + 30 * steps;
  return execFileSync('oathtool', ['--totp', '--base32', '--now', `@${at}`, secret], { encoding: 'utf8' }).trim();
}

async function signIn(page, baseURL, fields) {
  await page.goto(`${baseURL}/login`);
  return submitForm(page, fields);
}

test('the administrator sets up two-factor and is asked for a fresh code at sign-in', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('admin-pass-1')}"`],
  });
  running.push(srv);
  const one = await browser({ baseURL: srv.baseURL });
  const two = await browser({ baseURL: srv.baseURL });
  for (const b of [one, two]) b.allowConsoleError(/EventSource's response has a MIME type/);
  for (const b of [one, two]) {
    const answer = await signIn(b.page, srv.baseURL, { username: 'admin', password: 'admin-pass-1' });
    assert.equal(answer.status(), 303);
  }

  // The settings dialog stands open on the account section.
  await one.page.goto(`${srv.baseURL}/settings?s=account`);
  await one.page.locator('#settings-dialog[open]').waitFor();
  await submitForm(one.page, { current_password: 'admin-pass-1' });
  const secret = (await one.page.locator('#set-body code').innerText()).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  const qr = await one.page.locator('#set-body img').getAttribute('src');
  assert.match(qr, /^data:image\/png;base64,/);
  assert.equal(await one.page.locator('#set-body img').evaluate((img) => img.naturalWidth), 220);

  const first = code(secret);
  await submitForm(one.page, { code: first });
  await one.page.getByText('Two-factor authentication enabled.').waitFor();
  assert.equal(await one.page.locator('#set-body .text-ok').count(), 1, 'the account section says it is on');

  // The enable signed the other browser out.
  await two.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(two.page.url()).pathname, '/login');

  // Signed out, the administrator is refused without a code and with the used one.
  // The enable replaced the session and so its form token: a fresh page carries the new one.
  await one.page.goto(`${srv.baseURL}/settings?s=account`);
  const [loggedOut] = await Promise.all([
    one.page.waitForResponse((r) => new URL(r.url()).pathname === '/logout'),
    one.page.evaluate(() => document.querySelector('form[action="/logout"]').requestSubmit()),
  ]);
  assert.ok([200, 303].includes(loggedOut.status()));
  await one.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(one.page.url()).pathname, '/login', 'signed out');
  let answer = await signIn(one.page, srv.baseURL, { username: 'admin', password: 'admin-pass-1' });
  assert.equal(answer.status(), 401);
  assert.equal(await one.page.locator('[role="alert"]').count(), 1);
  answer = await signIn(one.page, srv.baseURL, { username: 'admin', password: 'admin-pass-1', totp: first });
  assert.equal(answer.status(), 401, 'a code opens one door once');
  answer = await signIn(one.page, srv.baseURL, { username: 'admin', password: 'admin-pass-1', totp: code(secret, 1) });
  assert.equal(answer.status(), 303);
  assert.ok((await one.context.cookies(srv.baseURL)).some((c) => c.name === 'quorvane_session'));
});
