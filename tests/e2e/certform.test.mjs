// The certificate form in Chromium, on the page test host, with the
// layout's page script: the fields of each method, the wildcard and CA
// rules, the background submission, the edit form's prefill and the
// project select's take-over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);
const page = () => env.page;
const echoed = async () => (await fetch(url('/test/echo-count'))).json();
const SHOP = '0123456789abcdef0123456789abcdef';

const open = async (query = '') => {
  await page().goto(url(`/test/certform/form${query}`));
  await page().waitForFunction(() => document.querySelector('[data-dns-fields]')?.hasAttribute('data-dns-wired'));
};
// Which of the method-dependent blocks show, and the description shown.
const methodState = () => page().evaluate(() => {
  const shown = (el) => !el.classList.contains('hidden') && el.checkVisibility();
  const form = document.querySelector('form[data-fetch-submit]');
  return {
    blocks: [...form.querySelectorAll('[data-method-fields] > [data-challenge-for]')]
      .filter(shown).map((el) => el.getAttribute('data-challenge-for')),
    descriptions: [...document.querySelectorAll('#challenge_desc > p')].filter(shown).map((p) => p.getAttribute('data-challenge-for')),
  };
});
const value = (sel) => page().locator(sel).inputValue();
// Counts the change and input events that reach the document from the
// elements matching selector, from now on (one listener per page).
const countEvents = (selector, types) => page().evaluate(([sel, ts]) => {
  window.__events = Object.fromEntries(ts.map((t) => [t, 0]));
  window.__countSel = sel;
  if (window.__counting) return;
  window.__counting = true;
  for (const type of ['change', 'input']) {
    document.addEventListener(type, (ev) => {
      if (type in window.__events && ev.target instanceof Element && ev.target.matches(window.__countSel)) window.__events[type]++;
    });
  }
}, [selector, types]);

test('each method shows exactly its fields and its description', async (t) => {
  await open();
  const cases = [
    { code: 'http-01', blocks: [] },
    { code: 'http-01-webroot', blocks: ['http-01-webroot http-01-agent'] },
    { code: 'http-01-agent', blocks: ['http-01-agent', 'http-01-webroot http-01-agent'] },
    { code: 'dns-01', blocks: ['dns-01'] },
    { code: 'tls-alpn-01', blocks: [] },
  ];
  assert.deepEqual(await methodState(), { blocks: [], descriptions: ['http-01'] }, 'as loaded');
  for (const c of cases) {
    await t.test(c.code, async () => {
      await page().selectOption('#challenge', c.code);
      assert.deepEqual(await methodState(), { blocks: c.blocks, descriptions: [c.code] });
    });
  }
});

test('the wildcard greys out the SANs, forces DNS-01 and fills the preview', async () => {
  await open();
  await page().fill('#common_name', 'www.Shop.example.org');
  await page().fill('#sans', 'a.shop.example.org, deep.b.shop.example.org');
  assert.equal(await page().locator('[data-wildcard-names]').evaluate((b) => b.classList.contains('invisible')), true);
  await page().check('input[data-wildcard]');
  const s = await page().evaluate(() => ({
    challenge: document.getElementById('challenge').value,
    enabled: [...document.getElementById('challenge').options].filter((o) => !o.disabled).map((o) => o.value),
    sansDisabled: document.getElementById('sans').disabled,
    grey: document.querySelector('[data-sans-field]').classList.contains('opacity-40'),
    preview: document.querySelector('[data-wildcard-names]').classList.contains('invisible'),
    names: document.querySelector('[data-names]').textContent,
    dropped: document.querySelector('[data-dropped]').textContent,
  }));
  assert.deepEqual(s, {
    challenge: 'dns-01', enabled: ['dns-01'], sansDisabled: true, grey: true, preview: false,
    names: 'The certificate covers: *.shop.example.org, shop.example.org',
    dropped: 'Left out, the wildcard already covers them: a.shop.example.org',
  });
  assert.deepEqual((await methodState()).blocks, ['dns-01']);
  await env.b.screenshot('certform-wildcard');
  await page().uncheck('input[data-wildcard]');
  assert.equal(await page().locator('#sans').isDisabled(), false);
  assert.equal(await page().locator('#challenge option:disabled').count(), 0);
});

test('the CA choice shows the EAB fields and keeps the staging note in place', async (t) => {
  await open();
  const state = () => page().evaluate(() => ({
    eab: !document.querySelector('[data-ca-for="zerossl google"]').classList.contains('hidden'),
    staging: document.querySelector('p[data-ca-for="staging"]').classList.contains('invisible') ? 'invisible' : 'shown',
    stagingHidden: document.querySelector('p[data-ca-for="staging"]').classList.contains('hidden'),
  }));
  assert.deepEqual(await state(), { eab: false, staging: 'shown', stagingHidden: false }, 'as loaded');
  for (const c of [
    { ca: 'zerossl', eab: true, staging: 'invisible' },
    { ca: 'google', eab: true, staging: 'invisible' },
    { ca: 'production', eab: false, staging: 'invisible' },
    { ca: 'staging', eab: false, staging: 'shown' },
  ]) {
    await t.test(c.ca, async () => {
      await page().selectOption('#ca', c.ca);
      assert.deepEqual(await state(), { eab: c.eab, staging: c.staging, stagingHidden: false });
    });
  }
});

test('a background submit posts exactly the form fields, without sans under the wildcard', async (t) => {
  const base = ['account_email', 'ca', 'challenge', 'common_name', 'csrf_token', 'dns_credential_id', 'dns_provider', 'eab_hmac',
    'eab_kid', 'http_agent_id', 'http_webroot', 'key_type', 'new_cred_name', 'new_cred_secrets', 'project_id'];
  const cases = [
    { name: 'plain', wildcard: false, want: [...base, 'sans'].sort() },
    { name: 'wildcard', wildcard: true, want: [...base, 'wildcard'].sort() },
    { name: 'without projects', query: '?projects=0', wildcard: false, want: [...base, 'sans'].filter((n) => n !== 'project_id').sort() },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open(c.query ?? '');
      await page().locator('form[data-fetch-submit]').evaluate((f) => { f.action = '/test/echo?next=/test/page/empty'; });
      await page().fill('#common_name', 'shop.example.org');
      await page().fill('#sans', 'www.shop.example.org');
      await page().fill('#account_email', 'ops@example.org');
      if (c.wildcard) await page().check('input[data-wildcard]');
      const before = (await echoed()).hits;
      await page().click('form[data-fetch-submit] button[type="submit"]');
      await page().waitForURL(url('/test/page/empty'));
      const seen = await echoed();
      assert.equal(seen.hits, before + 1);
      assert.deepEqual(Object.keys(seen.last).sort(), c.want);
      assert.equal(seen.last.csrf_token, 'csrf-certform');
      assert.equal(seen.last.ca, 'staging');
      assert.equal(seen.last.challenge, c.wildcard ? 'dns-01' : 'http-01');
      assert.equal(seen.last.key_type, 'ec256');
      if (c.wildcard) assert.equal(seen.last.wildcard, '1');
    });
  }
});

test('a refusal shows its text in the error box and enables the button again', async () => {
  await open();
  const form = page().locator('form[data-fetch-submit]');
  await form.evaluate((f) => { f.action = '/test/certform/reject'; });
  await page().fill('#common_name', 'bad name');
  await page().fill('#account_email', 'ops@example.org');
  env.b.allowConsoleError(/status of 400/);
  await form.locator('button[type="submit"]').click();
  const box = form.locator('[data-form-error]');
  await box.waitFor({ state: 'visible' });
  assert.equal(await box.textContent(), 'common name: not a valid domain name');
  assert.equal(await form.locator('button[type="submit"]').isDisabled(), false);
  assert.equal(await value('#common_name'), 'bad name', 'what was typed stays');
  assert.equal(page().url(), url('/test/certform/form'));
});

test('the browser checks the required fields before anything is sent', async () => {
  await open();
  await page().locator('form[data-fetch-submit]').evaluate((f) => { f.action = '/test/echo?next=/test/page/empty'; });
  const before = (await echoed()).hits;
  await page().click('form[data-fetch-submit] button[type="submit"]');
  assert.notEqual(await page().locator('#common_name').evaluate((i) => i.validationMessage), '');
  await page().fill('#common_name', 'shop.example.org');
  await page().fill('#account_email', 'not an address');
  await page().click('form[data-fetch-submit] button[type="submit"]');
  assert.equal(await page().locator('#account_email').evaluate((i) => i.validity.typeMismatch), true);
  assert.equal((await echoed()).hits, before);
});

test('the edit form fills itself from its island', async (t) => {
  const state = () => page().evaluate(() => {
    const f = document.querySelector('form[data-fetch-submit]');
    const cred = f.querySelector('[data-dns-cred]');
    return {
      project: f.elements.project_id ? f.elements.project_id.value : null,
      common_name: f.elements.common_name.value,
      sans: f.elements.sans.value,
      sansDisabled: f.elements.sans.disabled,
      wildcard: f.querySelector('[data-wildcard]').checked,
      ca: f.elements.ca.value,
      account_email: f.elements.account_email.value,
      challenge: f.elements.challenge.value,
      key_type: f.elements.key_type.value,
      provider: f.elements.dns_provider.value,
      cred: cred.value,
      credText: cred.options[cred.selectedIndex].text,
      webroot: f.elements.http_webroot.value,
      agent: f.elements.http_agent_id.value,
      eab_kid: f.elements.eab_kid.value,
      eab_hmac: f.elements.eab_hmac.value,
      eab: !f.querySelector('[data-ca-for="zerossl google"]').classList.contains('hidden'),
    };
  });
  const cases = [
    { name: 'DNS-01 with the credential of its project', edit: 'dns-project', want: {
      project: SHOP, common_name: 'shop.example.org', sans: 'www.shop.example.org', sansDisabled: false, wildcard: false,
      ca: 'production', account_email: 'stored@shop.example', challenge: 'dns-01', key_type: 'ec384', provider: 'hetzner',
      cred: 'project', credText: 'Credentials of the project: Hetzner main', webroot: '', agent: '', eab_kid: '', eab_hmac: '',
      eab: false }, blocks: ['dns-01'] },
    { name: 'HTTP-01 on an agent with a stored DNS credential', edit: 'http-stored', want: {
      project: '', common_name: 'intranet.example.org', sans: '', sansDisabled: false, wildcard: false, ca: 'google',
      account_email: 'stored@shop.example', challenge: 'http-01-agent', key_type: 'ec384', provider: 'cloudflare',
      // Left as the provider's input event set it: the provider's first credential.
      cred: 'c2', credText: 'Cloudflare main (cloudflare)', webroot: '/srv/www', agent: 'a3', eab_kid: 'kid-7', eab_hmac: '',
      eab: true }, blocks: ['http-01-agent', 'http-01-webroot http-01-agent'] },
    { name: 'a wildcard in a project without DNS', edit: 'wildcard', want: {
      project: '11111111111111111111111111111111', common_name: 'shop.example.org', sans: 'a.shop.example.org',
      sansDisabled: true, wildcard: true, ca: 'production', account_email: 'stored@shop.example', challenge: 'dns-01',
      key_type: 'ec384', provider: 'hetzner', cred: 'c3', credText: 'Hetzner spare (hetzner)', webroot: '', agent: '',
      eab_kid: '', eab_hmac: '', eab: false }, blocks: ['dns-01'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open(`?edit=${c.edit}`);
      assert.deepEqual(await state(), c.want);
      assert.deepEqual((await methodState()).blocks, c.blocks);
    });
  }
  await t.test('values that try to end the island stay values', async () => {
    await open('?edit=hostile');
    assert.equal(await page().evaluate(() => window.__pwned), undefined);
    assert.equal(await value('#http_webroot'), '/var/www/</script><script>window.__pwned=1</script>&\u2028\u2029');
    assert.equal(await value('#eab_kid'), 'kid <b>&amp;</b>');
  });
  await t.test('a boosted link runs the prefill as a full load does', async () => {
    await page().goto(url('/test/page/empty'));
    await page().evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      a.id = 'to-edit';
      a.textContent = 'edit';
      document.querySelector('main').appendChild(a);
      window.htmx.process(a);
    }, '/test/certform/form?edit=dns-project');
    await page().click('#to-edit');
    await page().waitForFunction(() => document.getElementById('common_name')?.value === 'shop.example.org');
    const s = await state();
    assert.deepEqual([s.project, s.challenge, s.cred, s.ca], [SHOP, 'dns-01', 'project', 'production']);
  });
  await t.test('an island that is not JSON leaves the form as written', async () => {
    await page().route(url('/test/certform/form?edit=dns-project'), async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/(<script type="application\/json" id="quorvane-cert-prefill">)[^<]*/, '$1{not json');
      await route.fulfill({ response: res, body });
    });
    await open('?edit=dns-project');
    await page().unroute(url('/test/certform/form?edit=dns-project'));
    // As written: the project the server marked, with what it takes over.
    const s = await state();
    assert.deepEqual([s.project, s.common_name, s.challenge, s.ca, s.account_email], [SHOP, '', 'http-01', 'production',
      'ops@shop.example']);
  });
});

test('the project select takes over the project settings', async (t) => {
  const state = () => page().evaluate(() => {
    const f = document.querySelector('form[data-fetch-submit]');
    const choice = f.querySelector('option[data-project-option]');
    return {
      provider: f.elements.dns_provider.value,
      cred: f.elements.dns_credential_id.value,
      ca: f.elements.ca.value,
      email: f.elements.account_email.value,
      choice: { hidden: choice.hidden, disabled: choice.disabled, text: choice.textContent },
    };
  });
  const LABEL = 'Credentials of the project';
  await t.test('a project with DNS', async () => {
    await open();
    await countEvents('#dns_credential_id, #dns_provider, #ca', ['change', 'input']);
    await page().selectOption('#project_id', SHOP);
    assert.deepEqual(await state(), { provider: 'hetzner', cred: 'project', ca: 'production', email: 'ops@shop.example',
      choice: { hidden: false, disabled: false, text: `${LABEL}: Hetzner main` } });
    // One change on the credential and the CA, one input on the provider: wired once.
    assert.deepEqual(await page().evaluate(() => window.__events), { change: 2, input: 1 });
  });
  await t.test('back to no project clears only the credential choice', async () => {
    await countEvents('#dns_credential_id', ['change']);
    await page().selectOption('#project_id', '');
    assert.deepEqual(await state(), { provider: 'hetzner', cred: '', ca: 'production', email: 'ops@shop.example',
      choice: { hidden: true, disabled: true, text: LABEL } });
    assert.deepEqual(await page().evaluate(() => window.__events), { change: 1 });
  });
  await t.test('an entered e-mail address is never replaced', async () => {
    await open();
    await page().fill('#account_email', 'me@example.org');
    await page().selectOption('#project_id', '33333333333333333333333333333333');
    const s = await state();
    assert.equal(s.email, 'me@example.org');
    assert.deepEqual(s.choice, { hidden: false, disabled: false, text: `${LABEL}: cloudflare` }, 'no credential name: the provider');
    assert.deepEqual([s.provider, s.cred, s.ca], ['cloudflare', 'project', 'staging']);
  });
  await t.test('a provider without a credential is no DNS', async () => {
    await open();
    await page().selectOption('#challenge', 'dns-01');
    await page().selectOption('#dns_credential_id', 'c3');
    await page().selectOption('#project_id', '22222222222222222222222222222222');
    const s = await state();
    assert.deepEqual(s.choice, { hidden: true, disabled: true, text: LABEL });
    assert.deepEqual([s.cred, s.provider], ['c3', ''], 'the credential select is left alone');
  });
  await t.test('a project CA without DNS', async () => {
    await open();
    await page().selectOption('#project_id', '11111111111111111111111111111111');
    const s = await state();
    assert.equal(s.ca, 'zerossl');
    assert.equal(await page().locator('[data-ca-for="zerossl google"]').isVisible(), true, 'the CA rule followed the event');
  });
  await t.test('a second copy of the script wires nothing twice', async () => {
    await open();
    await page().evaluate(() => {
      const original = document.getElementById('quorvane-projects').nextElementSibling;
      const copy = document.createElement('script');
      copy.textContent = original.textContent;
      document.body.appendChild(copy);
    });
    assert.equal(await page().locator('#project_id').getAttribute('data-wired'), '1');
    await countEvents('#dns_credential_id', ['change']);
    await page().selectOption('#project_id', SHOP);
    assert.deepEqual(await page().evaluate(() => window.__events), { change: 1 });
  });
  await t.test('an island that is not JSON makes every choice no project', async () => {
    await page().route(url('/test/certform/form'), async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/(<script type="application\/json" id="quorvane-projects">)[^<]*/, '$1[{"id":');
      await route.fulfill({ response: res, body });
    });
    await open();
    await page().unroute(url('/test/certform/form'));
    await page().selectOption('#project_id', SHOP);
    const s = await state();
    assert.deepEqual([s.provider, s.ca, s.email, s.choice.hidden], ['', 'staging', '', true]);
  });
});
