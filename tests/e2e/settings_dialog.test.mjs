// The settings dialog against the built quorvane-server on loopback: the
// section a settings address opens, answered as the dialog's body or as the
// whole page, over plain HTTP with sessions of each role; then in Chromium
// the dialog over the dashboard, its tabs, closing it, the stand-alone page
// and the password link, with screenshots in both languages and themes; on
// the page test host the restart page and its poll.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser, probeLiveEvents, htmxSettled } from './lib/browser.mjs';
import { usePagesHost } from './lib/host.mjs';
import { startServer, waitUntil } from './lib/server.mjs';

const COOKIE = 'quorvane_session';
let srv = null;
let b = null;
before(async () => {
  srv = await startServer();
});
after(async () => {
  await b?.close();
  await srv?.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

const url = (p) => `${srv.baseURL}${p}`;

function get(path, session, headers = {}) {
  return fetch(url(path), {
    headers: { Cookie: `${COOKIE}=${session.token}`, 'Accept-Language': 'en', ...headers },
    redirect: 'manual',
  });
}

// The section of the active tab, or null when none is active.
function activeTab(html) {
  const tab = /<a [^>]*aria-current="page"[^>]*>/.exec(html.slice(html.indexOf('set-nav')))?.[0];
  return tab ? /href="\/settings\?s=([^"]*)"/.exec(tab)[1] : null;
}

const alertText = (html) => /<div [^>]*role="alert"[^>]*>([^<]*)<\/div>/.exec(html)?.[1] ?? null;
const flashText = (html) => /<div class="[^"]*bg-accent\/10[^"]*">([^<]*)<\/div>/.exec(html)?.[1] ?? null;

test('a settings address opens its section, a fixed one for anything else', async () => {
  const admin = srv.session('ann', 'admin');
  const long = 'x'.repeat(10 * 1024);
  const cases = [
    { name: 'no s', path: '/settings', section: 'update' },
    { name: 'empty s', path: '/settings?s=', section: 'update' },
    { name: 'unknown s', path: '/settings?s=nothing', section: 'update' },
    { name: 'another case', path: '/settings?s=ACCOUNT', section: 'update' },
    { name: 'with NUL', path: '/settings?s=account%00', section: 'update' },
    { name: 'with a slash', path: '/settings?s=%2Faccount', section: 'update' },
    { name: 'markup', path: '/settings?s=%3Cscript%3Ealert(1)%3C%2Fscript%3E', section: 'update', absent: '<script>alert' },
    { name: '10 KB', path: `/settings?s=${long}`, section: 'update', absent: long },
    { name: 'repeated s: the first', path: '/settings?s=account&s=dns', section: 'account' },
    { name: 'an editor group with the editor', path: '/settings?s=web', section: 'web' },
    { name: 'denied', path: '/settings?2fa=denied', section: 'account',
      alert: 'Wrong password or two-factor code. Nothing was changed.' },
    { name: 'unknown 2fa', path: '/settings?2fa=%3Cb%3E', section: 'account' },
    { name: 'dns with the 2fa notice', path: '/settings?s=dns&2fa=enabled', section: 'dns',
      flash: 'Two-factor authentication enabled.' },
    { name: 'two notices: the first', path: '/settings?dns=saved&https=set', section: 'dns',
      flash: 'The DNS servers are saved and apply from the next check on.' },
    { name: 'account error not elsewhere', path: '/settings?s=dns&2fa=denied', section: 'dns' },
  ];
  for (const c of cases) {
    for (const bodyOnly of [false, true]) {
      const res = await get(c.path, admin, bodyOnly ? { 'HX-Target': 'set-body' } : {});
      const what = `${c.name}${bodyOnly ? ' (body)' : ''}`;
      assert.equal(res.status, 200, what);
      assert.match(res.headers.get('vary') ?? '', /HX-Target/, what);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8', what);
      const html = await res.text();
      if (bodyOnly) {
        assert.ok(html.startsWith('<div class="set-layout">'), `${what}: the fragment begins with the layout`);
      } else {
        assert.match(html, /^<!DOCTYPE html>/i, what);
        assert.match(html, /<dialog [^>]*data-standalone/, what);
      }
      assert.equal(activeTab(html), c.section, what);
      assert.equal((html.match(/class="set-tab[ "]/g) ?? []).length, 13, `${what}: the editor's groups are shown`);
      assert.equal(alertText(html), c.alert ?? null, what);
      assert.equal(flashText(html), c.flash ?? null, what);
      if (c.absent) assert.equal(html.includes(c.absent), false, `${what}: the input is not echoed`);
    }
  }
});

test('only administrators reach the settings', async () => {
  for (const role of ['viewer', 'operator']) {
    const s = srv.session(`${role}-user`, role);
    for (const headers of [{}, { 'HX-Request': 'true', 'HX-Target': 'set-body' }]) {
      const res = await get('/settings?s=account', s, headers);
      assert.equal(res.status, 403, role);
      assert.equal((await res.text()).includes('set-layout'), false, role);
    }
  }
  const res = await fetch(url('/settings'), { redirect: 'manual' });
  assert.ok([302, 303].includes(res.status), 'no session: to the sign-in');
});

async function adminBrowser() {
  b = await launchBrowser({ baseURL: srv.baseURL });
  const admin = srv.session('ann', 'admin');
  await b.signIn(COOKIE, admin.token);
  return b.page;
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings-dialog').open);

async function openFromMenu(page) {
  const menu = page.locator('details.user-menu').last();
  await menu.locator('summary').click();
  const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/settings' &&
    r.request().headers()['hx-target'] === 'set-body');
  await menu.locator('a[data-settings]').click();
  await loaded;
  await page.locator('#set-body .set-layout .set-nav').waitFor();
  await htmxSettled(page);
}

test('the dialog opens over the dashboard, swaps only its body and keeps the address', async () => {
  const page = await adminBrowser();
  await page.addInitScript(probeLiveEvents);
  await page.goto(url('/'));
  const history = await page.evaluate(() => history.length);
  await page.evaluate(() => { document.querySelector('main').dataset.marker = 'kept'; });
  await openFromMenu(page);
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.locator('#set-body a[aria-current="page"]').getAttribute('href'), '/settings?s=update');

  // A tab: the body changes, the page below and the address stay.
  const swapped = page.waitForResponse((r) => r.url() === url('/settings?s=account') &&
    r.request().headers()['hx-target'] === 'set-body');
  await page.click('#set-body a[href="/settings?s=account"]');
  await swapped;
  await page.locator('#set-body #twofa_password').waitFor();
  await htmxSettled(page);
  assert.equal(await page.locator('#set-body a[aria-current="page"]').getAttribute('href'), '/settings?s=account');
  assert.equal(page.url(), url('/'));
  assert.equal(await page.evaluate(() => history.length), history);
  assert.equal(await page.evaluate(() => document.querySelector('main').dataset.marker), 'kept');

  // A live update reloads main below the open dialog and leaves what was typed.
  await page.fill('#twofa_password', 'half typed');
  const agent = 'a0000000000000000000000000000001';
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, `INSERT INTO agents (id, name) VALUES ('${agent}', 'box')`]);
  const other = srv.session('otto', 'admin');
  const events = await page.evaluate(() => window.__events);
  const reloaded = page.waitForResponse((r) => r.url() === url('/') && r.request().headers()['hx-request'] === 'true');
  const sent = await fetch(url(`/agents/${agent}/restart`), {
    method: 'POST',
    headers: { Cookie: `${COOKIE}=${other.token}`, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `csrf_token=${encodeURIComponent(other.csrf)}&back=list`,
    redirect: 'manual',
  });
  assert.equal(sent.status, 303);
  await reloaded;
  await htmxSettled(page);
  assert.ok(await page.evaluate(() => window.__events) > events, 'the event arrived');
  assert.equal(await page.evaluate(() => document.querySelector('main').dataset.marker), undefined, 'main was reloaded');
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.inputValue('#twofa_password'), 'half typed');

  // Escape, the head's and the footer's close button each close it and leave the page.
  const closers = [
    () => page.keyboard.press('Escape'),
    () => page.click('#settings-dialog .set-head [data-settings-close]'),
    async () => {
      // The update section's footer saves its configuration keys; the account section's closes.
      await page.click('#set-body a[href="/settings?s=account"]');
      await page.locator('#set-body #twofa_password').waitFor();
      await htmxSettled(page);
      await page.click('#settings-dialog .set-foot [data-settings-close]');
    },
  ];
  for (const close of closers) {
    if (!(await dialogOpen(page))) await openFromMenu(page);
    await close();
    await page.waitForFunction(() => !document.getElementById('settings-dialog').open);
    assert.equal(page.url(), url('/'));
  }
});

test('on the stand-alone page every way of closing leads home', async () => {
  const page = await adminBrowser();
  const closers = {
    Escape: () => page.keyboard.press('Escape'),
    'head close': () => page.click('#settings-dialog .set-head [data-settings-close]'),
    'footer close': () => page.click('#settings-dialog .set-foot [data-settings-close]'),
  };
  for (const [name, close] of Object.entries(closers)) {
    await page.goto(url('/settings?s=account'));
    await page.waitForFunction(() => document.getElementById('settings-dialog').open);
    assert.equal(await page.locator('main > *').count(), 0, name);
    await close();
    await page.waitForURL(url('/'), { timeout: 10_000 });
  }
});

test('the password link leaves the dialog for the password page', async () => {
  const page = await adminBrowser();
  await page.goto(url('/'));
  await openFromMenu(page);
  await page.click('#set-body a[href="/settings?s=account"]');
  await page.locator('#set-body a[href="/account/password"]').waitFor();
  await htmxSettled(page);
  await page.click('#set-body a[href="/account/password"]');
  await page.waitForURL(url('/account/password'));
  assert.equal(await page.locator('#settings-dialog[open]').count(), 0);
});

test('the dialog in both languages and themes', async () => {
  const page = await adminBrowser();
  const tabs = {
    en: ['Software update', 'HTTPS', 'Revocation lists (CRL)', 'DNS servers', 'Admin account', 'AD/LDAP'],
    de: ['Software-Update', 'HTTPS', 'Sperrlisten (CRL)', 'DNS-Server', 'Admin-Konto', 'AD/LDAP'],
  };
  for (const lang of ['en', 'de']) {
    await page.goto(url('/'));
    // The user menu's language switch.
    const menu = page.locator('details.user-menu').last();
    await menu.locator('summary').click();
    await menu.locator(`a[hreflang="${lang}"]`).click();
    await page.waitForFunction((c) => document.documentElement.lang === c, lang);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => localStorage.setItem('dorvik-theme', t), theme);
      await page.goto(url('/settings?s=account'));
      await page.waitForFunction(() => document.getElementById('settings-dialog').open);
      assert.equal(await page.getAttribute('html', 'data-theme'), theme);
      const labels = await page.locator('#set-body .set-nav a').allInnerTexts();
      for (const label of tabs[lang]) assert.ok(labels.map((l) => l.trim()).includes(label), `${lang}: ${label}`);
      await b.screenshot(`settings-dialog-${lang}-${theme}`);
    }
  }
});

const host = usePagesHost({ user: 'ann', role: 'admin' });

test('the restart page polls every 3 s and follows the restarted server', async (t) => {
  const texts = {
    en: 'Quorvane is restarting …',
    de: 'Quorvane startet neu …',
  };
  const page = host.page;
  const setMode = (mode) => fetch(host.url(`/test/restart-poll?mode=${mode}`), { method: 'POST' });
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      // The poll that finds no server fails; the redirect target is no page of the test host.
      host.b.allowConsoleError(/status of (404|501|503)|Response Status Error/);
      await host.b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: host.host.baseURL }]);
      await setMode('old');
      const polls = [];
      const onRequest = (r) => {
        if (new URL(r.url()).pathname === '/settings/config/back') polls.push({ at: Date.now(), url: r.url() });
      };
      page.on('request', onRequest);
      try {
        await page.goto(host.url('/test/restarting?stamp=1700000000'));
        assert.equal((await page.locator('main h1').innerText()).trim(), texts[lang]);
        // The old server answers twice: nothing changes.
        await waitUntil('two polls', () => polls.length >= 2, 15_000);
        assert.equal(new URL(polls[0].url).search, '?since=1700000000');
        const gap = polls[1].at - polls[0].at;
        assert.ok(gap >= 2500, `polls ${gap} ms apart`);
        assert.equal(new URL(page.url()).pathname, '/test/restarting');
        // While no server answers the polls fail and the page stays.
        await setMode('down');
        const seen = polls.length;
        await waitUntil('a failed poll', () => polls.length >= seen + 2, 15_000);
        assert.equal(new URL(page.url()).pathname, '/test/restarting');
        assert.equal((await page.locator('main h1').innerText()).trim(), texts[lang]);
        // The restarted server's first answer leads to the configuration editor.
        await setMode('back');
        await page.waitForURL(host.url('/settings/config'), { timeout: 15_000 });
      } finally {
        page.off('request', onRequest);
      }
    });
  }
});
