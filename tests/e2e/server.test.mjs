// The built quorvane-server on loopback, over HTTP and over HTTPS with a
// test CA: it comes up with its own config file and data folder, answers
// in Chromium, runs check-now for a signed-in operator, and stops.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';

const running = [];
let b = null;
after(async () => {
  await b?.close();
  for (const s of running) await s.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

for (const https of [false, true]) {
  test(`the server over ${https ? 'HTTPS with a test CA' : 'HTTP'}`, async () => {
    const srv = await startServer({ https });
    running.push(srv);
    b = await launchBrowser({ baseURL: srv.baseURL, testCA: https });
    const info = await b.page.goto(`${srv.baseURL}/api/info`);
    assert.equal(info.status(), 200);
    assert.equal((await info.json()).name, 'Quorvane');

    // Check-now for an operator, sent from a page of the server with the session's token.
    const operator = srv.session('olga', 'operator');
    await b.signIn(https ? '__Host-quorvane_session' : 'quorvane_session', operator.token);
    await b.page.goto(`${srv.baseURL}/api/info`);
    const back = b.page.waitForResponse((r) => r.request().method() === 'GET' && r.url() === `${srv.baseURL}/api/info?notice=checked`);
    await b.page.evaluate((csrf) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = '/check-now';
      const field = document.createElement('input');
      field.name = 'csrf_token';
      field.value = csrf;
      form.append(field);
      document.body.append(form);
      form.submit();
    }, operator.csrf);
    assert.equal((await back).status(), 200, 'check-now sends the browser back');
    assert.deepEqual(queryDatabase(srv.dbPath, "SELECT actor FROM audit_log WHERE action = 'renewal_check'"), ['olga']);

    await srv.stop();
    running.splice(running.indexOf(srv), 1);
  });
}
