// The DNS credentials page in Chromium, on the page test host: what each
// role sees, and the provider script of the form (logo and the prefill of
// the secrets, which keeps what the user typed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);

const HOSTILE = 'Quote "q" <b>bold</b> </script> \u2028 \ufffd';

const secrets = () => env.page.locator('#cred_secrets');
const state = () => secrets().evaluate((s) => ({ text: s.value, mark: s.dataset.autofilled ?? null }));
const logo = () => env.page.locator('#cred_logo').getAttribute('src');
// The logo's address while it is shown, else null.
const shownLogo = async () => (await env.page.locator('#cred_logo').isVisible() ? logo() : null);
const choose = (code) => env.page.locator('#cred_provider').selectOption({ value: code });

test('each role sees the credentials and accounts; only administrators get the form', async (t) => {
  const cases = [
    { role: 'admin', actions: 1, form: 1, scripts: 1 },
    { role: 'operator', actions: 0, form: 0, scripts: 0 },
    { role: 'viewer', actions: 0, form: 0, scripts: 0 },
  ];
  for (const c of cases) {
    await t.test(c.role, async () => {
      await env.page.goto(url(`/test/creds/page?role=${c.role}`));
      const names = await env.page.locator('main table').first().locator('tbody tr td:first-child').allTextContents();
      assert.deepEqual(names, ['Hetzner prod', 'AWS half', HOSTILE]);
      assert.equal(await env.page.locator('main b').count(), 0, 'names are text');
      assert.equal(await env.page.locator('main table').nth(1).locator('tbody tr').count(), 2);
      assert.equal(await env.page.locator('a[href^="/credentials?edit="]').count(), 3 * c.actions);
      assert.equal(await env.page.locator('#cred-form').count(), c.form);
      assert.equal(await env.page.locator('script#quorvane-dns-keys').count(), c.scripts);
      assert.equal(await env.page.evaluate(() => typeof window.quorvaneProviderChanged), c.scripts ? 'function' : 'undefined');
      await env.b.screenshot(`credentials-${c.role}`);
    });
  }
});

test('a chosen provider prefills its keys until the user types', async (t) => {
  await env.page.goto(url('/test/creds/page?role=admin'));
  await t.test('nothing chosen: no logo and no secrets to type', async () => {
    assert.equal(await shownLogo(), null);
    assert.equal(await secrets().isDisabled(), true);
    await env.b.screenshot('credentials-nothing-chosen');
  });
  await t.test('two keys, then another provider replaces them', async () => {
    await choose('route53');
    assert.deepEqual(await state(), { text: 'AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=', mark: '1' });
    assert.equal(await shownLogo(), '/logo/route53');
    assert.equal(await secrets().isDisabled(), false);
    await choose('hetzner');
    assert.deepEqual(await state(), { text: 'HETZNER_API_TOKEN=', mark: '1' });
  });
  await t.test('a provider without entries clears the prefill', async () => {
    await choose('manual');
    assert.deepEqual(await state(), { text: '', mark: null });
    assert.equal(await logo(), '/logo/manual');
  });
  await t.test('the empty option clears it, hides the logo and closes the secrets', async () => {
    await choose('inwx');
    assert.deepEqual(await state(), { text: 'INWX_USERNAME=\nINWX_PASSWORD=', mark: '1' });
    await choose('');
    assert.deepEqual(await state(), { text: '', mark: null });
    assert.equal(await shownLogo(), null);
    assert.equal(await secrets().isDisabled(), true);
  });
  await t.test('once the user typed, the text stays', async () => {
    await choose('route53');
    await secrets().press('End');
    await secrets().pressSequentially('secret');
    await choose('hetzner');
    assert.deepEqual(await state(), { text: 'AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=secret', mark: null });
    await choose('');
    assert.equal((await state()).text, 'AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=secret');
  });
  await t.test('a hostile provider code and key stay text', async () => {
    await choose('manual');
    await secrets().fill('');
    await choose('q"\'<b>&');
    assert.deepEqual(await state(), { text: 'KEY"</script>=', mark: '1' });
    assert.equal(await logo(), '/logo/q%22\'%3Cb%3E%26');
  });
});

test('the lines of an edited credential are never overwritten', async () => {
  await env.page.goto(url('/test/creds/page?role=admin&edit=hetzner'));
  assert.equal(await env.page.locator('#cred_provider').inputValue(), 'hetzner');
  assert.equal(await env.page.locator('#cred_provider option:checked').count(), 1);
  assert.equal(await env.page.locator('#cred_provider optgroup').first().locator('option:checked').count(), 1);
  assert.deepEqual(await state(), { text: 'HETZNER_API_TOKEN=\n', mark: null });
  await choose('route53');
  assert.deepEqual(await state(), { text: 'HETZNER_API_TOKEN=\n', mark: null });
  assert.equal(await logo(), '/logo/route53');
});

test('an edited provider outside the popular ones is chosen in the full list', async () => {
  await env.page.goto(url('/test/creds/page?role=admin&edit=manual'));
  assert.equal(await env.page.locator('#cred_provider option:checked').count(), 1);
  assert.equal(await env.page.locator('#cred_provider optgroup').nth(1).locator('option:checked').textContent(),
    'Manual (no automation) (manual)');
});

test('a keys island that does not parse counts as empty', async () => {
  const path = '/test/creds/page?role=admin';
  await env.page.route(url(path), async (route) => {
    const res = await route.fetch();
    const body = (await res.text()).replace(/(<script type="application\/json" id="quorvane-dns-keys">)[^<]*/, '$1{"x":');
    await route.fulfill({ response: res, body });
  });
  try {
    await env.page.goto(url(path));
    await choose('route53');
    assert.deepEqual(await state(), { text: '', mark: null });
    assert.equal(await logo(), '/logo/route53');
  } finally {
    await env.page.unroute(url(path));
  }
});
