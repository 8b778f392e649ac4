// The navigation bar and header menus in Chromium, on the page test host
// over the real web layer: items and actions by role, menus closing, the
// language links, check-now through the real route, and the framed answer
// to an address that names no page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SESSION_COOKIE, usePagesHost } from './lib/host.mjs';
import { queryDatabase } from './lib/server.mjs';

const env = usePagesHost();
const url = (p) => env.url(p);

test('the header follows the role', async (t) => {
  const five = ['/', '/certificates', '/credentials', '/agents', '/ca'];
  const cases = [
    { role: 'viewer', items: five, checkNow: 0, settings: 0 },
    { role: 'operator', items: five, checkNow: 1, settings: 0 },
    { role: 'admin', items: [...five, '/notifications', '/audit'], checkNow: 1, settings: 1 },
  ];
  for (const c of cases) {
    await t.test(c.role, async () => {
      await env.b.signIn(SESSION_COOKIE, env.host.session(`${c.role}-user`, c.role).token);
      await env.page.goto(url('/test/page/empty?title=Agents'));
      assert.deepEqual(await env.page.locator('nav.app-nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))), c.items);
      assert.equal(await env.page.locator('nav.app-nav a[aria-current="page"]').getAttribute('href'), '/agents');
      assert.equal(await env.page.locator('form[action="/check-now"]').count(), c.checkNow);
      assert.equal(await env.page.locator('a[data-settings][href="/settings"]').count(), c.settings);
      assert.equal(await env.page.locator('#settings-dialog').count(), c.settings);
      assert.equal(await env.page.locator('.user-name').nth(1).textContent(), `${c.role}-user`);
    });
  }
});

test('menus close on an outside click and on Escape', async () => {
  await env.b.signIn(SESSION_COOKIE, env.host.session('ann', 'admin').token);
  await env.page.goto(url('/test/page/empty'));
  const status = env.page.locator('details.user-menu').nth(0);
  const user = env.page.locator('details.user-menu').nth(1);
  const open = (menu) => menu.evaluate((d) => d.open);

  await user.locator('summary').click();
  assert.equal(await open(user), true);
  await env.page.click('main', { position: { x: 5, y: 5 } });
  assert.equal(await open(user), false, 'an outside click closes it');

  await status.locator('summary').click();
  await user.locator('summary').click();
  assert.deepEqual([await open(status), await open(user)], [false, true], 'one menu at a time');

  await env.page.click('.user-panel .user-role');
  assert.equal(await open(user), true, 'a click inside keeps it open');
  await env.page.keyboard.press('Escape');
  assert.equal(await open(user), false);
  assert.equal(await user.locator('summary').evaluate((s) => s === document.activeElement), true,
    'the focus is on its summary');
});

test('the language links set the language cookie and come back to the page', async () => {
  await env.b.signIn(SESSION_COOKIE, env.host.session('ann', 'admin').token);
  await env.page.goto(url('/test/page/empty?title=Audit%20log'));
  for (const [code, title] of [['de', 'Audit-Protokoll \u2013 Quorvane'], ['en', 'Audit log \u2013 Quorvane']]) {
    const user = env.page.locator('details.user-menu').nth(1);
    await user.locator('summary').click();
    await user.locator(`a[hreflang="${code}"]`).click();
    await env.page.waitForFunction((c) => document.documentElement.lang === c, code);
    assert.equal(env.page.url(), url('/test/page/empty?title=Audit%20log'));
    assert.equal(await env.page.title(), title);
    const cookie = (await env.b.context.cookies()).find((k) => k.name === 'dorvik_lang');
    assert.equal(cookie?.value, code);
    assert.equal(await env.page.locator(`.user-panel a[hreflang="${code}"]`).getAttribute('aria-current'), 'true');
  }
});

test('check-now posts its token, records the check and comes back to the page', async () => {
  const operator = env.host.session('olga', 'operator');
  await env.b.signIn(SESSION_COOKIE, operator.token);
  await env.page.goto(url('/test/page/empty?title=Agents'));
  const posted = env.page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/check-now');
  const back = env.page.waitForResponse((r) => r.url() === url('/test/page/empty?title=Agents&notice=checked') &&
    r.request().headers()['hx-request'] === 'true');
  await env.page.click('form[action="/check-now"] button');
  const request = await posted;
  assert.equal(new URLSearchParams(request.postData()).get('csrf_token'), operator.csrf);
  assert.equal((await back).status(), 200);
  await env.page.waitForFunction(() => document.querySelector('form[action="/check-now"]') !== null &&
    document.title === 'Agents \u2013 Quorvane');
  assert.deepEqual(queryDatabase(env.host.dbPath, "SELECT actor FROM audit_log WHERE action = 'renewal_check'"), ['olga']);
});

test('a hostile user name renders as text', async () => {
  const name = 'a"b\'c<d></script><!--';
  await env.b.signIn(SESSION_COOKIE, env.host.session(name, 'admin').token);
  await env.page.goto(url('/test/page/empty'));
  assert.equal(await env.page.locator('.user-head .user-name').nth(1).textContent(), name);
  assert.equal(await env.page.locator('main').count(), 1);
});

test('an address that names no page answers 404 in the frame, in both languages, with the way back', async () => {
  await env.b.signIn(SESSION_COOKIE, env.host.session('ann', 'admin').token);
  env.b.allowConsoleError(/status of 404/);
  const cases = [['en', 'Page not found', 'To the dashboard'], ['de', 'Seite nicht gefunden', 'Zur Übersicht']];
  for (const [lang, title, back] of cases) {
    await env.b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
    const res = await env.page.goto(url('/no/such/page'));
    assert.equal(res.status(), 404);
    assert.equal((await env.page.locator('main h1').innerText()).trim(), title);
    assert.ok((await env.page.title()).startsWith(title), 'the browser title names it');
    assert.ok((await env.page.locator('nav.app-nav a').count()) > 0, 'the navigation bar is there');
    assert.equal(await env.page.locator('nav.app-nav a[aria-current="page"]').count(), 0, 'no section is marked');
    const link = env.page.locator('main [data-not-found] a[href="/"]');
    assert.equal((await link.innerText()).trim(), back);
  }
  await env.b.context.setExtraHTTPHeaders({});
});
