// First-run setup in Chromium against the built quorvane-server on
// loopback, over HTTP and HTTPS: two tabs, the session cookie it ends with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';

const { running, browser } = signInFixture();

for (const https of [false, true]) {
  test(`first-run setup over ${https ? 'HTTPS' : 'HTTP'} ends signed in`, async () => {
    const srv = await startServer({ https });
    running.push(srv);
    const local = `${https ? 'https' : 'http'}://127.0.0.1:${srv.port}`;
    const b = await browser({ baseURL: srv.baseURL, testCA: https });

    // The sign-in page sends this computer on to the setup.
    await b.page.goto(`${srv.baseURL}/login`);
    assert.equal(new URL(b.page.url()).pathname, '/setup');
    const later = await b.context.newPage();
    await later.goto(`${srv.baseURL}/setup`);
    const stale = await submitForm(b.page, { new_password: 'first-password', confirm_password: 'first-password' });
    assert.equal(stale.status(), 403, 'the earlier tab no longer matches the cookie');
    assert.match(await b.page.content(), /invalid CSRF token/);

    await submitForm(later, { new_password: 'chosen-password', confirm_password: 'chosen-password' });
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

