// The deploy picker in Chromium, on the page test host: run modes, cards
// a mode rules out, the preset of a suggested or edited task, and the one
// JSON field "config" the form posts through the boosted navigation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);
const page = () => env.page;
const echoed = async () => (await fetch(url('/test/echo-count'))).json();

const open = async (query = '') => {
  await page().goto(url(`/test/certform/picker${query}`));
  await page().waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
};
// The picker as the operator sees it.
const state = () => page().evaluate(() => {
  const root = document.querySelector('[data-picker]');
  const shown = (el) => !el.classList.contains('hidden');
  return {
    mode: root.querySelector('[data-mode]:checked')?.value ?? null,
    hints: [...root.querySelectorAll('[data-mode-hint]')].filter(shown).map((h) => h.getAttribute('data-mode-hint')),
    exec: [...root.querySelectorAll('[data-exec]')].filter(shown).map((b) => b.getAttribute('data-exec')),
    enabledAgentIDs: [...root.querySelectorAll('[name="agent_id"]')].filter((i) => !i.disabled).map((i) => i.value),
    usable: [...root.querySelectorAll('[data-card]')].filter((c) => c.getAttribute('aria-disabled') === 'false')
      .map((c) => c.getAttribute('data-card')),
    titles: Object.fromEntries([...root.querySelectorAll('[data-card]')].map((c) => [c.getAttribute('data-card'), c.title])),
    type: root.querySelector('[data-form-type]').value,
    form: shown(root.querySelector('[data-picker-form]')),
    fields: [...root.querySelectorAll('[data-fields]')].filter(shown).map((f) => f.getAttribute('data-fields')),
    enabledCfg: [...root.querySelectorAll('[data-cfg]')].filter((c) => !c.disabled).map((c) => c.id),
    grid: shown(root.querySelector('[data-picker-cards]')),
    unusable: shown(root.querySelector('[data-preset-unusable]')),
    checkedAgents: [...root.querySelectorAll('[data-exec="agent"] [name="agent_id"]')].filter((i) => i.checked).map((i) => i.value),
  };
});

test('the run mode decides which cards can be chosen', async (t) => {
  await t.test('with agents the page opens in agent mode', async () => {
    await open();
    const s = await state();
    assert.deepEqual([s.mode, s.hints, s.exec, s.enabledAgentIDs], ['agent', ['agent'], ['agent'], ['a1', 'a2']]);
    assert.deepEqual(s.usable, ['nginx', 'iis']);
    assert.deepEqual(s.titles, { nginx: '', iis: '', webhook: 'No enrolled agent supports this type' });
    assert.deepEqual([s.type, s.form], ['', false]);
  });
  await t.test('without agents in server mode, with the agent-only tooltip', async () => {
    await open('?agents=0');
    const s = await state();
    assert.deepEqual([s.mode, s.hints, s.exec, s.enabledAgentIDs], ['server', ['server'], ['server'], ['server']]);
    assert.deepEqual(s.usable, ['nginx', 'webhook']);
    assert.deepEqual(s.titles, { nginx: '', iis: 'Only via an agent', webhook: '' });
    assert.equal(await page().locator('[data-card="iis"]').evaluate((c) => c.classList.contains('opacity-40')
      && c.classList.contains('cursor-not-allowed')), true);
    await page().click('[data-card="iis"]', { force: true });
    assert.deepEqual([(await state()).type, (await state()).form], ['', false], 'a ruled-out card does nothing');
  });
  await t.test('an incompatible type cannot be chosen in either mode', async () => {
    await open();
    for (const mode of ['agent', 'server']) {
      await page().check(`[data-mode][value="${mode}"]`);
      await page().locator('[data-picker-cards] > div', { hasText: 'FortiGate' }).click();
      assert.equal((await state()).type, '', mode);
    }
    assert.equal(await page().locator('[data-picker-cards] > div').getAttribute('title'), 'Temporarily unavailable');
  });
});

test('choosing a card shows its settings, and a mode that rules it out drops it', async () => {
  await open();
  await page().click('[data-card="iis"]');
  let s = await state();
  assert.deepEqual([s.type, s.form, s.fields, s.enabledCfg], ['iis', true, ['iis'], ['iis_site']]);
  assert.equal(await page().locator('[data-form-title]').textContent(), 'IIS');
  assert.equal(await page().locator('[data-form-logo]').getAttribute('src'), '/logo/iis');
  await page().check('[data-mode][value="server"]');
  s = await state();
  assert.deepEqual([s.mode, s.type, s.form, s.exec], ['server', '', false, ['server']]);
  // A card both modes allow stays chosen.
  await page().click('[data-card="nginx"]');
  await page().check('[data-mode][value="agent"]');
  s = await state();
  assert.deepEqual([s.type, s.form, s.enabledCfg], ['nginx', true, ['nginx_cert_path', 'nginx_reload', 'nginx_password']]);
});

test('a preset chooses its card, mode, settings and agent', async (t) => {
  const cases = [
    { name: 'server wins over an agent', query: '?ptype=nginx&pagent=a2&pserver=1',
      want: { mode: 'server', type: 'nginx', checkedAgents: ['a2'], grid: true, unusable: false } },
    { name: 'an agent selects exactly its agent_id', query: '?agents=0&ptype=iis&pagent=a2',
      want: { mode: 'agent', type: 'iis', checkedAgents: [], grid: true, unusable: false } },
    { name: 'an agent preset on a page with agents', query: '?ptype=nginx&pagent=a2&cfg.cert_path=/etc/x.pem&cfg.reload=yes&cfg.nokey=1',
      want: { mode: 'agent', type: 'nginx', checkedAgents: ['a2'], grid: true, unusable: false } },
    { name: 'a type the mode rules out', query: '?agents=0&ptype=iis&suggest=1',
      want: { mode: 'server', type: '', checkedAgents: [], grid: true, unusable: true } },
    { name: 'an unknown type', query: '?ptype=tomcat&suggest=1',
      want: { mode: 'agent', type: '', checkedAgents: [], grid: true, unusable: true } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open(c.query);
      const s = await state();
      assert.deepEqual({ mode: s.mode, type: s.type, checkedAgents: s.checkedAgents, grid: s.grid, unusable: s.unusable }, c.want);
      const details = await page().locator('[data-picker] details').count();
      if (details > 0) assert.equal(await page().locator('[data-picker] details').evaluate((d) => d.open), c.want.unusable);
      assert.equal(await page().evaluate(() => window.scrollY), 0, 'the preset chose without scrolling');
    });
  }
  await t.test('its settings fill the controls that exist', async () => {
    await open('?ptype=nginx&pagent=a2&cfg.cert_path=/etc/x.pem&cfg.reload=yes&cfg.nokey=1');
    assert.equal(await page().locator('#nginx_cert_path').inputValue(), '/etc/x.pem');
    assert.equal(await page().locator('#nginx_reload').inputValue(), 'yes');
    assert.equal(await page().locator('#nginx_password').inputValue(), '');
  });
  await t.test('a preset that is not JSON is ignored', async () => {
    const path = '/test/certform/picker?ptype=nginx&pagent=a2';
    await page().route(url(path), async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/(<script type="application\/json" id="deploy-preset">)[^<]*/, '$1{"type":');
      await route.fulfill({ response: res, body });
    });
    await open('?ptype=nginx&pagent=a2');
    await page().unroute(url(path));
    const s = await state();
    assert.deepEqual([s.mode, s.type, s.form, s.unusable], ['agent', '', false, false]);
  });
});

// Sends the picker's form through the boosted navigation and gives the
// fields it carried. htmx takes a boosted form's address when it wires the
// form, so the request itself is turned to the echo route.
const submit = async () => {
  const before = (await echoed()).hits;
  await page().route((u) => u.pathname.startsWith('/certificates/c1/tasks'),
    (route) => route.continue({ url: url('/test/echo') }));
  const sent = page().waitForResponse((r) => r.request().method() === 'POST');
  await page().click('[data-form-el] button[type="submit"]');
  await sent;
  await page().unrouteAll();
  const seen = await echoed();
  assert.equal(seen.hits, before + 1);
  return seen.last;
};

test('the form posts the type, the executor and the non-empty settings as JSON', async (t) => {
  await t.test('agent mode with a switch and an empty secret', async () => {
    await open();
    await page().click('[data-card="nginx"]');
    await page().fill('#nginx_cert_path', '/etc/nginx/shop.pem');
    await page().check('[data-exec="agent"] [value="a1"]');
    const sent = await submit();
    assert.deepEqual(Object.keys(sent).sort(), ['agent_id', 'config', 'csrf_token', 'type']);
    assert.equal(sent.type, 'nginx');
    assert.equal(sent.agent_id, 'a1');
    assert.deepEqual(JSON.parse(sent.config), { cert_path: '/etc/nginx/shop.pem', reload: 'no' });
  });
  await t.test('server mode sends the executor "server"', async () => {
    await open();
    await page().check('[data-mode][value="server"]');
    await page().click('[data-card="webhook"]');
    const sent = await submit();
    assert.equal(sent.agent_id, 'server');
    assert.deepEqual(JSON.parse(sent.config), { verify: 'yes' });
  });
  await t.test('every control empty and no switch gives {}', async () => {
    await open();
    await page().click('[data-card="iis"]');
    const sent = await submit();
    assert.equal(sent.config, '{}');
  });
  await t.test('editing hides the grid and leaves an empty secret out', async () => {
    await open('?edit=1&ptype=nginx&pagent=a1&cfg.cert_path=/etc/old.pem&cfg.reload=no');
    const s = await state();
    assert.deepEqual([s.grid, s.type, s.form, s.checkedAgents], [false, 'nginx', true, ['a1']]);
    assert.equal(await page().locator('#nginx_password').getAttribute('placeholder'), 'stored \u2013 leave empty to keep it');
    assert.equal(await page().locator('[data-form-el]').getAttribute('action'), '/certificates/c1/tasks/t9');
    const sent = await submit();
    assert.deepEqual(JSON.parse(sent.config), { cert_path: '/etc/old.pem', reload: 'no' });
  });
  await t.test('a submit without a type sends nothing', async () => {
    await open();
    // htmx announces a request while it handles the submit event, so both
    // counts are final once requestSubmit returns.
    const seen = await page().evaluate(() => {
      let requests = 0;
      document.addEventListener('htmx:beforeRequest', () => { requests++; });
      const form = document.querySelector('[data-form-el]');
      const ev = new SubmitEvent('submit', { bubbles: true, cancelable: true });
      const cancelled = !form.dispatchEvent(ev);
      form.requestSubmit();
      return { requests, cancelled };
    });
    assert.deepEqual(seen, { requests: 0, cancelled: true });
    assert.equal(page().url(), url('/test/certform/picker'));
  });
  await t.test('a second copy of the script wires nothing twice', async () => {
    await open();
    await page().check('[data-mode][value="server"]');
    await page().click('[data-card="webhook"]');
    await page().evaluate(() => {
      const copy = document.createElement('script');
      copy.textContent = document.querySelector('[data-picker] > script:last-child').textContent;
      document.body.appendChild(copy);
    });
    // A second wiring would apply the default mode again.
    const s = await state();
    assert.deepEqual([s.mode, s.exec, s.type, s.form], ['server', ['server'], 'webhook', true]);
    const sent = await submit();
    assert.deepEqual([sent.type, sent.agent_id, sent.config], ['webhook', 'server', '{"verify":"yes"}']);
  });
});
