// The page frame's scripts in Chromium, on the page test host: theme,
// confirmation, forms sent by fetch, live events across navigation, the
// settings dialog, the certificate form hooks, error popovers and found
// badges, and the frame without storage or without htmx.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';
import { waitUntil } from './lib/server.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin', probe: true });
const url = (p) => env.url(p);
const echoed = async () => (await fetch(url('/test/echo-count'))).json();

test('the theme script migrates the old key and falls back to light', async (t) => {
  const cases = [
    { name: 'old key dark moves', stored: { 'quorvane-theme': 'dark' }, theme: 'dark', after: { 'dorvik-theme': 'dark' } },
    { name: 'old key blue is dropped', stored: { 'quorvane-theme': 'blue' }, theme: 'light', after: {} },
    { name: 'new key wins', stored: { 'dorvik-theme': 'dark', 'quorvane-theme': 'light' }, theme: 'dark',
      after: { 'dorvik-theme': 'dark' } },
    { name: 'unknown value means light', stored: { 'dorvik-theme': 'purple' }, theme: 'light',
      after: { 'dorvik-theme': 'purple' } },
    { name: 'nothing stored', stored: {}, theme: 'light', after: {} },
  ];
  await env.page.goto(url('/test/page/empty'));
  for (const c of cases) {
    await t.test(c.name, async () => {
      await env.page.evaluate((stored) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
      }, c.stored);
      await env.page.reload();
      assert.equal(await env.page.getAttribute('html', 'data-theme'), c.theme);
      const left = await env.page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
      assert.deepEqual(left, c.after);
    });
  }
});

test('the theme options set, store and mark the theme', async () => {
  await env.page.evaluate(() => localStorage.clear());
  await env.page.goto(url('/test/page/empty'));
  const menu = env.page.locator('details.user-menu').nth(1);
  assert.deepEqual(await env.page.locator('[data-theme-opt]').evaluateAll((els) => els.map((e) => e.ariaPressed)),
    ['true', 'false']);
  await menu.locator('summary').click();
  await menu.locator('[data-theme-opt="dark"]').click();
  assert.equal(await env.page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await env.page.evaluate(() => localStorage.getItem('dorvik-theme')), 'dark');
  assert.deepEqual(await env.page.locator('[data-theme-opt]').evaluateAll((els) => els.map((e) => e.ariaPressed)),
    ['false', 'true']);
  assert.equal(await menu.evaluate((d) => d.open), false, 'the menu closes');
  await env.page.evaluate(() => window.dorvikToggleTheme());
  assert.equal(await env.page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await env.page.evaluate(() => localStorage.getItem('dorvik-theme')), 'light');
});

test('a local storage that throws leaves the light theme and no page error', async () => {
  const p = await env.b.context.newPage();
  try {
    await p.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    });
    await p.goto(url('/test/page/found'));
    assert.equal(await p.getAttribute('html', 'data-theme'), 'light');
    // Without a seen list every badge is new.
    assert.equal(await p.locator('#badge.found-new').count(), 1);
    await p.evaluate(() => window.dorvikToggleTheme());
    assert.equal(await p.getAttribute('html', 'data-theme'), 'dark');
  } finally {
    await p.close();
  }
});

test('a declined confirmation sends nothing, an accepted one sends once', async (t) => {
  for (const form of ['#confirm-boosted', '#confirm-fetch']) {
    await t.test(form, async () => {
      await env.page.goto(url('/test/page/forms'));
      const before = (await echoed()).hits;
      const prompts = [];
      const answer = (accept) => env.page.once('dialog', async (d) => {
        prompts.push(d.message());
        await (accept ? d.accept() : d.dismiss());
      });
      answer(false);
      await env.page.click(`${form} button`);
      await waitUntil('the declined prompt', () => prompts.length === 1);
      answer(true);
      const sent = env.page.waitForResponse((r) => new URL(r.url()).pathname === '/test/echo');
      await env.page.click(`${form} button`);
      await sent;
      if (form === '#confirm-fetch') {
        await env.page.waitForURL(url('/test/page/empty'));
      } else {
        await env.page.waitForFunction(() => document.body.textContent.includes('"via":"boost"'));
      }
      assert.deepEqual(prompts, ['Really send?', 'Really send?']);
      assert.equal((await echoed()).hits, before + 1, 'only the accepted submit reached the server');
    });
  }
});

test('a fetch-submitted form shows the status of an empty error answer', async () => {
  env.b.allowConsoleError(/status of 400/);
  await env.page.goto(url('/test/page/forms'));
  await env.page.click('#fetch-400 button');
  const box = env.page.locator('#fetch-400 [data-form-error]');
  await box.waitFor({ state: 'visible' });
  assert.equal(await box.textContent(), '400 Bad Request');
  assert.equal(await env.page.locator('#fetch-400 button').isEnabled(), true);
});

test('a fetch-submitted form that succeeds goes where the answer came from', async () => {
  await env.page.goto(url('/test/page/forms'));
  await env.page.click('#fetch-ok button');
  await env.page.waitForURL(url('/test/page/empty'));
  assert.deepEqual((await echoed()).last, { note: 'a&b c' });
});

test('the event stream survives boosted navigation and reloads the address shown', async () => {
  await env.page.goto(url('/test/page/forms'));
  await env.page.evaluate(() => { window.__sameDocument = true; });
  await waitUntil('the event stream to open', () => env.page.evaluate(() => window.__stream?.readyState === 1));
  await env.page.click('#to-other');
  await env.page.waitForURL(url('/test/page/forms?title=Agents'));
  await env.page.waitForFunction(() => document.title === 'Agents \u2013 Quorvane');
  assert.deepEqual(await env.page.evaluate(() => [window.__sameDocument, window.__streams, window.__stream.readyState]),
    [true, 1, 1]);
  assert.equal((await fetch(url('/test/event-clients?n=1'))).status, 200);
  const reload = env.page.waitForRequest((r) => r.url() === url('/test/page/forms?title=Agents') &&
    r.headers()['hx-request'] === 'true');
  await fetch(url('/test/publish?event=changed'), { method: 'POST' });
  await reload;
  await waitUntil('the reloaded main', () => env.page.evaluate(() => window.__htmxRequests.length === 2 &&
    document.querySelectorAll('main').length === 1));
  assert.deepEqual(await env.page.evaluate(() => window.__htmxRequests),
    ['GET /test/page/forms?title=Agents', 'GET /test/page/forms?title=Agents']);
});

test('the settings dialog', async (t) => {
  const settingsRequest = (section) => env.page.waitForRequest((r) =>
    r.url() === url(`/settings?s=${section}`) && r.headers()['hx-target'] === 'set-body');
  const dialogOpen = () => env.page.evaluate(() => document.getElementById('settings-dialog').open);

  await t.test('a plain click opens it at the section and closes the menu', async () => {
    env.b.allowConsoleError(/501|Response Status Error/);
    await env.page.goto(url('/test/page/empty'));
    const menu = env.page.locator('details.user-menu').nth(1);
    await menu.locator('summary').click();
    const loaded = settingsRequest('');
    await menu.locator('a[data-settings]').click();
    await loaded;
    assert.equal(await dialogOpen(), true);
    assert.equal(await menu.evaluate((d) => d.open), false);
    assert.equal(env.page.url(), url('/test/page/empty'));
    await env.page.click('#settings-dialog [data-settings-close]');
    assert.equal(await dialogOpen(), false);
    assert.equal(env.page.url(), url('/test/page/empty'));
  });

  await t.test('the footer update link opens the update section', async () => {
    env.b.allowConsoleError(/501|Response Status Error/);
    await env.page.goto(url('/test/page/empty?update=9.9.9'));
    const loaded = settingsRequest('update');
    await env.page.click('footer a[data-settings="update"]');
    await loaded;
    assert.equal(await dialogOpen(), true);
  });

  await t.test('a modified click follows the link to the settings page', async () => {
    env.b.allowConsoleError(/501/);
    await env.page.goto(url('/test/page/empty'));
    const menu = env.page.locator('details.user-menu').nth(1);
    await menu.locator('summary').click();
    const opened = env.b.context.waitForEvent('page');
    await menu.locator('a[data-settings]').click({ modifiers: ['Control'] });
    const tab = await opened;
    await tab.waitForURL(url('/settings'));
    await tab.close();
    assert.equal(await dialogOpen(), false);
  });

  await t.test('the settings page opens it at once and closing it leads home', async () => {
    env.b.allowConsoleError(/501/);
    await env.page.goto(url('/test/page/empty?title=Settings&standalone=1'));
    await env.page.waitForFunction(() => document.getElementById('settings-dialog').open);
    assert.equal(await env.page.locator('main > *').count(), 0);
    await env.page.click('#settings-dialog [data-settings-close]');
    await env.page.waitForURL(url('/'));
  });
});

test('the certificate form follows challenge, wildcard and CA', async (t) => {
  await env.page.goto(url('/test/page/certform'));
  const state = () => env.page.evaluate(() => ({
    challenge: document.getElementById('challenge').value,
    disabledOptions: [...document.getElementById('challenge').options].filter((o) => o.disabled).map((o) => o.value),
    httpHidden: document.getElementById('http-box').classList.contains('hidden'),
    dnsHidden: document.getElementById('dns-box').classList.contains('hidden'),
    sansDisabled: document.getElementById('sans').disabled,
    sansGrey: document.getElementById('sans-box').classList.contains('opacity-40'),
    namesInvisible: document.getElementById('names').classList.contains('invisible'),
    names: document.getElementById('names-text').textContent,
    dropped: document.getElementById('dropped-text').textContent,
    droppedHidden: document.getElementById('dropped-text').classList.contains('hidden'),
    localInvisible: document.getElementById('ca-local').classList.contains('invisible'),
    acmeHidden: document.getElementById('ca-acme').classList.contains('hidden'),
  }));

  await t.test('on load', async () => {
    const s = await state();
    assert.deepEqual([s.challenge, s.httpHidden, s.dnsHidden, s.namesInvisible, s.localInvisible, s.acmeHidden],
      ['http-01', false, true, true, true, false]);
  });

  const wildcardCases = [
    { name: 'www and a trailing dot are cut from the base', cn: 'www.Example.com.',
      sans: 'a.example.com, env.b.c.example.com, *.example.com, example.com, other.org',
      names: 'Certificate names: *.example.com, example.com', dropped: 'Covered by the wildcard: a.example.com' },
    { name: 'a wildcard common name', cn: '*.example.org', sans: 'x.example.org., y.example.org',
      names: 'Certificate names: *.example.org, example.org', dropped: 'Covered by the wildcard: x.example.org, y.example.org' },
    { name: 'nothing covered', cn: 'example.net', sans: 'deep.sub.example.net', names: 'Certificate names: *.example.net, example.net',
      dropped: '' },
  ];
  for (const c of wildcardCases) {
    await t.test(c.name, async () => {
      // The SANs are disabled while the wildcard is on.
      if (await env.page.isChecked('#wildcard')) await env.page.uncheck('#wildcard');
      await env.page.fill('#cn', c.cn);
      await env.page.fill('#sans', c.sans);
      await env.page.check('#wildcard');
      const s = await state();
      assert.equal(s.names, c.names);
      assert.equal(s.dropped, c.dropped);
      assert.equal(s.droppedHidden, c.dropped === '');
      assert.deepEqual([s.challenge, s.disabledOptions, s.httpHidden, s.dnsHidden, s.sansDisabled, s.sansGrey, s.namesInvisible],
        ['dns-01', ['http-01', 'tls-alpn-01'], true, false, true, true, false]);
    });
  }

  await t.test('unchecking enables everything and keeps DNS-01', async () => {
    await env.page.uncheck('#wildcard');
    const s = await state();
    assert.deepEqual([s.challenge, s.disabledOptions, s.sansDisabled, s.sansGrey, s.namesInvisible],
      ['dns-01', [], false, false, true]);
  });

  await t.test('the CA boxes follow the chosen CA', async () => {
    await env.page.selectOption('#ca', 'local');
    const s = await state();
    assert.deepEqual([s.localInvisible, s.acmeHidden], [false, true]);
  });
});

test('an error popover sits under its button inside the window and closes on scroll', async (t) => {
  for (const width of [1280, 400]) {
    await t.test(`${width} px wide`, async () => {
      await env.page.setViewportSize({ width, height: 700 });
      await env.page.goto(url('/test/page/errpop'));
      // Room to scroll.
      await env.page.evaluate(() => { document.getElementById('tall').style.height = '3000px'; });
      await env.page.click('#pop-summary');
      // The toggle event comes after the click.
      await env.page.waitForFunction(() => document.getElementById('pop-panel').style.top !== '');
      const m = await env.page.evaluate(() => {
        const s = document.getElementById('pop-summary').getBoundingClientRect();
        const p = document.getElementById('pop-panel').getBoundingClientRect();
        return { top: p.top, left: p.left, width: p.width, summaryBottom: s.bottom, summaryLeft: s.left, window: innerWidth };
      });
      assert.ok(Math.abs(m.top - (m.summaryBottom + 6)) < 0.5, `panel top ${m.top}, summary bottom ${m.summaryBottom}`);
      const left = Math.max(16, Math.min(m.summaryLeft, m.window - m.width - 16));
      assert.ok(Math.abs(m.left - left) < 0.5, `panel left ${m.left}, expected ${left}`);
      assert.ok(m.left + m.width <= m.window - 16 + 0.5, 'the panel stays inside the window');
      await env.page.evaluate(() => window.scrollBy(0, 50));
      await env.page.waitForFunction(() => !document.getElementById('pop').open);
    });
  }
  await env.page.setViewportSize({ width: 1280, height: 800 });
});

test('found badges light up for keys not seen yet', async (t) => {
  const cases = [
    { name: 'nothing seen', seen: null, badge: true, badgeSeen: true },
    { name: 'one key seen', seen: 'k1', badge: true, badgeSeen: false },
  ];
  await env.page.goto(url('/test/page/empty'));
  for (const c of cases) {
    await t.test(c.name, async () => {
      await env.page.evaluate((seen) => {
        localStorage.removeItem('quorvane.found.seen');
        if (seen !== null) localStorage.setItem('quorvane.found.seen', seen);
      }, c.seen);
      await env.page.goto(url('/test/page/found'));
      assert.deepEqual([await env.page.locator('#badge.found-new').count(), await env.page.locator('#badge-seen.found-new').count()],
        [Number(c.badge), Number(c.badgeSeen)]);
    });
  }
  await t.test('the found list marks its keys seen', async () => {
    await env.page.goto(url('/test/page/found-seen'));
    assert.equal(await env.page.evaluate(() => localStorage.getItem('quorvane.found.seen')), 'k1 k2');
    await env.page.goto(url('/test/page/found'));
    assert.equal(await env.page.locator('.found-new').count(), 0);
  });
});

test('with htmx blocked, links and the settings entry work as plain links', async () => {
  const p = await env.b.context.newPage();
  env.b.allowConsoleError(/ERR_FAILED|501/);
  try {
    await p.route((u) => u.pathname === '/static/htmx.min.js', (route) => route.abort());
    await p.goto(url('/test/page/forms'));
    await p.evaluate(() => { window.__sameDocument = true; });
    await p.click('#to-other');
    await p.waitForURL(url('/test/page/forms?title=Agents'));
    assert.equal(await p.evaluate(() => window.__sameDocument), undefined, 'a full page load');
    const menu = p.locator('details.user-menu').nth(1);
    await menu.locator('summary').click();
    await menu.locator('a[data-settings]').click();
    await p.waitForURL(url('/settings'));
  } finally {
    await p.close();
  }
});
