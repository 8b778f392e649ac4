// The configuration editor's sections in Chromium on the page test host,
// over the real key table: every group's fields inside the settings dialog,
// what the footer's save button and the proxy test button send (caught
// before it leaves the browser), keys set by the environment, secrets, the
// restart form's confirmation, the password link and the proxy results; in
// both languages, with screenshots in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { htmxSettled } from './lib/browser.mjs';
import { SESSION_COOKIE, usePagesHost } from './lib/host.mjs';
import { waitUntil } from './lib/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CATALOG = Object.fromEntries(['en', 'de'].map((lang) => [lang,
  JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'internal', 'i18n', 'locales', `${lang}.json`), 'utf8'))]));
const T = (lang, key) => CATALOG[lang][key] ?? CATALOG.en[key];

const env = usePagesHost({
  setUp: async (e) => {
    e.session = e.host.session('ann', 'admin');
    await e.b.signIn(SESSION_COOKIE, e.session.token);
  },
});
const url = (p) => env.url(p);
const page = () => env.page;
const dialog = () => page().locator('#settings-dialog');

// The groups and the form fields their controls post.
const GROUPS = {
  update: ['update.mode', 'update.interval', 'update.window'],
  web: ['server.http_addr:port', 'server.http_addr:host', 'auth.session_ttl'],
  server: ['server.tls_cert', 'server.tls_key', 'server.renew_interval', 'server.deploy_retry_interval',
    'server.deploy_retry_max_interval', 'server.deploy_retries', 'server.data_dir', 'database.dsn'],
  challenge: ['server.challenge_http_iface', 'server.challenge_http_port', 'server.dns_resolvers'],
  auth: ['auth.local_admin_user', 'server.api_token'],
  agents: ['agent.listen_addr', 'agent.enroll_token', 'agent.auto_update_after'],
  proxy: ['proxy.url', 'proxy.password', 'proxy.no_proxy'],
  logging: ['logging.level', 'logging.format'],
};

async function open(lang, query) {
  await env.b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: env.host.baseURL }]);
  await page().goto(url(`/test/config-page?${query}`));
  await htmxSettled(page());
  await waitUntil('the dialog to open', () => dialog().evaluate((d) => d.open));
}

// Catches the posts to route; answers 204 (htmx then swaps nothing) or
// with answer(request).
async function catchPosts(route, answer) {
  const seen = [];
  await page().route(`**${route}`, (r) => {
    seen.push(r.request());
    return answer ? answer(r) : r.fulfill({ status: 204 });
  });
  return { seen, stop: () => page().unroute(`**${route}`) };
}
const fields = (req) => [...new URLSearchParams(req.postData() ?? '')];
const save = (lang) => dialog().locator('.set-foot button[type="submit"][form="cfg-form"]', { hasText: T(lang, 'settings.save') });

test('every group\'s fields show inside the dialog, saved by the footer\'s button', async (t) => {
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      for (const [group, names] of Object.entries(GROUPS)) {
        await open(lang, `s=${group}`);
        const form = dialog().locator('#set-body form#cfg-form');
        assert.equal(await form.count(), 1, group);
        assert.equal(await form.locator('input[name="s"]').inputValue(), group);
        for (const name of names) {
          const control = form.locator(`[name="${name}"]`);
          assert.equal(await control.count(), 1, `${group}: ${name}`);
          assert.ok(await control.isVisible(), `${group}: ${name} visible`);
          assert.ok(await control.isEnabled(), `${group}: ${name} enabled`);
        }
        assert.ok(await save(lang).isVisible(), `${group}: the save button`);
        assert.equal(await form.locator('button:not([formaction])').count(), 0, `${group}: no button of its own`);
      }
    });
  }
});

test('saving posts the group\'s fields as edited, without keys set by the environment', async (t) => {
  const posts = await catchPosts('/settings/config');
  try {
    for (const lang of ['en', 'de']) {
      await t.test(lang, async () => {
        // The listen address as port and reach.
        await open(lang, 's=web');
        const form = dialog().locator('form#cfg-form');
        assert.equal(await form.locator('[name="server.http_addr:port"]').inputValue(), '8443');
        await form.locator('[name="server.http_addr:port"]').fill('9443');
        await form.locator('[name="server.http_addr:host"]').selectOption('0.0.0.0');
        await form.locator('[name="auth.session_ttl"]').fill('30m');
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        const [sent] = posts.seen.splice(0);
        assert.equal(sent.method(), 'POST');
        assert.equal(sent.headers()['hx-request'], 'true', 'sent by htmx');
        assert.deepEqual(fields(sent), [['csrf_token', env.session.csrf], ['s', 'web'],
          ['server.http_addr:port', '9443'], ['server.http_addr:host', '0.0.0.0'], ['auth.session_ttl', '30m']]);

        // Set by the environment: disabled with its badge, and not sent.
        await open(lang, 's=web&env=1');
        const ttl = dialog().locator('[name="auth.session_ttl"]');
        assert.ok(await ttl.isDisabled());
        const badge = dialog().locator('label[for="cfg-auth.session_ttl"] span.text-info');
        assert.equal((await badge.innerText()).trim(), 'QUORVANE_AUTH_SESSION_TTL');
        assert.equal(await badge.getAttribute('title'),
          T(lang, 'cfg.env_hint').replace('%s', 'QUORVANE_AUTH_SESSION_TTL'));
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        assert.deepEqual(fields(posts.seen.splice(0)[0]), [['csrf_token', env.session.csrf], ['s', 'web'],
          ['server.http_addr:port', '8443'], ['server.http_addr:host', '127.0.0.1']]);

        // "[::1]" is a choice of its own, selected and sent without brackets.
        await open(lang, `s=web&listen=${encodeURIComponent('[::1]:8443')}`);
        const host = dialog().locator('[name="server.http_addr:host"]');
        assert.deepEqual(await host.locator('option').evaluateAll((os) => os.map((o) => o.value)),
          ['127.0.0.1', '0.0.0.0', '::1']);
        assert.equal(await host.inputValue(), '::1');
        assert.equal((await host.locator('option:checked').innerText()).trim(), T(lang, 'cfg.reach.only').replace('%s', '::1'));
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        assert.deepEqual(fields(posts.seen.splice(0)[0]).slice(2),
          [['server.http_addr:port', '8443'], ['server.http_addr:host', '::1'], ['auth.session_ttl', '12h']]);

        // Secrets: the input is empty, a typed value is sent, the removal only when ticked.
        await open(lang, 's=auth');
        const token = dialog().locator('[name="server.api_token"]');
        assert.equal(await token.inputValue(), '');
        assert.equal(await token.getAttribute('placeholder'), T(lang, 'cfg.secret_keep'));
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        assert.deepEqual(fields(posts.seen.splice(0)[0]).slice(1),
          [['s', 'auth'], ['auth.local_admin_user', 'admin'], ['server.api_token', '']]);
        await token.fill('n3w-t0ken');
        await dialog().locator('[name="clear:server.api_token"]').check();
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        assert.deepEqual(fields(posts.seen.splice(0)[0]).slice(1),
          [['s', 'auth'], ['auth.local_admin_user', 'admin'], ['server.api_token', 'n3w-t0ken'],
            ['clear:server.api_token', '1']]);

        // A secret set by the environment: disabled, no removal box, nothing sent.
        await open(lang, 's=auth&env=1');
        assert.ok(await dialog().locator('[name="server.api_token"]').isDisabled());
        assert.equal(await dialog().locator('[name="clear:server.api_token"]').count(), 0);
        await save(lang).click();
        await waitUntil('the save', () => posts.seen.length === 1);
        assert.deepEqual(fields(posts.seen.splice(0)[0]).slice(1), [['s', 'auth'], ['auth.local_admin_user', 'admin']]);
      });
    }
  } finally {
    await posts.stop();
  }
});

test('the proxy test posts the form as edited to its own route and saves nothing', async (t) => {
  const saves = await catchPosts('/settings/config');
  const tests = await catchPosts('/settings/config/test-proxy');
  try {
    for (const lang of ['en', 'de']) {
      await t.test(lang, async () => {
        await open(lang, 's=proxy');
        const form = dialog().locator('form#cfg-form');
        assert.equal(await form.locator('[name="proxy.password"]').inputValue(), '');
        await form.locator('[name="proxy.url"]').fill('http://other.example.local:3128');
        await form.locator('[name="proxy.password"]').fill('pw "with" <marks>');
        await form.getByRole('button', { name: T(lang, 'cfg.proxy_test') }).click();
        await waitUntil('the test', () => tests.seen.length === 1);
        const [sent] = tests.seen.splice(0);
        assert.deepEqual(fields(sent), [['csrf_token', env.session.csrf], ['s', 'proxy'],
          ['proxy.url', 'http://other.example.local:3128'], ['proxy.password', 'pw "with" <marks>'],
          ['proxy.no_proxy', 'intranet.example.local']]);
        assert.equal(sent.headers()['hx-request'], 'true');
        assert.equal(saves.seen.length, 0, 'nothing saved');
      });
    }
  } finally {
    await saves.stop();
    await tests.stop();
  }
});

test('the restart form asks first and then navigates the whole page', async (t) => {
  const restarts = await catchPosts('/settings/config/restart', (r) =>
    r.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>restarting</title><p id="restarting">…</p>' }));
  try {
    for (const lang of ['en', 'de']) {
      await t.test(lang, async () => {
        await open(lang, 's=logging&pending=1');
        const notice = dialog().locator('div.bg-warn-bg', { hasText: T(lang, 'cfg.pending_manual') });
        assert.equal(await notice.count(), 1);
        assert.equal(await dialog().locator('form[action="/settings/config/restart"]').count(), 0, 'no offer without service');
        assert.equal(await dialog().locator('label[for="cfg-logging.level"] span.text-warn').innerText(), T(lang, 'cfg.pending_one'));

        await open(lang, 's=logging&pending=1&restart=1');
        const button = dialog().getByRole('button', { name: T(lang, 'cfg.restart') });
        const prompts = [];
        page().once('dialog', async (d) => {
          prompts.push(d.message());
          await d.dismiss();
        });
        await button.click();
        await waitUntil('the question', () => prompts.length === 1);
        assert.equal(restarts.seen.length, 0, 'declined: nothing sent');

        page().once('dialog', async (d) => {
          prompts.push(d.message());
          await d.accept();
        });
        await Promise.all([page().waitForURL(url('/settings/config/restart')), button.click()]);
        await page().locator('#restarting').waitFor();
        assert.deepEqual(prompts, [T(lang, 'cfg.restart_confirm'), T(lang, 'cfg.restart_confirm')]);
        // A declined form that still went out would have come before this one.
        assert.equal(restarts.seen.length, 1, 'one post');
        const [sent] = restarts.seen;
        assert.ok(sent.isNavigationRequest(), 'a whole-page navigation');
        assert.equal(sent.headers()['hx-request'], undefined);
        assert.deepEqual(fields(sent), [['csrf_token', env.session.csrf]]);
        restarts.seen.length = 0;
      });
    }
  } finally {
    await restarts.stop();
  }
});

test('the password link loads the account section into the dialog\'s body', async () => {
  await open('en', 's=auth');
  const link = dialog().locator('form#cfg-form a[href="/settings?s=account"]');
  assert.equal((await link.innerText()).trim(), T('en', 'settings.change_password'));
  const before = page().url();
  const swapped = page().waitForResponse((r) => r.url() === url('/settings?s=account') &&
    r.request().headers()['hx-target'] === 'set-body');
  await link.click();
  await swapped;
  await htmxSettled(page());
  assert.equal(await dialog().locator('#set-body a[aria-current="page"]').getAttribute('href'), '/settings?s=account');
  assert.ok(await dialog().evaluate((d) => d.open));
  assert.equal(page().url(), before, 'the address stays');
});

test('the proxy results and the hint show in their tones', async (t) => {
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      await open(lang, 's=proxy&proxy=ok');
      const row = dialog().locator('form#cfg-form div:has(> button[formaction="/settings/config/test-proxy"])');
      const ok = row.locator('span.text-ok');
      assert.equal((await ok.innerText()).trim(), 'www.dorvik.de answered in 42ms via http://proxy.example.local:8080');
      assert.equal(await ok.locator('svg').count(), 1);
      assert.equal(await row.locator('.text-crit').count(), 0);

      await open(lang, 's=proxy&proxy=fail');
      const crit = row.locator('span.text-crit');
      assert.equal((await crit.innerText()).trim(), 'connection refused (via http://proxy.example.local:8080)');
      const hint = dialog().locator('form#cfg-form p', {
        hasText: 'The proxy does not accept connections: check its address and port.' });
      assert.ok(await hint.isVisible());
      // The tones differ on screen, not only in the class list.
      const colour = (l) => l.evaluate((e) => getComputedStyle(e).color);
      await open(lang, 's=proxy&proxy=ok');
      const okColour = await colour(ok);
      await open(lang, 's=proxy&proxy=fail');
      assert.notEqual(await colour(crit), okColour);
    });
  }
});

test('the sections in both languages and themes', async () => {
  const shots = [['web', 's=web&env=1&pending=1&restart=1&error=1&flash=1'], ['proxy', 's=proxy&proxy=fail&pending=1'],
    ['update', 's=update'], ['auth', 's=auth']];
  for (const lang of ['en', 'de']) {
    for (const theme of ['light', 'dark']) {
      for (const [name, query] of shots) {
        await open(lang, query);
        await page().evaluate((th) => localStorage.setItem('dorvik-theme', th), theme);
        await page().reload();
        await htmxSettled(page());
        assert.equal(await page().getAttribute('html', 'data-theme'), theme);
        await env.b.screenshot(`config-${name}-${lang}-${theme}`);
      }
    }
  }
  await page().evaluate(() => localStorage.removeItem('dorvik-theme'));
});
