// The first-certificate wizard in Chromium, on the page test host: one step
// at a time, each step's required fields checked by the browser, the
// review built from the form, and the one background submission.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);
const page = () => env.page;
const echoed = async () => (await fetch(url('/test/echo-count'))).json();

const open = async (query = '') => {
  await page().goto(url(`/test/certform/wizard${query}`));
  await page().waitForFunction(() => document.querySelector('[data-wizard]')?.hasAttribute('data-wizard-wired'));
  // Counts the background submissions without stopping them.
  await page().evaluate(() => {
    const send = window.quorvaneSubmit;
    window.__submits = 0;
    window.quorvaneSubmit = (form) => { window.__submits++; return send(form); };
  });
};
const state = () => page().evaluate(() => {
  const root = document.querySelector('[data-wizard]');
  const shown = (el) => el.checkVisibility();
  return {
    step: [...root.querySelectorAll('[data-step]')].filter(shown).map((s) => s.getAttribute('data-step')),
    current: [...root.querySelectorAll('[data-step-badge]')]
      .filter((b) => b.classList.contains('bg-accent/10') && b.classList.contains('text-accent'))
      .map((b) => b.getAttribute('data-step-badge')),
    buttons: ['back', 'next', 'submit'].filter((b) => shown(root.querySelector(`[data-wizard-${b}]`))),
    error: shown(root.querySelector('[data-form-error]')),
  };
});
// The review as rows of [label, value].
const review = () => page().evaluate(() => {
  const items = [...document.querySelectorAll('[data-wizard-summary] > *')];
  const rows = [];
  for (let i = 0; i < items.length; i += 2) rows.push([items[i].textContent, items[i + 1]?.textContent]);
  return rows;
});
const next = () => page().click('[data-wizard-next]');
const back = () => page().click('[data-wizard-back]');
const showError = () => page().evaluate(() => document.querySelector('[data-form-error]').classList.remove('hidden'));

test('the steps: buttons, badges, the error box and the checks on next', async () => {
  await open();
  assert.deepEqual(await state(), { step: ['1'], current: ['1'], buttons: ['next'], error: false });
  assert.equal(await page().locator('input[name="ca"][value="staging"]').isChecked(), true, 'staging preselected');
  await next();
  assert.deepEqual((await state()).step, ['1'], 'the e-mail is required');
  assert.notEqual(await page().locator('#account_email').evaluate((i) => i.validationMessage), '');
  await page().fill('#account_email', 'ops@example.org');
  await showError();
  await next();
  assert.deepEqual(await state(), { step: ['2'], current: ['2'], buttons: ['back', 'next'], error: false });
  await page().fill('#common_name', 'shop.example.org');
  await next();
  await next();
  assert.deepEqual(await state(), { step: ['4'], current: ['4'], buttons: ['back', 'submit'], error: false });
  await showError();
  await back();
  assert.deepEqual(await state(), { step: ['3'], current: ['3'], buttons: ['back', 'next'], error: false });
  await back();
  await back();
  assert.deepEqual(await state(), { step: ['1'], current: ['1'], buttons: ['next'], error: false });
  await env.b.screenshot('wizard-step-1');
});

test('the review reflects the form each time the last step shows', async (t) => {
  const toReview = async () => {
    for (let i = 0; i < 3 && (await state()).step[0] !== '4'; i++) await next();
    assert.deepEqual((await state()).step, ['4']);
  };
  await open();
  await page().fill('#account_email', 'ops@example.org');
  await next();
  await page().fill('#common_name', 'shop.example.org');
  await toReview();
  await t.test('defaults, and an empty value as a dash', async () => {
    assert.deepEqual(await review(), [
      ['Domain', 'shop.example.org'],
      ['SANs', '\u2014'],
      ['CA', "Let's Encrypt \u2013 Staging (test)"],
      ['Challenge', 'HTTP-01 \u2013 integrated web server'],
      ['Wildcard certificate (*.domain and domain)', 'no'],
      ['Key type', 'ECDSA P-256 (default, fast)'],
    ]);
  });
  await t.test('rebuilt after going back, with the web root only for the web-root methods', async () => {
    await back();
    await page().selectOption('#challenge', 'http-01-webroot');
    await page().fill('#http_webroot', '/var/www/html');
    await back();
    await page().fill('#sans', 'www.shop.example.org');
    await toReview();
    const rows = await review();
    assert.deepEqual(rows[1], ['SANs', 'www.shop.example.org']);
    assert.deepEqual(rows.slice(3), [
      ['Challenge', 'HTTP-01 \u2013 web root on the server'],
      ['Wildcard certificate (*.domain and domain)', 'no'],
      ['Key type', 'ECDSA P-256 (default, fast)'],
      ['Web root', '/var/www/html'],
    ]);
  });
  await t.test('a ticked wildcard reads yes, a ticked but disabled one no', async () => {
    await back();
    await back();
    await page().check('input[data-wildcard]');
    await toReview();
    assert.deepEqual((await review())[4], ['Wildcard certificate (*.domain and domain)', 'yes']);
    await page().locator('input[data-wildcard]').evaluate((b) => { b.disabled = true; });
    await back();
    await next();
    assert.deepEqual((await review())[4], ['Wildcard certificate (*.domain and domain)', 'no']);
    await page().locator('input[data-wildcard]').evaluate((b) => { b.disabled = false; });
  });
  await t.test('DNS-01 with a new credential names it, or its provider', async () => {
    // The wildcard from before forced DNS-01.
    await back();
    await page().locator('#dns_provider').fill('hetzner');
    await page().locator('#dns_provider').press('Escape');
    await page().selectOption('#dns_credential_id', 'new');
    const newText = await page().locator('#dns_credential_id option[value="new"]').textContent();
    await next();
    let rows = await review();
    assert.deepEqual(rows.slice(3, 4), [['Challenge', 'DNS-01 \u2013 via the DNS provider']]);
    assert.deepEqual(rows.slice(6), [['DNS provider', 'hetzner'], ['DNS credential', `${newText}: hetzner`]]);
    await back();
    await page().fill('#new_cred_name', '  Hetzner for the shop ');
    await next();
    rows = await review();
    assert.deepEqual(rows.slice(7), [['DNS credential', `${newText}: Hetzner for the shop`]]);
  });
  await t.test('no CA chosen shows a dash', async () => {
    await page().evaluate(() => { for (const r of document.querySelectorAll('input[name="ca"]')) r.checked = false; });
    await back();
    await next();
    assert.deepEqual((await review())[2], ['CA', '\u2014']);
  });
});

test('Enter in an early step with a later step incomplete shows that step and sends nothing', async () => {
  await open();
  await page().fill('#account_email', 'ops@example.org');
  const before = (await echoed()).hits;
  await page().locator('#account_email').press('Enter');
  assert.deepEqual((await state()).step, ['2']);
  assert.equal(await page().evaluate(() => document.activeElement.id), 'common_name', 'the browser points at the field');
  assert.notEqual(await page().locator('#common_name').evaluate((i) => i.validationMessage), '');
  assert.equal(await page().evaluate(() => window.__submits), 0);
  assert.equal((await echoed()).hits, before);
  assert.equal(page().url(), url('/test/certform/wizard'));
});

test('a complete wizard posts once; a refusal stays on the review with its text', async (t) => {
  const fill = async () => {
    await page().fill('#account_email', 'ops@example.org');
    await next();
    await page().fill('#common_name', 'shop.example.org');
    await next();
    await next();
  };
  await t.test('accepted', async () => {
    await open();
    await fill();
    const before = (await echoed()).hits;
    await page().click('[data-wizard-submit]');
    await page().waitForURL(url('/test/page/empty'));
    const seen = await echoed();
    assert.equal(seen.hits, before + 1);
    assert.deepEqual([seen.last.common_name, seen.last.ca, seen.last.account_email, seen.last.csrf_token],
      ['shop.example.org', 'staging', 'ops@example.org', 'csrf-certform']);
  });
  await t.test('refused', async () => {
    await open('?post=reject');
    await fill();
    env.b.allowConsoleError(/status of 400/);
    await page().click('[data-wizard-submit]');
    const box = page().locator('[data-form-error]');
    await box.waitFor({ state: 'visible' });
    assert.equal(await box.textContent(), 'common name: not a valid domain name');
    assert.equal(await page().locator('[data-wizard-submit]').isEnabled(), true);
    const s = await state();
    assert.deepEqual([s.step, s.buttons], [['4'], ['back', 'submit']]);
    assert.deepEqual((await review())[0], ['Domain', 'shop.example.org']);
  });
});

test('the CA cards drive the CA rule, and a project chooses its card', async (t) => {
  await open();
  const caState = () => page().evaluate(() => ({
    ca: document.querySelector('input[name="ca"]:checked')?.value ?? null,
    eab: !document.querySelector('[data-ca-for="zerossl google"]').classList.contains('hidden'),
    staging: !document.querySelector('p[data-ca-for="staging"]').classList.contains('hidden'),
  }));
  assert.deepEqual(await caState(), { ca: 'staging', eab: false, staging: true });
  await t.test('a click on a card', async () => {
    await page().locator('label:has(input[name="ca"][value="zerossl"])').click();
    assert.deepEqual(await caState(), { ca: 'zerossl', eab: true, staging: false });
  });
  await t.test('a project with a CA', async () => {
    await page().selectOption('#project_id', '0123456789abcdef0123456789abcdef');
    assert.deepEqual(await caState(), { ca: 'production', eab: false, staging: false });
    assert.equal(await page().locator('#account_email').inputValue(), 'ops@shop.example');
  });
  await t.test('a preselected project takes over once the page is there', async () => {
    await open('?project=0123456789abcdef0123456789abcdef');
    assert.deepEqual(await caState(), { ca: 'production', eab: false, staging: false });
    assert.deepEqual(await page().evaluate(() => ['account_email', 'dns_provider', 'dns_credential_id']
      .map((n) => document.querySelector('[data-wizard] form').elements[n].value)), ['ops@shop.example', 'hetzner', 'project']);
  });
  await t.test('the keyboard reaches the hidden radios', async () => {
    await page().locator('input[name="ca"][value="production"]').focus();
    await page().keyboard.press('ArrowRight');
    assert.equal((await caState()).ca, 'zerossl');
  });
});
