// The configuration editor and the audit log against the built
// quorvane-server on loopback, in a network namespace of its own: curl with
// a session and its CSRF token for every editor route (sections in the
// dialog's body, a save compared line by line with the file of comments and
// blank lines, "No changes.", a key the environment sets, the console's
// restart, the proxy test over a closed loopback port), then Chromium in
// English and German through the dialog's sections, the proxy test, a save
// from the footer and its pending mark, and the audit page's filters.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, htmxSettled } from './lib/browser.mjs';
import { freePort, queryDatabase, startServer } from './lib/server.mjs';
import { sessionCurl } from './lib/session_curl.mjs';

const COOKIE = 'quorvane_session';
const running = [];
let b = null;
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
  for (const s of running.splice(0)) await s.stop();
});

async function start() {
  const srv = await startServer({
    comment: 'operator notes: kept by every save',
    serverConfig: ['  renew_interval: "12h"  # twice a day', '', '  # the retries stay as they are', '  deploy_retries: 3'],
    config: ['', '# how much the log says', 'logging:', '  format: text'],
    env: { QUORVANE_LOGGING_LEVEL: 'warn' },
  });
  running.push(srv);
  return { srv, configPath: path.join(srv.dir, 'config.yaml') };
}

// GET with the session's cookie and extra headers: { status, headers, body }.
function get(srv, session, p, headers = {}) {
  const args = ['-s', '-D', '-', '-H', 'Accept-Language: en', '-b', `${COOKIE}=${session.token}`];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  const out = spawnSync('curl', [...args, `${srv.baseURL}${p}`], { encoding: 'utf8' }).stdout;
  const cut = out.indexOf('\r\n\r\n');
  const head = out.slice(0, cut).split('\r\n');
  const headers_ = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    const k = line.slice(0, i).toLowerCase();
    headers_[k] = headers_[k] ? `${headers_[k]}, ${line.slice(i + 1).trim()}` : line.slice(i + 1).trim();
  }
  return { status: Number(head[0].split(' ')[1]), headers: headers_, body: out.slice(cut + 4) };
}

test('the editor routes over curl with a session and its CSRF token', async () => {
  const { srv, configPath } = await start();
  const admin = srv.session('admin-user', 'admin');
  const curl = sessionCurl(srv.baseURL);
  const before = fs.readFileSync(configPath, 'utf8');

  // A section alone for the dialog, the whole page otherwise; both vary by HX-Target.
  const body = get(srv, admin, '/settings/config?s=proxy', { 'HX-Target': 'set-body' });
  assert.equal(body.status, 200);
  assert.match(body.headers.vary, /HX-Target/);
  assert.doesNotMatch(body.body, /<html/);
  assert.match(body.body, /name="proxy\.url"/);
  const page = get(srv, admin, '/settings/config?s=proxy');
  assert.match(page.body, /<html/);
  assert.match(page.headers.vary, /HX-Target/);

  // One edited key: only its line differs, every comment and blank line stays.
  const saved = curl(admin, 'POST', '/settings/config', { s: 'server', 'server.renew_interval': ' 6h ' });
  assert.equal(saved.status, 303, saved.body);
  assert.equal(saved.location, '/settings/config');
  const after = fs.readFileSync(configPath, 'utf8');
  const was = before.split('\n');
  const now = after.split('\n');
  assert.equal(now.length, was.length);
  const changed = now.map((l, i) => [l, was[i]]).filter(([l, w]) => l !== w);
  assert.equal(changed.length, 1, after);
  assert.match(changed[0][0], /^ {2}renew_interval: "?6h"? +# twice a day$/);
  const audit = queryDatabase(srv.dbPath, "SELECT target || '|' || detail FROM audit_log WHERE action = 'config_save'");
  assert.deepEqual(audit, ['config.yaml|server.renew_interval']);

  // The same values again, blanks aside: nothing is written.
  const same = curl(admin, 'POST', '/settings/config', { s: 'server', 'server.renew_interval': '6h' });
  assert.equal(same.status, 200);
  assert.match(same.body, /No changes\./);
  assert.equal(fs.readFileSync(configPath, 'utf8'), after);

  // A key the environment sets is shown read-only and never read from a form.
  const logging = get(srv, admin, '/settings/config?s=logging', { 'HX-Target': 'set-body' });
  assert.match(logging.body, /QUORVANE_LOGGING_LEVEL/);
  assert.match(logging.body, /<select[^>]*name="logging\.level"[^>]*disabled=/);
  const crafted = curl(admin, 'POST', '/settings/config', { s: 'logging', 'logging.level': 'debug' });
  assert.equal(crafted.status, 200);
  assert.match(crafted.body, /No changes\./);
  assert.equal(fs.readFileSync(configPath, 'utf8'), after);

  // Refusals show the editor again and write nothing; a missing token is refused before.
  const refused = curl(admin, 'POST', '/settings/config', { s: 'logging', 'logging.format': 'xml' });
  assert.equal(refused.status, 200);
  assert.match(refused.body, /role="alert"/);
  assert.equal(fs.readFileSync(configPath, 'utf8'), after);
  const noToken = curl(admin, 'POST', '/settings/config', { s: 'server', 'server.renew_interval': '1h' }, { csrf: false });
  assert.equal(noToken.status, 403);
  assert.equal(fs.readFileSync(configPath, 'utf8'), after);

  // In a console the restart is refused and the editor says why.
  const restart = curl(admin, 'POST', '/settings/config/restart', {});
  assert.equal(restart.status, 303);
  const failed = get(srv, admin, '/settings/config?restart=failed');
  assert.match(failed.body, /Quorvane does not run as a service and cannot restart itself\./);

  // The way back of the restarting page: this server started after 1000.
  const back = get(srv, admin, '/settings/config/back?since=1000');
  assert.equal(back.status, 204);
  assert.equal(back.headers['hx-redirect'], '/settings/config');
  const later = get(srv, admin, `/settings/config/back?since=${Math.floor(Date.now() / 1000) + 60}`);
  assert.equal(later.status, 204);
  assert.equal(later.headers['hx-redirect'], undefined);

  // The proxy test over a closed loopback port reports the failure and saves nothing.
  const closed = await freePort();
  const tested = curl(admin, 'POST', '/settings/config/test-proxy', { s: 'proxy', 'proxy.url': `http://127.0.0.1:${closed}` });
  assert.equal(tested.status, 200);
  assert.match(tested.body, new RegExp(`<span class="text-sm text-crit">[^<]*\\(via http://127\\.0\\.0\\.1:${closed}\\)</span>`));
  assert.equal(fs.readFileSync(configPath, 'utf8'), after);

  // A viewer reaches none of it.
  const viewer = srv.session('viewer-user', 'viewer');
  assert.equal(get(srv, viewer, '/settings/config').status, 403);
});

for (const lang of ['en', 'de']) {
  test(`the dialog's configuration sections and the audit page in Chromium (${lang})`, async () => {
    const { srv, configPath } = await start();
    const admin = srv.session('admin-user', 'admin');
    b = await launchBrowser({ baseURL: srv.baseURL, args: [`--lang=${lang}`] });
    await b.signIn(COOKIE, admin.token);
    await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
    const page = b.page;
    const texts = JSON.parse(fs.readFileSync(new URL(`../../internal/i18n/locales/${lang}.json`, import.meta.url)));

    await page.goto(`${srv.baseURL}/settings?s=server`);
    await page.locator('#settings-dialog[open] #cfg-form input[name="server.renew_interval"]').waitFor();

    // Switching sections swaps the dialog's body.
    const loaded = page.waitForRequest((r) => r.url().endsWith('/settings?s=proxy') && r.headers()['hx-target'] === 'set-body');
    await page.click('.set-nav a[href="/settings?s=proxy"]');
    await loaded;
    await page.locator('#cfg-form input[name="proxy.url"]').waitFor();
    await htmxSettled(page);

    // The proxy test of what the form holds, over a closed loopback port.
    const closed = await freePort();
    await page.fill('#cfg-form input[name="proxy.url"]', `http://127.0.0.1:${closed}`);
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/settings/config/test-proxy')),
      page.click('#cfg-form button[formaction="/settings/config/test-proxy"]'),
    ]);
    await page.locator('#cfg-form span.text-crit').waitFor();
    await htmxSettled(page);
    assert.match(await page.locator('#cfg-form span.text-crit').innerText(), new RegExp(`127\\.0\\.0\\.1:${closed}`));
    assert.equal(await page.locator('#cfg-form input[name="proxy.url"]').inputValue(), `http://127.0.0.1:${closed}`);
    await b.screenshot(`config-proxy-tested-${lang}`);

    // A save from the footer: the notice, the file, the pending mark.
    await page.click('.set-nav a[href="/settings?s=server"]');
    await page.locator('#cfg-form input[name="server.renew_interval"]').waitFor();
    await htmxSettled(page);
    await page.fill('#cfg-form input[name="server.renew_interval"]', '8h');
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/settings/config')),
      page.click('.set-foot button[form="cfg-form"]'),
    ]);
    await page.getByText(texts['cfg.saved']).first().waitFor();
    await htmxSettled(page);
    assert.match(fs.readFileSync(configPath, 'utf8'), /renew_interval: "?8h"? +# twice a day/);
    const field = page.locator('#cfg-form div:has(> input[name="server.renew_interval"]), #cfg-form div:has(input[name="server.renew_interval"])').last();
    assert.ok(await field.locator('span.text-warn').count() >= 1 || await page.locator('#cfg-form span.text-warn').count() >= 1);
    await b.screenshot(`config-saved-${lang}`);

    // The same form again: "No changes.".
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/settings/config')),
      page.click('.set-foot button[form="cfg-form"]'),
    ]);
    await page.getByText(texts['cfg.nothing']).first().waitFor();

    // The audit page: a select change and the debounced search replace the results and the address.
    await page.goto(`${srv.baseURL}/audit`);
    await page.locator('#audit-results').waitFor();
    const rows = () => page.locator('#audit-results tbody tr').count();
    assert.ok(await rows() >= 1);
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/audit?') && r.url().includes('cat=security')),
      page.selectOption('select[name="cat"]', 'security'),
    ]);
    await htmxSettled(page);
    await page.waitForURL(/cat=security/);
    assert.equal(await rows(), 0);
    assert.match(await page.locator('#audit-results').innerText(), new RegExp(texts['audit.no_match'].replace('.', '\\.')));
    await page.selectOption('select[name="cat"]', '');
    await htmxSettled(page);
    const searches = [];
    page.on('request', (r) => { if (r.url().includes('/audit?')) searches.push(new URL(r.url()).searchParams.get('q')); });
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('q=renew')),
      page.locator('input[name="q"]').pressSequentially('renew'),
    ]);
    await htmxSettled(page);
    await page.waitForURL(/q=renew/);
    assert.deepEqual(searches, ['renew'], 'one request once the typing pauses');
    assert.equal(await rows(), 1);
    assert.match(await page.locator('#audit-results tbody tr').innerText(), /server\.renew_interval/);
    await b.screenshot(`audit-search-${lang}`);
  });
}
