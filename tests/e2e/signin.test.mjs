// Sign-in, first-run setup, the forced password change and the sign-in
// throttle in Chromium against the built quorvane-server on loopback.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const running = [];
const browsers = [];
after(async () => {
  for (const b of browsers) await b.close();
  for (const s of running) await s.stop();
});
afterEach(async () => {
  for (const b of browsers.splice(0)) {
    b.check();
    await b.close();
  }
  for (const s of running.splice(0)) await s.stop();
});

// Pages answered with a refusal log a console error; they are expected here.
const REFUSED = /status of (401|403|429|501|503)/;

async function browser(options) {
  const b = await launchBrowser(options);
  b.allowConsoleError(REFUSED);
  browsers.push(b);
  return b;
}

async function submit(page, fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`input[name="${name}"]`, value);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.click('button[type="submit"]'),
  ]);
  await page.waitForLoadState();
  return answer;
}

function argon2(password) {
  return execFileSync('argon2', ['e2e-salt-1234', '-id', '-t', '2', '-m', '12', '-p', '1', '-e'],
    { input: password, encoding: 'utf8' }).trim();
}

for (const https of [false, true]) {
  test(`first-run setup over ${https ? 'HTTPS' : 'HTTP'} ends signed in`, async () => {
    const srv = await startServer({ https });
    running.push(srv);
    const local = `${https ? 'https' : 'http'}://127.0.0.1:${srv.port}`;
    const b = await browser({ baseURL: srv.baseURL, testCA: https });

    if (!https) {
      // Through a foreign name and through a proxy the page only names the local address.
      const foreign = await browser({ baseURL: `http://q.test:${srv.port}`, args: ['--host-resolver-rules=MAP q.test 127.0.0.1'] });
      const away = await foreign.page.goto(`http://q.test:${srv.port}/setup`);
      assert.equal(away.status(), 403);
      assert.equal(await foreign.page.locator('form').count(), 0);
      assert.match(await foreign.page.locator('[role="status"]').innerText(), new RegExp(`${local}/setup`));
      const proxied = await browser({ baseURL: srv.baseURL });
      await proxied.context.setExtraHTTPHeaders({ 'X-Forwarded-For': '203.0.113.9' });
      assert.equal((await proxied.page.goto(`${srv.baseURL}/setup`)).status(), 403);
      assert.equal(await proxied.page.locator('form').count(), 0);
    }

    // The sign-in page sends this computer on to the setup.
    await b.page.goto(`${srv.baseURL}/login`);
    assert.equal(new URL(b.page.url()).pathname, '/setup');
    const later = await b.context.newPage();
    await later.goto(`${srv.baseURL}/setup`);
    const stale = await submit(b.page, { new_password: 'first-password', confirm_password: 'first-password' });
    assert.equal(stale.status(), 403, 'the earlier tab no longer matches the cookie');
    assert.match(await b.page.content(), /invalid CSRF token/);

    await submit(later, { new_password: 'chosen-password', confirm_password: 'chosen-password' });
    assert.equal(later.url(), `${srv.baseURL}/`);
    const cookies = await b.context.cookies(srv.baseURL);
    const name = https ? '__Host-quorvane_session' : 'quorvane_session';
    const session = cookies.find((c) => c.name === name);
    assert.ok(session, `cookie ${name} is set`);
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Lax');
    assert.equal(session.path, '/');
    assert.equal(session.secure, https);
    assert.ok(Math.abs(session.expires - (Date.now() / 1000 + 43200)) < 300, `expires ${session.expires}`);
    assert.equal(cookies.find((c) => c.name === 'quorvane_setup'), undefined);
    const again = await later.request.get(`${srv.baseURL}/setup`, { maxRedirects: 0 });
    assert.equal(again.status(), 303);
    assert.equal(again.headers().location, '/login');
  });
}

test('eleven failures from one address hold the next sign-in back', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('right-password')}"`],
  });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL });
  for (let i = 0; i < 11; i++) {
    await b.page.goto(`${srv.baseURL}/login`);
    const failed = await submit(b.page, { username: 'admin', password: `wrong-${i}` });
    assert.equal(failed.status(), 401, `attempt ${i + 1}`);
  }
  for (let i = 0; i < 2; i++) {
    await b.page.goto(`${srv.baseURL}/login`);
    const held = await submit(b.page, { username: 'admin', password: 'right-password' });
    assert.equal(held.status(), 429);
    assert.match(held.headers()['retry-after'], /^[1-6]$/);
    assert.match(await b.page.locator('[role="alert"]').innerText(), /Too many login attempts|Zu viele/);
  }
  await waitUntil('the held-back log line', () => srv.output.some((l) => l.includes('sign-ins held back after failed attempts')));
  assert.equal(srv.output.filter((l) => l.includes('sign-ins held back after failed attempts')).length, 1);
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT count(*) FROM audit_log WHERE action = 'login_throttled'"), ['1']);
  assert.ok(!srv.output.some((l) => l.includes('wrong-') || l.includes('right-password')), 'no password in the log');
});

test('a forced change sends every page to the password page and ends other sessions', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('initial-pass')}"`,
      '  local_admin_must_change: true'],
  });
  running.push(srv);
  const one = await browser({ baseURL: srv.baseURL });
  const two = await browser({ baseURL: srv.baseURL });
  for (const b of [one, two]) {
    await b.page.goto(`${srv.baseURL}/login`);
    assert.match(await b.page.locator('p.text-center').innerText(), /admin/, 'the first-run hint names the user');
    await submit(b.page, { username: 'admin', password: 'initial-pass' });
    assert.equal(new URL(b.page.url()).pathname, '/account/password');
  }
  await one.page.goto(`${srv.baseURL}/certificates`);
  assert.equal(new URL(one.page.url()).pathname, '/account/password');
  const htmx = await one.page.request.get(`${srv.baseURL}/certificates`, { headers: { 'HX-Request': 'true' }, maxRedirects: 0 });
  assert.equal(htmx.status(), 204);
  assert.equal(htmx.headers()['hx-redirect'], '/account/password');

  const before = (await one.context.cookies(srv.baseURL)).find((c) => c.name === 'quorvane_session').value;
  await submit(one.page, { current_password: 'initial-pass', new_password: 'my-new-password', confirm_password: 'my-new-password' });
  assert.equal(one.page.url(), `${srv.baseURL}/`);
  const renewed = (await one.context.cookies(srv.baseURL)).find((c) => c.name === 'quorvane_session').value;
  assert.notEqual(renewed, before, 'the changing browser gets a new session');
  const still = await one.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(still.status(), 200);
  assert.equal(await one.page.locator('[role="status"]').count(), 0, 'no forced-change notice any more');

  await two.page.goto(`${srv.baseURL}/account/password`);
  assert.equal(new URL(two.page.url()).pathname, '/login', 'the other browser is signed out');
});
