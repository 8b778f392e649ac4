// Sign-in in Chromium against the built quorvane-server on loopback: the
// setup page for visitors from elsewhere, and the sign-in throttle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { argon2, signInFixture, submitForm } from './lib/signin.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const { running, browser } = signInFixture();

test('visitors from elsewhere see only the local setup address', async () => {
  const srv = await startServer();
  running.push(srv);
  const local = `http://127.0.0.1:${srv.port}`;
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
});

test('eleven failures from one address hold the next sign-in back', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('right-password')}"`],
  });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL });
  // Each answer shows the sign-in form again: the next attempt goes from it
  // at once, so the hold after the eleventh failure (5 s) is not outwaited
  // by page loads on a slow machine.
  await b.page.goto(`${srv.baseURL}/login`);
  for (let i = 0; i < 11; i++) {
    const failed = await submitForm(b.page, { username: 'admin', password: `wrong-${i}` });
    assert.equal(failed.status(), 401, `attempt ${i + 1}`);
  }
  for (let i = 0; i < 2; i++) {
    const held = await submitForm(b.page, { username: 'admin', password: 'right-password' });
    assert.equal(held.status(), 429);
    assert.match(held.headers()['retry-after'], /^[1-6]$/);
    assert.match(await b.page.locator('[role="alert"]').innerText(), /Too many login attempts|Zu viele/);
  }
  await waitUntil('the held-back log line', () => srv.output.some((l) => l.includes('sign-ins held back after failed attempts')));
  assert.equal(srv.output.filter((l) => l.includes('sign-ins held back after failed attempts')).length, 1);
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT count(*) FROM audit_log WHERE action = 'login_throttled'"), ['1']);
  assert.ok(!srv.output.some((l) => l.includes('wrong-') || l.includes('right-password')), 'no password in the log');
});


test('a page of another site cannot sign the browser in', async () => {
  const srv = await startServer({
    config: ['auth:', '  local_admin_user: "admin"', `  local_admin_password_hash: "${argon2('right-password')}"`],
  });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL, args: ['--host-resolver-rules=MAP other.test 127.0.0.1'] });
  // Two origins take part here, both on loopback: the fixture's rule of one
  // origin only is lifted for this browser.
  await b.context.unrouteAll();
  // The browser holds the sign-in cookie of the server's own page.
  await b.page.goto(`${srv.baseURL}/login`);
  // Another site (the same program under another name is another site to
  // the browser) posts a sign-in form to the server.
  await b.page.goto(`http://other.test:${srv.port}/login`);
  await b.page.evaluate((action) => { document.querySelector('form[action="/login"]').action = action; },
    `${srv.baseURL}/login`);
  const refused = await submitForm(b.page, { username: 'admin', password: 'right-password' });
  assert.equal(refused.status(), 403);
  assert.match(await b.page.locator('[role="alert"]').innerText(), /Invalid form submission|Ungültige Formularübermittlung/);
  const cookies = await b.context.cookies(srv.baseURL);
  assert.ok(!cookies.some((c) => c.name.endsWith('quorvane_session')), JSON.stringify(cookies));
  assert.deepEqual(queryDatabase(srv.dbPath, 'SELECT count(*) FROM sessions'), ['0']);
  // From the refusal's own page the same browser signs in.
  const signedIn = await submitForm(b.page, { username: 'admin', password: 'right-password' });
  assert.equal(signedIn.status(), 303);
  assert.deepEqual(queryDatabase(srv.dbPath, 'SELECT count(*) FROM sessions'), ['1']);
});
