// The update card in Chromium on the page test host, whose update routes
// answer from a scripted update manager: the check and install buttons, the
// install confirmation, the restart poll through a server that goes down and
// comes back, a refused answer, the token field across swaps; the banner's
// dismiss form; in both languages, with screenshots in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled } from './lib/browser.mjs';
import { SESSION_COOKIE, usePagesHost } from './lib/host.mjs';
import { waitUntil } from './lib/server.mjs';

const env = usePagesHost({
  setUp: async (e) => {
    e.session = e.host.session('ann', 'admin');
    await e.b.signIn(SESSION_COOKIE, e.session.token);
  },
});
const url = (p) => env.url(p);
const updateLog = async () => (await fetch(url('/test/update-log'))).json();
const script = (phase, forbid = false) =>
  fetch(url(`/test/update-script?phase=${phase}&forbid=${forbid ? 1 : 0}`), { method: 'POST' });

const TEXTS = {
  en: {
    check: 'Check now',
    confirm: 'Download, verify and install the update now? The service restarts afterwards.',
    restarting: 'Version v1.0.15-c74531c is installed; the service is restarting ...',
    done: 'Updated to version v1.0.15-c74531c.',
    dismiss: 'Dismiss',
  },
  de: {
    check: 'Jetzt prüfen',
    confirm: 'Das Update jetzt herunterladen, prüfen und installieren? Der Dienst startet danach neu.',
    restarting: 'Version v1.0.15-c74531c ist installiert; der Dienst startet neu …',
    done: 'Auf Version v1.0.15-c74531c aktualisiert.',
    dismiss: 'Ausblenden',
  },
};

async function openPanel(lang, query = '') {
  await env.b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: env.host.baseURL }]);
  await env.page.goto(url(`/test/update-page${query}`));
  await htmxSettled(env.page);
  // Marks the card and its token field: a swap that replaced them loses the marks.
  await env.page.evaluate(() => {
    const card = document.querySelector('section#update');
    card.__kept = true;
    card.querySelector(':scope > input[name="csrf_token"]').__kept = true;
  });
}

// The card and its token field are the ones the page loaded with, and the
// token is the session's.
async function assertCardKept() {
  const kept = await env.page.evaluate(() => {
    const card = document.querySelector('section#update');
    const tokens = card.querySelectorAll(':scope > input[name="csrf_token"]');
    return { card: card.__kept === true, token: tokens.length === 1 && tokens[0].__kept === true, value: tokens[0]?.value };
  });
  assert.deepEqual(kept, { card: true, token: true, value: env.session.csrf });
}

const panel = () => env.page.locator('#update-panel');

test('"check" posts once with the card\'s token and replaces only the panel', async (t) => {
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      await script('offer');
      await openPanel(lang);
      await env.page.evaluate(() => { document.querySelector('#update-panel .ul-head').__old = true; });
      await panel().getByRole('button', { name: TEXTS[lang].check }).click();
      await waitUntil('the check', async () => (await updateLog()).length === 1);
      await htmxSettled(env.page);
      const [sent] = await updateLog();
      assert.equal(sent.route, 'check');
      assert.ok(sent.tokens.length >= 1, 'the token goes along');
      for (const token of sent.tokens) assert.equal(token, env.session.csrf);
      assert.equal(await env.page.evaluate(() => document.querySelector('#update-panel .ul-head').__old), undefined,
        'the panel holds the answer');
      assert.equal(await panel().locator('.ul-head').count(), 1);
      await assertCardKept();
      assert.equal((await updateLog()).length, 1, 'one request');
    });
  }
});

test('"install" asks first, then the restart note polls every 3 s until the done note', async (t) => {
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      const texts = TEXTS[lang];
      // The polls that find no server fail.
      env.b.allowConsoleError(/status of 502|Response Status Error|htmx:responseError/);
      await script('offer');
      await openPanel(lang);
      const install = panel().locator('button.btn-primary');

      // Declined: nothing is sent before the next check.
      const prompts = [];
      env.page.once('dialog', async (d) => {
        prompts.push(d.message());
        await d.dismiss();
      });
      await install.click();
      await waitUntil('the question', () => prompts.length === 1);
      await panel().getByRole('button', { name: texts.check }).click();
      await waitUntil('the check', async () => (await updateLog()).length === 1);
      await htmxSettled(env.page);
      assert.deepEqual((await updateLog()).map((e) => e.route), ['check']);

      const polls = [];
      const onRequest = (r) => {
        if (new URL(r.url()).pathname === '/settings/update/status') polls.push(Date.now());
      };
      env.page.on('request', onRequest);
      try {
        env.page.once('dialog', async (d) => {
          prompts.push(d.message());
          await d.accept();
        });
        await panel().locator('button.btn-primary').click();
        await waitUntil('the install', async () => (await updateLog()).length === 2);
        await htmxSettled(env.page);
        assert.deepEqual(prompts, [texts.confirm, texts.confirm]);
        assert.equal((await updateLog())[1].route, 'apply');
        const note = panel().locator('div[hx-get]');
        assert.equal((await note.innerText()).trim(), texts.restarting);
        assert.equal(await note.getAttribute('hx-get'), '/settings/update/status?expect=v1.0.15.195%2Bc74531c');
        assert.equal(await panel().locator('button').count(), 0, 'no actions while restarting');
        await assertCardKept();

        // The old server still answers: a new restart note each time.
        await waitUntil('two polls', () => polls.length >= 2, 15_000);
        const gap = polls[1] - polls[0];
        assert.ok(gap >= 2500 && gap < 6000, `polls ${gap} ms apart`);
        // The poll's "+" reaches the route as a "+".
        const statuses = (await updateLog()).filter((e) => e.route === 'status');
        for (const s of statuses) {
          assert.equal(s.query, 'expect=v1.0.15.195%2Bc74531c');
          assert.equal(s.expect, 'v1.0.15.195+c74531c');
        }

        // No server: the polls fail, the note stays and keeps polling.
        await script('down');
        await waitUntil('two failed polls', async () =>
          (await updateLog()).filter((e) => e.code === 502).length >= 2, 15_000);
        assert.equal((await note.innerText()).trim(), texts.restarting);
        await assertCardKept();

        // The restarted server: the done note once, and the polling ends.
        await script('back');
        const done = panel().locator('.upd-note-ok', { hasText: texts.done });
        await done.waitFor({ timeout: 15_000 });
        await htmxSettled(env.page);
        assert.equal(await panel().locator('[hx-get]').count(), 0, 'nothing left to poll');
        const seen = polls.length;
        await new Promise((resolve) => setTimeout(resolve, 4000));
        assert.equal(polls.length, seen, 'no poll after the done note');
        assert.equal(await done.count(), 1);
        await assertCardKept();
        if (lang === 'en') await env.b.screenshot('update-panel-done-en-light');
      } finally {
        env.page.off('request', onRequest);
      }
    });
  }
});

test('a refused answer leaves the panel as it was', async (t) => {
  for (const lang of ['en', 'de']) {
    await t.test(lang, async () => {
      env.b.allowConsoleError(/status of 403|Response Status Error|htmx:responseError/);
      await script('offer', true);
      await openPanel(lang);
      const before = await panel().innerHTML();
      await panel().getByRole('button', { name: TEXTS[lang].check }).click();
      await waitUntil('the refusal', async () => (await updateLog()).some((e) => e.code === 403));
      await htmxSettled(env.page);
      assert.equal(await panel().innerHTML(), before);
      await assertCardKept();
      await script('offer');
    });
  }
});

test('the banner\'s dismiss form posts the token and the major; its note is the panel\'s', async (t) => {
  const echoed = async () => (await fetch(url('/test/echo-count'))).json();
  // The real dismiss route lands with the update handlers; here the test echo answers it.
  await env.page.route('**/settings/update/dismiss', (route) =>
    route.continue({ url: url('/test/echo?next=/test/page/empty') }));
  try {
    for (const lang of ['en', 'de']) {
      await t.test(lang, async () => {
        await script('offer');
        await openPanel(lang, '?major=3');
        const banner = env.page.locator('main > div').first();
        const note = async (el) => el.evaluate((e) => e.innerHTML);
        assert.equal(await note(banner.locator(':scope > div.min-w-0')),
          await note(panel().locator('.upd-note-warn > div')));

        await env.page.goto(url('/test/page/empty?major=3'));
        const hits = (await echoed()).hits;
        await env.page.locator('main form[action="/settings/update/dismiss"] button')
          .filter({ hasText: TEXTS[lang].dismiss }).click();
        await waitUntil('the dismissal', async () => (await echoed()).hits === hits + 1);
        assert.deepEqual((await echoed()).last, { csrf_token: env.session.csrf, major: '3' });
      });
    }
  } finally {
    await env.page.unroute('**/settings/update/dismiss');
  }
});

test('the card in both languages and themes', async () => {
  for (const lang of ['en', 'de']) {
    for (const theme of ['light', 'dark']) {
      await script('offer');
      await openPanel(lang, '?major=2');
      await env.page.evaluate((th) => localStorage.setItem('dorvik-theme', th), theme);
      await env.page.reload();
      await htmxSettled(env.page);
      assert.equal(await env.page.getAttribute('html', 'data-theme'), theme);
      await env.b.screenshot(`update-panel-${lang}-${theme}`);
    }
  }
  await env.page.evaluate(() => localStorage.removeItem('dorvik-theme'));
  await script('restarting');
  await openPanel('de');
  await env.b.screenshot('update-panel-restarting-de-light');
  await script('offer');
});
