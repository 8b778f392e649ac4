// The certificate page components in Chromium, on the page test host: the
// edit page's and the project form's prefill with the events they fire, the
// deploy picker's preset and what its form posts, the wizard's steps, the
// import form's refusal and the declined task removal on the detail page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

// Records every change and input event dispatched by a script outside
// another dispatch, as "name:type", so the listeners' own follow-up events
// stay out of the record.
function recordDispatches() {
  window.__dispatched = [];
  let depth = 0;
  const native = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (ev) {
    if (depth === 0 && (ev.type === 'change' || ev.type === 'input') && this instanceof Element) {
      window.__dispatched.push(`${this.getAttribute('name') ?? this.tagName}:${ev.type}`);
    }
    depth++;
    try {
      return native.call(this, ev);
    } finally {
      depth--;
    }
  };
}

const env = usePagesHost({
  user: 'ann',
  role: 'admin',
  setUp: (e) => e.b.context.addInitScript(recordDispatches),
});
const url = (p) => env.url(p);
const page = () => env.page;
const echoed = async () => (await fetch(url('/test/echo-count'))).json();
const dispatched = () => page().evaluate(() => window.__dispatched);
const value = (sel) => page().locator(sel).inputValue();
const prefilled = (id) => page().waitForFunction((i) => document.getElementById(i)?.hasAttribute('data-prefilled'), id);

const PREFILL_HEAD = ['project_id:change', 'ca:change', 'challenge:change', 'wildcard:change', 'dns_provider:input'];
const editCases = [
  { cert: 'http', events: PREFILL_HEAD, want: { common: 'www.example.org', sans: '', wildcard: false, challenge: 'http-01',
    provider: 'hetzner', cred: 'c1', back: '\u2190 www.example.org' } },
  { cert: 'dns-project', events: [...PREFILL_HEAD, 'dns_credential_id:change'],
    want: { common: 'shop.example.org', sans: 'www.shop.example.org, added.shop.example.org', wildcard: false,
      challenge: 'dns-01', provider: 'hetzner', cred: 'project', back: '\u2190 shop.example.org' } },
  { cert: 'wildcard', events: [...PREFILL_HEAD, 'dns_credential_id:change'],
    want: { common: 'shop.example.org', sans: '', wildcard: true, challenge: 'dns-01', provider: 'cloudflare', cred: 'c2',
      back: '\u2190 *.shop.example.org' } },
];
const editState = async () => ({
  common: await value('[name="common_name"]'),
  sans: await value('[name="sans"]'),
  wildcard: await page().locator('input[data-wildcard]').isChecked(),
  challenge: await value('[name="challenge"]'),
  provider: await value('[data-dns-provider]'),
  cred: await value('[data-dns-cred]'),
  back: (await page().locator('main > div').first().locator('a').textContent()).trim(),
});

test('the edit page prefills in order and leaves the EAB key empty', async (t) => {
  for (const c of editCases) {
    await t.test(c.cert, async () => {
      await page().goto(url(`/test/pages/edit?cert=${c.cert}`));
      await prefilled('quorvane-cert-prefill');
      assert.deepEqual(await dispatched(), c.events);
      assert.deepEqual(await editState(), c.want);
      assert.equal(await value('[name="eab_kid"]'), 'kid-1');
      assert.equal(await value('[name="eab_hmac"]'), '');
      assert.equal(await value('[name="account_email"]'), 'stored@shop.example');
    });
  }
  await t.test('through a boosted link, once', async () => {
    await page().goto(url('/test/pages/links'));
    await page().evaluate(() => { window.__dispatched = []; });
    await page().click('#edit-dns-project');
    await prefilled('quorvane-cert-prefill');
    assert.equal(await page().title(), 'Edit certificate \u2013 Quorvane');
    // On an inserted page the project select takes its project over at once,
    // before the prefill; the prefill's own run comes last, once.
    const seen = await dispatched();
    const run = editCases[1].events;
    assert.deepEqual(seen.slice(-run.length), run, seen.join(' '));
    assert.equal(seen.filter((e) => e === 'project_id:change').length, 1, seen.join(' '));
    assert.deepEqual(await editState(), editCases[1].want);
  });
});

test('the project form sets its DNS fields, provider first', async (t) => {
  const cases = [
    { project: 'dns', events: ['dns_provider:input', 'dns_credential_id:change'], provider: 'hetzner', cred: 'c1',
      name: 'Shop <&> "Co"' },
    { project: 'plain', events: ['dns_provider:input', 'dns_credential_id:change'], provider: '', cred: '', name: 'Intranet' },
    { project: '', events: [], provider: '', cred: null, name: '' },
  ];
  for (const c of cases) {
    await t.test(c.project || 'new', async () => {
      await page().goto(url(`/test/pages/project?project=${c.project}`));
      if (c.project) await prefilled('quorvane-project-prefill');
      await page().waitForFunction(() => document.querySelector('[data-dns-fields]')?.hasAttribute('data-dns-wired'));
      assert.deepEqual(await dispatched(), c.events);
      assert.equal(await value('[data-dns-provider]'), c.provider);
      if (c.cred !== null) assert.equal(await value('[data-dns-cred]'), c.cred);
      assert.equal(await value('#name'), c.name);
      assert.equal(await page().locator('#quorvane-project-prefill').count(), c.project ? 1 : 0);
    });
  }
});

test('the project prefill skips what is missing', async (t) => {
  const path = '/test/pages/project?project=dns';
  const rewrite = async (change) => page().route(url(path), async (route) => {
    const res = await route.fetch();
    return route.fulfill({ response: res, body: change(await res.text()) });
  });
  await t.test('an island that is not JSON', async () => {
    await rewrite((html) => html.replace(/(<script type="application\/json" id="quorvane-project-prefill">)[^<]*/, '$1{"dns_provider":'));
    await page().goto(url(path));
    await page().waitForFunction(() => document.querySelector('[data-dns-fields]')?.hasAttribute('data-dns-wired'));
    assert.deepEqual(await dispatched(), []);
    assert.equal(await value('[data-dns-provider]'), '');
    await page().unroute(url(path));
  });
  await t.test('a form without the provider field', async () => {
    await rewrite((html) => html.replace(' data-dns-provider=""', ''));
    await page().goto(url(path));
    await prefilled('quorvane-project-prefill');
    assert.deepEqual(await dispatched(), ['dns_credential_id:change']);
    assert.equal(await value('[data-dns-cred]'), 'c1');
    await page().unroute(url(path));
  });
});

const pickerState = () => page().evaluate(() => {
  const root = document.querySelector('[data-picker]');
  const shown = (el) => !el.classList.contains('hidden');
  return {
    type: root.querySelector('[data-form-type]').value,
    form: shown(root.querySelector('[data-picker-form]')),
    grid: shown(root.querySelector('[data-picker-cards]')),
    checked: [...root.querySelectorAll('[data-exec="agent"] [name="agent_id"]')].filter((i) => i.checked).map((i) => i.value),
    certPath: document.getElementById('nginx_cert_path').value,
  };
});
const openPicker = async (preset) => {
  await page().goto(url(`/test/pages/picker?preset=${preset}`));
  await page().waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
};

test('the picker applies its preset and posts only its four fields', async (t) => {
  await t.test('a preset from an agent', async () => {
    await openPicker('agent');
    assert.deepEqual(await pickerState(), { type: 'nginx', form: true, grid: true, checked: ['a2'],
      certPath: '/etc/nginx/</script><script>x</script>.pem' });
    const before = (await echoed()).hits;
    await page().route(url('/certificates/c1/tasks'), (route) => route.continue({ url: url('/test/echo?next=/test/page/empty') }));
    await page().click('[data-form-el] button[type="submit"]');
    await page().waitForFunction(async (n) => (await (await fetch('/test/echo-count')).json()).hits > n, before);
    const { last } = await echoed();
    assert.deepEqual(Object.keys(last).sort(), ['agent_id', 'config', 'csrf_token', 'type']);
    assert.deepEqual([last.type, last.agent_id, last.csrf_token], ['nginx', 'a2', 'csrf-pages']);
    assert.deepEqual(JSON.parse(last.config), { cert_path: '/etc/nginx/</script><script>x</script>.pem', reload: 'yes' });
    await page().unroute(url('/certificates/c1/tasks'));
  });
  await t.test('edit mode hides the grid and keeps one agent', async () => {
    await openPicker('edit');
    assert.deepEqual(await pickerState(), { type: 'nginx', form: true, grid: false, checked: ['a1'], certPath: '/etc/nginx/c.pem' });
    assert.equal(await page().locator('[data-exec="agent"] input[type="radio"]').count(), 3);
  });
  await t.test('without a preset nothing is chosen and nothing is sent', async () => {
    await openPicker('');
    const before = (await echoed()).hits;
    assert.deepEqual((await pickerState()).type, '');
    assert.equal(await page().locator('[data-picker-form]').isVisible(), false);
    assert.equal((await echoed()).hits, before);
  });
});

test('the wizard walks its four steps', async () => {
  await page().goto(url('/test/pages/wizard'));
  await page().waitForFunction(() => document.querySelector('[data-wizard]')?.hasAttribute('data-wizard-wired'));
  const step = () => page().evaluate(() => [...document.querySelectorAll('[data-step]')].filter((s) => s.checkVisibility())
    .map((s) => s.getAttribute('data-step')));
  assert.deepEqual(await step(), ['1']);
  await page().fill('#account_email', 'ops@example.org');
  await page().click('[data-wizard-next]');
  assert.deepEqual(await step(), ['2']);
  await page().fill('#common_name', 'shop.example.org');
  await page().click('[data-wizard-next]');
  assert.deepEqual(await step(), ['3']);
  await page().click('[data-wizard-next]');
  assert.deepEqual(await step(), ['4']);
  assert.equal(await page().locator('[data-wizard-submit]').isVisible(), true);
  assert.match(await page().locator('[data-wizard-summary]').textContent(), /shop\.example\.org/);
  await page().click('[data-wizard-back]');
  assert.deepEqual(await step(), ['3']);
});

test('the import form shows a refusal and can be sent again', async (t) => {
  for (const [use, action] of [['import', '/certificates/import'], ['replace', '/certificates/c7/import'], ['ca', '/ca/certificates/import']]) {
    await t.test(use, async () => {
      await page().goto(url(`/test/pages/import?use=${use}`));
      let posts = 0;
      await page().route(url(action), (route) => {
        posts++;
        return route.fulfill({ status: 400, contentType: 'text/plain', body: '  The file is too large for a certificate.\n' });
      });
      env.b.allowConsoleError(/400/);
      await page().fill('#pem', '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----');
      await page().click('form[data-fetch-submit] button[type="submit"]');
      const box = page().locator('[data-form-error]');
      await box.waitFor({ state: 'visible' });
      assert.equal(await box.textContent(), 'The file is too large for a certificate.');
      assert.equal(await page().locator('form[data-fetch-submit] button[type="submit"]').isEnabled(), true);
      assert.equal(await value('#pem'), '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----');
      assert.equal(posts, 1);
      await page().unroute(url(action));
    });
  }
});

test('a declined task removal sends nothing', async () => {
  await page().goto(url('/test/pages/detail'));
  let posts = 0;
  await page().route(url('/certificates/c1/tasks/t1/delete'), (route) => {
    posts++;
    return route.fulfill({ status: 303, headers: { Location: '/test/pages/detail' } });
  });
  const asked = [];
  const answer = (accept) => new Promise((resolve) => {
    page().once('dialog', async (d) => {
      asked.push(d.message());
      await (accept ? d.accept() : d.dismiss());
      resolve();
    });
  });
  const removal = 'form[action="/certificates/c1/tasks/t1/delete"] button';
  let dialog = answer(false);
  await page().click(removal);
  await dialog;
  assert.equal(posts, 0);
  dialog = answer(true);
  await Promise.all([page().waitForRequest(url('/certificates/c1/tasks/t1/delete')), page().click(removal)]);
  await dialog;
  assert.deepEqual(asked, ['Remove this deployment?', 'Remove this deployment?']);
  assert.equal(posts, 1);
  await page().unroute(url('/certificates/c1/tasks/t1/delete'));
});

test('the list page loads the found badge into its link, and stays usable without it', async (t) => {
  await t.test('the badge replaces the placeholder', async () => {
    await page().route(url('/certificates/found/badge'), (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: '<span id="found-badge" class="found-badge">3</span>' }));
    await page().goto(url('/test/pages/list'));
    await page().locator('a[href="/certificates/found"] > #found-badge').waitFor();
    assert.equal(await page().locator('a[href="/certificates/found"] [hx-get]').count(), 0);
    await page().unroute(url('/certificates/found/badge'));
  });
  await t.test('a failed badge request leaves the link', async () => {
    env.b.allowConsoleError(/found\/badge|status of 50/);
    await page().route(url('/certificates/found/badge'), (route) => route.fulfill({
      status: 500, contentType: 'text/plain', body: 'internal error' }));
    const failed = page().waitForResponse(url('/certificates/found/badge'));
    await page().goto(url('/test/pages/list'));
    assert.ok((await failed).status() >= 400);
    const link = page().locator('a[href="/certificates/found"]');
    assert.equal((await link.textContent()).trim(), 'Found certificates');
    assert.equal(await link.isVisible(), true);
    await page().unroute(url('/certificates/found/badge'));
  });
  await t.test('the short form is closed and holds the import link', async () => {
    await page().route(url('/certificates/found/badge'), (route) => route.fulfill({ status: 204 }));
    await page().goto(url('/test/pages/list'));
    assert.equal(await page().locator('details.quick-new').evaluate((d) => d.open), false);
    await page().click('details.quick-new > summary');
    assert.equal(await page().locator('details.quick-new a[href="/certificates/import"]').isVisible(), true);
    assert.equal(await page().locator('a[href="/certificates/new"]').getAttribute('hx-boost'), 'false');
    await page().unroute(url('/certificates/found/badge'));
  });
});
