// The DNS provider fields of the certificate forms in Chromium, on the page
// test host: the provider list (ranking, cap, keys, mouse), the credential
// choice that follows the provider, the secrets prefill, two blocks on one
// page, and the error box of forms sent by fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);

const HOSTILE = 'Quote "q" <b>bold</b> </script> \u2028 \ufffd';
const POPULAR = ['Amazon Route 53', 'Cloudflare', 'deSEC.io', 'Hetzner', 'INWX'];
const OTHERS = ['ACME-DNS', 'Bunny DNS', 'ClouDNS', 'DNSimple', 'DNSManager (nic)', 'Manual (no automation)', 'MyDNS.jp',
  HOSTILE, 'Tencent Cloud DNSPod'];

const open = async (query) => {
  await env.page.goto(url(`/test/creds/dns?${query}`));
  await env.page.waitForFunction(() => document.querySelector('[data-dns-fields]')?.hasAttribute('data-dns-wired'));
};
const block = (n = 0) => env.page.locator('[data-dns-fields]').nth(n);
const provider = (n = 0) => block(n).locator('[data-dns-provider]');
const list = (n = 0) => block(n).locator('[data-dns-list]');
// The list as shown: names, codes and which entry is highlighted.
const shownList = (n = 0) => list(n).evaluate((l) => ({
  hidden: l.classList.contains('hidden'),
  names: Array.from(l.children, (e) => (e.querySelector('.truncate') ?? e).textContent),
  codes: Array.from(l.children, (e) => e.dataset.code ?? null),
  active: Array.from(l.children).findIndex((e) => e.classList.contains('is-active')),
}));
// The credential select: value, the options shown, the box's visibility.
const credState = (n = 0) => block(n).evaluate((b) => {
  const select = b.querySelector('[data-dns-cred]');
  const box = b.querySelector('[data-new-cred]');
  return {
    value: select ? select.value : null,
    shown: select ? Array.from(select.options).filter((o) => !o.hidden && !o.disabled).map((o) => o.value) : null,
    box: box ? !box.classList.contains('hidden') : null,
  };
});
// Types the code and presses the mouse on its entry.
const pick = async (code, n = 0) => {
  await provider(n).click();
  await provider(n).fill(code);
  await list(n).evaluate((l, c) => {
    const item = Array.from(l.children).find((e) => e.dataset.code === c);
    if (!item) throw new Error(`no entry for ${c}`);
    item.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
  }, code);
};
// Serves path with the text of island id (its nth copy) replaced.
const serveWithIsland = async (path, changes) => {
  await env.page.route(url(path), async (route) => {
    const res = await route.fetch();
    let body = await res.text();
    for (const { id, nth, text } of changes) {
      let i = 0;
      body = body.replace(new RegExp(`(<script type="application/json" id="${id}">)[^<]*`, 'g'),
        (m, start) => (i++ === nth ? start + text : m));
    }
    await route.fulfill({ response: res, body });
  });
};

test('an empty input lists the popular providers first, then the others, 60 at most', async () => {
  await open('role=admin');
  await provider().focus();
  const shown = await shownList();
  assert.equal(shown.hidden, false);
  assert.equal(await provider().getAttribute('aria-expanded'), 'true');
  assert.equal(shown.names.length, 60);
  assert.deepEqual(shown.names.slice(0, POPULAR.length + OTHERS.length), [...POPULAR, ...OTHERS]);
  const zones = Array.from({ length: 60 - POPULAR.length - OTHERS.length }, (_, i) => `Zone ${String(i + 1).padStart(3, '0')}`);
  assert.deepEqual(shown.names.slice(POPULAR.length + OTHERS.length), zones);
  assert.equal(shown.active, -1);
  // Logos through the logo route, the code encoded, loaded lazily.
  const logos = await list().locator('img').evaluateAll((imgs) => imgs.map((i) => [i.getAttribute('src'), i.loading]));
  assert.deepEqual(logos[0], ['/logo/route53', 'lazy']);
  assert.deepEqual(logos[POPULAR.length + 7], ['/logo/q%22\'%3Cb%3E%26', 'lazy']);
  await env.b.screenshot('dns-list-open');
});

test('a query ranks exact code, then starts, then contains, each by name and ignoring case', async (t) => {
  const cases = [
    { name: 'lower case', query: 'dns' },
    { name: 'upper case with blanks', query: '  DNS ' },
  ];
  const want = ['Zone file (RFC 2136)', 'DNSimple', 'DNSManager (nic)', 'Tencent Cloud DNSPod',
    'ACME-DNS', 'Bunny DNS', 'ClouDNS', 'MyDNS.jp'];
  await open('role=admin');
  for (const c of cases) {
    await t.test(c.name, async () => {
      await provider().fill('');
      await provider().click();
      await provider().pressSequentially(c.query);
      assert.deepEqual((await shownList()).names, want);
    });
  }
  await t.test('the name of a provider as written, hostile characters included', async () => {
    await provider().fill('');
    await provider().pressSequentially('</script>');
    assert.deepEqual(await shownList(), { hidden: false, names: [HOSTILE], codes: ['q"\'<b>&'], active: -1 });
    assert.equal(await list().locator('b').count(), 0);
  });
});

test('a query without match shows an en dash, and Enter then does nothing', async () => {
  await open('role=admin');
  await env.page.evaluate(() => {
    window.__inputs = 0;
    window.__submits = 0;
    document.querySelector('[data-dns-provider]').addEventListener('input', (ev) => { if (!ev.isTrusted) window.__inputs++; });
    window.addEventListener('submit', (ev) => { window.__submits++; ev.preventDefault(); ev.stopImmediatePropagation(); }, true);
  });
  await provider().click();
  await provider().pressSequentially('nosuchprovider');
  assert.deepEqual(await shownList(), { hidden: false, names: ['\u2013'], codes: [null], active: -1 });
  await provider().press('ArrowDown');
  assert.equal((await shownList()).active, -1);
  await provider().press('Enter');
  assert.equal(await provider().inputValue(), 'nosuchprovider');
  assert.equal((await shownList()).hidden, false);
  assert.equal(await env.page.evaluate(() => window.__inputs), 0, 'no pick');
});

test('arrow keys open the list and wrap, Enter picks, Escape closes', async (t) => {
  await open('role=admin');
  await provider().click();
  await provider().press('Escape');
  assert.equal((await shownList()).hidden, true);
  assert.equal(await provider().getAttribute('aria-expanded'), 'false');
  await t.test('ArrowDown opens at the first entry', async () => {
    await provider().press('ArrowDown');
    const shown = await shownList();
    assert.equal(shown.hidden, false);
    assert.equal(shown.active, 0);
  });
  await t.test('ArrowUp wraps to the last, ArrowDown back to the first', async () => {
    await provider().press('ArrowUp');
    assert.equal((await shownList()).active, 59);
    assert.equal(await list().evaluate((l) => {
      const item = l.children[59].getBoundingClientRect();
      const box = l.getBoundingClientRect();
      return item.top >= box.top && item.bottom <= box.bottom + 1;
    }), true, 'the highlighted entry is scrolled into view');
    await provider().press('ArrowDown');
    assert.equal((await shownList()).active, 0);
    await provider().press('ArrowDown');
    assert.equal((await shownList()).active, 1);
  });
  await t.test('Enter picks the highlighted entry', async () => {
    await provider().press('Enter');
    assert.equal(await provider().inputValue(), 'cloudflare');
    assert.equal((await shownList()).hidden, true);
    assert.equal(await block().locator('[data-dns-logo]').getAttribute('src'), '/logo/cloudflare');
  });
  await t.test('a chosen provider shows the whole list again', async () => {
    await provider().click();
    const shown = await shownList();
    assert.equal(shown.names.length, 60);
    assert.equal(shown.names[0], POPULAR[0]);
  });
  await t.test('typing a known code filters by it', async () => {
    await provider().press('End');
    await provider().press('Backspace');
    await provider().press('e');
    assert.deepEqual((await shownList()).codes, ['cloudflare']);
  });
  await t.test('Escape closes; leaving the input closes too', async () => {
    await provider().press('Escape');
    assert.equal((await shownList()).hidden, true);
    await provider().press('ArrowDown');
    assert.equal((await shownList()).hidden, false);
    await env.page.locator('#save').focus();
    assert.equal((await shownList()).hidden, true);
  });
});

test('a mouse pick keeps the focus in the input and does not reopen the list', async () => {
  await open('role=admin');
  await provider().click();
  await provider().pressSequentially('hetz');
  const entry = list().locator('[data-code="hetzner"]');
  await entry.click();
  assert.equal(await provider().inputValue(), 'hetzner');
  assert.equal(await provider().evaluate((i) => document.activeElement === i), true);
  assert.equal((await shownList()).hidden, true);
  assert.equal(await provider().getAttribute('aria-expanded'), 'false');
  assert.equal(await block().locator('[data-dns-logo]').getAttribute('src'), '/logo/hetzner');
  assert.equal(await block().locator('[data-new-cred-name]').getAttribute('placeholder'), 'hetzner');
});

test('the credential follows the provider until chosen by hand', async (t) => {
  await t.test('administrator', async () => {
    await open('role=admin');
    assert.deepEqual(await credState(), { value: 'c1', shown: ['c1', 'c2', 'c3', 'c4', 'new', ''], box: false });
    await pick('cloudflare');
    assert.deepEqual(await credState(), { value: 'c2', shown: ['c2', 'c4', 'new', ''], box: false });
    await pick('route53');
    assert.deepEqual(await credState(), { value: 'new', shown: ['new', ''], box: true });
    await pick('hetzner');
    assert.deepEqual(await credState(), { value: 'c1', shown: ['c1', 'c3', 'new', ''], box: false });
  });
  await t.test('operator', async () => {
    await open('role=operator');
    await pick('route53');
    assert.deepEqual(await credState(), { value: '', shown: [''], box: null });
    await pick('hetzner');
    assert.deepEqual(await credState(), { value: 'c1', shown: ['c1', 'c3', ''], box: null });
  });
  await t.test('a choice by hand stays while it fits', async () => {
    await open('role=admin');
    await pick('hetzner');
    await block().locator('[data-dns-cred]').selectOption({ value: 'c3' });
    await pick('hetzner');
    assert.equal((await credState()).value, 'c3');
    await pick('cloudflare');
    assert.equal((await credState()).value, 'c2', 'a credential of another provider gives way to the first fitting');
    await block().locator('[data-dns-cred]').selectOption({ value: '' });
    await pick('route53');
    assert.deepEqual(await credState(), { value: '', shown: ['new', ''], box: false });
    await block().locator('[data-dns-cred]').selectOption({ value: 'new' });
    assert.equal((await credState()).box, true);
    await pick('cloudflare');
    assert.deepEqual(await credState(), { value: 'new', shown: ['c2', 'c4', 'new', ''], box: true });
  });
  await t.test('a change fired by another script counts as by hand', async () => {
    await open('role=admin');
    await block().locator('[data-dns-cred]').evaluate((s) => {
      s.value = 'c3';
      s.dispatchEvent(new Event('change', { bubbles: true }));
    });
    // The project script sets the provider the same way.
    await provider().evaluate((i) => {
      i.value = 'hetzner';
      i.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal((await credState()).value, 'c3');
    assert.equal((await shownList()).hidden, true, 'no list for a scripted input');
  });
  await t.test('a disabled project choice is replaced', async () => {
    await open('role=admin');
    await block().locator('[data-dns-cred]').evaluate((s) => {
      const project = s.querySelector('[data-project-option]');
      project.hidden = false;
      project.disabled = false;
      project.textContent = 'Project credential';
      s.value = 'project';
      s.dispatchEvent(new Event('change', { bubbles: true }));
      project.hidden = true;
      project.disabled = true;
    });
    await pick('cloudflare');
    assert.equal((await credState()).value, 'c2');
  });
});

test('the secrets prefill follows the provider and survives editing', async () => {
  await open('role=admin');
  const secrets = block().locator('[data-new-cred-secrets]');
  const state = () => secrets.evaluate((s) => ({ text: s.value, mark: s.dataset.autofilled ?? null }));
  await pick('route53');
  assert.deepEqual(await state(), { text: 'AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=', mark: '1' });
  await secrets.fill('AWS_ACCESS_KEY_ID=abc\nAWS_SECRET_ACCESS_KEY=def');
  await pick('hetzner');
  assert.deepEqual(await state(), { text: 'HETZNER_API_TOKEN=', mark: '1' }, 'edited prefilled text is replaced');
  await pick('manual');
  assert.deepEqual(await state(), { text: '', mark: null });
  await secrets.fill('my-token');
  await pick('route53');
  assert.deepEqual(await state(), { text: 'my-token', mark: null }, 'typed text without the mark stays');
  await secrets.fill('   ');
  await pick('dns');
  assert.deepEqual(await state(), { text: 'RFC2136_NAMESERVER=\nRFC2136_TSIG_KEY=\nRFC2136_TSIG_SECRET=', mark: '1' });
  await pick('q"\'<b>&');
  assert.deepEqual(await state(), { text: 'KEY"</script>=', mark: '1' });
});

test('without stored credentials an operator gets the warning, an administrator the new box', async (t) => {
  await t.test('operator', async () => {
    await open('role=operator&creds=0');
    assert.equal(await env.page.locator('[name="dns_credential_id"]').count(), 0);
    const link = block().locator('a[href="/credentials"]');
    assert.equal(await link.textContent(), 'DNS credentials');
    await pick('hetzner');
    assert.equal(await block().locator('[data-dns-logo]').getAttribute('src'), '/logo/hetzner');
  });
  await t.test('administrator', async () => {
    await open('role=admin&creds=0');
    assert.deepEqual(await credState(), { value: 'new', shown: ['new', ''], box: true });
    await pick('route53');
    await provider().fill('');
    assert.equal(await block().locator('[data-dns-logo]').getAttribute('src'), '/logo/manual');
    assert.equal(await block().locator('[data-new-cred-name]').getAttribute('placeholder'), 'hetzner');
  });
});

test('two blocks are each wired once and read the first islands', async () => {
  // The second block's own islands do not parse: it works from the first ones.
  await serveWithIsland('/test/creds/dns?role=admin&blocks=2', [
    { id: 'quorvane-dns-fields-keys', nth: 1, text: '{' },
    { id: 'quorvane-dns-providers', nth: 1, text: '[' },
  ]);
  try {
    await open('role=admin&blocks=2');
    assert.equal(await env.page.locator('[data-dns-fields][data-dns-wired]').count(), 2);
    await provider(1).click();
    assert.equal((await shownList(1)).names.length, 60);
    await provider(1).pressSequentially('route');
    assert.deepEqual((await shownList(1)).codes, ['route53']);
    await provider(1).press('ArrowDown');
    await provider(1).press('Enter');
    assert.deepEqual(await credState(1), { value: 'new', shown: ['new', ''], box: true });
    assert.equal(await block(1).locator('[data-new-cred-secrets]').inputValue(), 'AWS_ACCESS_KEY_ID=\nAWS_SECRET_ACCESS_KEY=');
    assert.deepEqual(await credState(0), { value: 'c1', shown: ['c1', 'c2', 'c3', 'c4', 'new', ''], box: false },
      'the first block is left alone');
    // The first block saw both copies of the script: one pick gives one event.
    await provider(0).evaluate((i) => {
      window.__picks = 0;
      i.addEventListener('input', (ev) => { if (!ev.isTrusted) window.__picks++; });
    });
    await provider(0).click();
    await provider(0).press('ArrowDown');
    await provider(0).press('Enter');
    assert.equal(await provider(0).inputValue(), 'route53');
    assert.equal(await env.page.evaluate(() => window.__picks), 1);
  } finally {
    await env.page.unroute(url('/test/creds/dns?role=admin&blocks=2'));
  }
});

test('islands that do not parse count as empty without a page error', async () => {
  await serveWithIsland('/test/creds/dns?role=admin', [
    { id: 'quorvane-dns-fields-keys', nth: 0, text: '{"broken"' },
    { id: 'quorvane-dns-providers', nth: 0, text: 'null' },
  ]);
  try {
    await open('role=admin');
    await provider().click();
    assert.deepEqual((await shownList()).names, ['\u2013']);
    await provider().fill('route53');
    assert.equal(await block().locator('[data-new-cred-secrets]').inputValue(), '');
    assert.equal(await block().locator('[data-dns-logo]').getAttribute('src'), '/logo/route53');
  } finally {
    await env.page.unroute(url('/test/creds/dns?role=admin'));
  }
});

test('a rejected form shows the answer in its red box and enables the button again', async (t) => {
  const cases = [
    { name: 'answer with a text', form: '#cert-form', button: '#save', text: 'name: already taken\nchoose another name' },
    { name: 'empty answer', form: '#empty-form', button: '#send', text: '400 Bad Request' },
  ];
  await open('role=admin');
  for (const c of cases) {
    await t.test(c.name, async () => {
      env.b.allowConsoleError(/status of 400/);
      const box = env.page.locator(`${c.form} [data-form-error]`);
      assert.equal(await box.isVisible(), false);
      await env.page.click(c.button);
      await box.waitFor({ state: 'visible' });
      assert.equal(await box.textContent(), c.text);
      assert.equal(await box.getAttribute('role'), 'alert');
      assert.equal(await env.page.locator(c.button).isEnabled(), true);
      assert.equal(env.page.url(), url('/test/creds/dns?role=admin'));
    });
  }
  await env.b.screenshot('dns-form-rejected');
});
