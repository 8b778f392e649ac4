// The administrator's second factor in Chromium against the built
// quorvane-server, with oathtool as the authenticator app: set up in the
// settings dialog, enabled with a code, then asked for at every sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';
import { htmxSettled } from './lib/browser.mjs';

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
  // Sessions end on purpose here, and an open event stream is then answered
  // by the sign-in page.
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

// Presses the submit button named label in the dialog's body and resolves
// with the POST's answer once htmx has swapped what followed it.
async function press(page, label) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
    page.locator('#set-body button[type="submit"]', { hasText: label }).click(),
  ]);
  await htmxSettled(page);
  return answer;
}

test('inside the dialog a set-up is cancelled, a wrong code refused, the factor replaced and switched off', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('admin-pass-1')}"`],
  });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL });
  const { page } = b;
  assert.equal((await signIn(page, srv.baseURL, { username: 'admin', password: 'admin-pass-1' })).status(), 303);

  // The dialog over the dashboard, at the account section.
  await page.goto(`${srv.baseURL}/`);
  const menu = page.locator('details.user-menu').last();
  await menu.locator('summary').click();
  await menu.locator('a[data-settings]').click();
  await page.locator('#set-body a[href="/settings?s=account"]').click();
  await page.locator('#set-body #twofa_password').waitFor();
  await htmxSettled(page);

  await page.fill('#twofa_password', 'admin-pass-1');
  const started = await press(page, 'Set up two-factor');
  assert.equal(started.headers()['cache-control'], 'no-store');
  const first = (await page.locator('#set-body code').innerText()).trim();
  assert.match(first, /^[A-Z2-7]{32}$/);
  assert.equal(await page.locator('#set-body #twofa_password').count(), 0, 'the set-up alone');

  // Cancel reloads the section inside the dialog: the set-up waits, its secret is gone.
  await page.locator('#set-body a', { hasText: 'Cancel' }).click();
  await page.locator('#set-body #pending_code').waitFor();
  await htmxSettled(page);
  assert.equal(page.url(), `${srv.baseURL}/`);
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), true);
  assert.equal(await page.locator('#set-body img, #set-body code').count(), 0);
  assert.equal((await page.content()).includes(first), false, 'the secret only in the answer that made it');

  // A wrong code: the error, and the set-up still waits.
  const right = code(first);
  const wrong = right.replace(/^./, (d) => String((Number(d) + 1) % 10));
  await page.fill('#pending_code', wrong);
  await press(page, 'Activate');
  await page.locator('#set-body [role="alert"]').waitFor();
  assert.equal((await page.locator('#set-body [role="alert"]').innerText()).trim(), 'Invalid two-factor code. Please try again.');
  assert.equal(await page.locator('#set-body #pending_code').count(), 1);

  await page.fill('#pending_code', right);
  await press(page, 'Activate');
  await page.locator('#set-body', { hasText: 'Two-factor authentication enabled.' }).waitFor();

  // Replace: the current password and a fresh code of the present secret give a new secret.
  // The enable replaced the session and its form token: a fresh page carries the new one.
  await page.goto(`${srv.baseURL}/settings?s=account`);
  await page.locator('#settings-dialog[open] #twofa_code').waitFor();
  await page.fill('#twofa_password', 'admin-pass-1');
  await page.fill('#twofa_code', code(first, 1));
  await press(page, 'Set up again');
  const second = (await page.locator('#set-body code').innerText()).trim();
  assert.match(second, /^[A-Z2-7]{32}$/);
  assert.notEqual(second, first);
  await page.fill('#code', code(second));
  await press(page, 'Activate');
  await page.locator('#set-body', { hasText: 'Two-factor authentication enabled.' }).waitFor();

  // Switch off with the password and a code of the new secret.
  await page.goto(`${srv.baseURL}/settings?s=account`);
  await page.locator('#settings-dialog[open] #twofa_code').waitFor();
  await page.fill('#twofa_password', 'admin-pass-1');
  await page.fill('#twofa_code', code(second, 1));
  await press(page, 'Disable two-factor');
  await page.locator('#set-body', { hasText: 'Two-factor authentication disabled.' }).waitFor();
  assert.equal(await page.locator('#set-body #twofa_code').count(), 0, 'off: no code field');
  assert.equal(await page.locator('#set-body button', { hasText: 'Set up two-factor' }).count(), 1);

  for (const secret of [first, second]) {
    assert.equal(srv.output.some((l) => l.includes(secret)), false, 'no secret in the log');
  }
});
