// The agent detail page in Chromium against the built quorvane-server on
// loopback, with agents that enrol, heartbeat and report their scans through
// the real agent API: the bulk set-up script and its submission, a stale
// submission after a newer report, ignoring and showing again, a scan
// request taken by the heartbeat, the deploy picker from the new-deployment
// form and from a row, whose lists the server answers, a long list shown a
// page at a time in both languages, the
// display name and removal cards, a viewer's page, and
// screenshots in all roles, both languages, both themes and at 700 px.
// The pickers' searches are in agent_pickers.test.mjs.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled } from './lib/browser.mjs';
import { queryDatabase } from './lib/server.mjs';
import { AgentDetailFixture, box, listShows, nginx, pickerIn, rowOf } from './lib/agent_detail.mjs';

const f = new AgentDetailFixture('e2e-enrol-token-detail-0123456789');
const agents = f.agents;
let srv = null;
let b = null;

const url = (p) => f.url(p);
const beat = (name, extra) => f.beat(name, extra);
const report = (name, apps) => f.report(name, apps);

before(async () => {
  await f.start(['ops1', 'bulk1', 'rm1', 'del1', 'shot1']);
  srv = f.srv;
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

async function signedIn(role = 'operator', viewport = undefined) {
  b = await f.signedIn(role, viewport);
  return b.page;
}
const detail = (page, name, query = '') => f.detail(page, name, query);
// Runs action and waits for the live reload that the "agents" event of its
// command brings, so the next step works on the page that stays.
async function withReload(page, name, action) {
  const before = await page.evaluate(() => window.__htmxRequests.length);
  await action();
  await page.waitForFunction(([n, p]) => window.__htmxRequests.slice(n).some((r) => r.startsWith(p)),
    [before, `GET /agents/${agents[name].id}`]);
  await htmxSettled(page);
}

test('the bulk script counts, selects all, dims the template and sets up what was ticked', async () => {
  const page = await signedIn();
  await detail(page, 'bulk1');
  const submit = page.locator('button[data-bulk-submit]');
  const all = page.locator('input[data-bulk-all]');
  const template = page.locator('[data-bulk-template]');
  const state = () => page.evaluate(() => {
    const a = document.querySelector('[data-bulk-all]');
    return [document.querySelector('[data-bulk-count]').textContent, document.querySelector('[data-bulk-submit]').disabled,
      a.checked, a.indeterminate];
  });
  const boxes = await page.locator('input[name="app"][form="bulk-setup"]').count();
  assert.ok(boxes >= 4, `${boxes} boxes`);
  assert.equal(await box(page, '<b>odd</b>').count(), 0, 'untrusted: not in bulk');
  assert.deepEqual(await state(), ['(0)', true, false, false]);

  await box(page, 'shop').check();
  assert.deepEqual(await state(), ['(1)', false, false, true]);
  assert.match(await template.getAttribute('class'), /opacity-50/, 'only deploy boxes: template dimmed');
  await box(page, 'fresh').check();
  assert.doesNotMatch(await template.getAttribute('class'), /opacity-50/);
  await all.check();
  assert.deepEqual(await state(), [`(${boxes})`, false, true, false]);
  assert.equal(await page.locator('input[name="app"][form="bulk-setup"]:checked').count(), boxes, 'untouched rows too');
  await all.uncheck();
  assert.deepEqual(await state(), ['(0)', true, false, false]);
  assert.equal(await submit.isDisabled(), true);
  assert.match(await page.locator('label:has(input[data-bulk-all])').textContent(), new RegExp(`\\(${boxes}\\)`));

  await box(page, 'shop').check();
  await box(page, 'fresh').check();
  const templates = pickerIn(page.locator('[data-bulk-template]'));
  assert.equal(await templates.box.inputValue(), 'Root CA', 'the first template');
  assert.deepEqual(await templates.labels(), [], 'no list until opened');
  await templates.box.focus();
  await listShows(templates, ['Root CA', 'blog.example.com', 'shop.example.com']);
  await templates.box.fill('shop');
  await listShows(templates, ['shop.example.com']);
  await templates.box.press('Enter');
  assert.equal(await templates.value(), 'shopcert00000000000000000000001');
  await Promise.all([page.waitForURL(/setup=done/), submit.click()]);
  assert.equal(await page.locator('div[data-flash]').textContent(), 'Set up. New deployments: 2, new domains: 1.');
  const id = agents.bulk1.id;
  assert.equal(queryDatabase(srv.dbPath, `SELECT count(*) FROM deployment_tasks WHERE agent_id = '${id}'`)[0], '2');
  assert.equal(queryDatabase(srv.dbPath, "SELECT count(*) FROM certificates WHERE common_name = 'fresh.example.com'")[0], '1');
});

test('a newer report while a box has the focus leaves the page, and its submission is stale', async () => {
  const page = await signedIn();
  await detail(page, 'ops1');
  await box(page, 'alpha').check();
  await box(page, 'alpha').focus();
  const events = await page.evaluate(() => window.__events);
  await page.evaluate(() => { window.__stayed = true; });
  report('ops1');
  await page.waitForFunction((n) => window.__events > n, events);
  await page.waitForTimeout(1200);
  assert.equal(await box(page, 'alpha').isChecked(), true, 'no reload while the box has the focus');
  const tasks = () => queryDatabase(srv.dbPath, `SELECT count(*) FROM deployment_tasks WHERE agent_id = '${agents.ops1.id}'`)[0];
  const before = tasks();
  await Promise.all([page.waitForURL(/setup=stale/), page.locator('button[data-bulk-submit]').click()]);
  await page.getByText('A newer scan has arrived in the meantime. Please select the sites again.').waitFor();
  assert.equal(tasks(), before);
  assert.equal(queryDatabase(srv.dbPath, "SELECT count(*) FROM certificates WHERE common_name = 'alpha.example.com'")[0], '0');
});

test('ignore folds an application away and show again brings it back', async () => {
  const page = await signedIn();
  await detail(page, 'ops1');
  await withReload(page, 'ops1', () => Promise.all([page.waitForURL(url(`/agents/${agents.ops1.id}`)),
    rowOf(page, 'blog').locator('button:text-is("Ignore")').click()]));
  const fold = page.locator('details[data-fold="ignored"]');
  assert.equal(await fold.locator('summary').textContent(), 'Ignored (1)');
  assert.equal(await page.locator('div[data-apps-card] > ul > li', { hasText: 'blog' }).count(), 0);
  await fold.locator('summary').click();
  await withReload(page, 'ops1', () => Promise.all([page.waitForURL(url(`/agents/${agents.ops1.id}`)),
    fold.locator('button:text-is("Show again")').click()]));
  await page.locator('div[data-apps-card] > ul > li', { hasText: 'blog' }).waitFor();
  assert.equal(await page.locator('details[data-fold="ignored"]').count(), 0);
});

test('in the light theme the small lines of a faded fold keep 4.5:1 on the card', async () => {
  const page = await signedIn();
  await detail(page, 'ops1');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  const fold = page.locator('details[data-fold="internal"]');
  await fold.locator('summary').click();
  const source = fold.locator('div', { hasText: /^from \/etc\/nginx\/sites-enabled\/intra\.conf$/ });
  await source.waitFor();
  // The text's colour faded by every ancestor's opacity over the first opaque background.
  const ratios = await fold.locator('ul li .text-xs').evaluateAll((els) => els.filter((el) => el.textContent.trim()).map((el) => {
    const rgb = (css) => css.match(/[\d.]+/g).map(Number);
    const lum = (c) => {
      const ch = c.slice(0, 3).map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
    };
    let alpha = 1;
    let bg = null;
    for (let e = el; e && !bg; e = e.parentElement) {
      const st = getComputedStyle(e);
      alpha *= Number(st.opacity);
      const back = rgb(st.backgroundColor);
      if ((back[3] ?? 1) === 1 && st.backgroundColor !== 'rgba(0, 0, 0, 0)') bg = back;
    }
    bg ??= [255, 255, 255];
    const fg = rgb(getComputedStyle(el).color).slice(0, 3).map((v, i) => v * alpha + bg[i] * (1 - alpha));
    const [hi, lo] = [lum(fg), lum(bg)].sort((p, q) => q - p);
    return [el.textContent.trim().slice(0, 40), (hi + 0.05) / (lo + 0.05)];
  }));
  assert.ok(ratios.some(([text]) => text.startsWith('from /etc/nginx')), JSON.stringify(ratios));
  const low = ratios.filter(([, r]) => r < 4.5);
  assert.deepEqual(low, [], 'small lines below 4.5:1');
  await b.screenshot('agent-detail-internal-fold-light');
});

test('scan now waits for the heartbeat and the report, then the page reloads by itself', async () => {
  const page = await signedIn();
  await detail(page, 'ops1');
  const line = await page.locator('p[data-scanned]').textContent();
  await Promise.all([page.waitForURL(/scan=requested/), page.locator('button:text-is("Scan now")').click()]);
  await page.getByText('Scan requested.', { exact: false }).waitFor();
  const pending = page.locator('button[disabled]:has-text("Scanning …") svg.animate-spin');
  await pending.waitFor();
  await page.evaluate(() => { window.__stayed = true; });
  assert.equal(beat('ops1').scan, true, 'the heartbeat hands out the scan');
  report('ops1');
  await pending.waitFor({ state: 'detached' });
  await page.locator('button:text-is("Scan now")').waitFor();
  assert.equal(await page.getByText('Scan requested.', { exact: false }).count(), 0);
  assert.notEqual(await page.locator('p[data-scanned]').textContent(), line);
  assert.equal(await page.evaluate(() => window.__stayed), true, 'reloaded in place');
});

test('the deploy picker opens from the new-deployment form and from a row, whose lists the server answers', async () => {
  const page = await signedIn();
  await detail(page, 'ops1');
  const deployFor = pickerIn(page.locator('form:has(#agent_deploy_cert)'));
  assert.deepEqual([await deployFor.box.inputValue(), await deployFor.value()], ['Root CA', 'cacert0000000000000000000000001'],
    'the first certificate to start with');
  await deployFor.box.click();
  // fresh.example.com is the one the bulk set-up made.
  await listShows(deployFor, ['Root CA', 'blog.example.com', 'fresh.example.com', 'shop.example.com']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await deployFor.box.inputValue(), 'blog.example.com', 'the one after the chosen one, by keyboard');
  await Promise.all([page.waitForURL(/\/certificates\/blogcert00000000000000000000001\/tasks\/new\?agent=/),
    page.locator('form:has(#agent_deploy_cert) button[type="submit"]').click()]);
  assert.equal(new URL(page.url()).searchParams.get('agent'), agents.ops1.id);

  await detail(page, 'ops1');
  const shop = pickerIn(rowOf(page, 'shop'));
  assert.equal(await shop.box.inputValue(), 'shop.example.com', 'the matching certificate to start with');
  assert.deepEqual(await shop.labels(), [], 'no list until opened');
  await shop.box.focus();
  const all = ['blog.example.com', 'fresh.example.com', 'shop.example.com'];
  await listShows(shop, all);
  assert.equal(await shop.root.locator('[data-cert-option][aria-selected="true"]').textContent(), 'shop.example.com');
  await page.keyboard.press('Escape');
  assert.equal(await shop.box.inputValue(), 'shop.example.com');
  const legacy = pickerIn(rowOf(page, 'legacy'));
  assert.equal(await legacy.box.inputValue(), '');
  assert.equal(await legacy.box.getAttribute('placeholder'), '\u2013 Choose domain \u2013');
  await legacy.box.click();
  await listShows(legacy, all);
  await legacy.box.press('Tab');
  assert.equal(await legacy.value(), '', 'leaving it picks nothing');

  // Typing and leaving without a pick keeps what was chosen.
  await shop.box.fill('blo');
  await listShows(shop, ['blog.example.com']);
  await shop.box.press('Tab');
  assert.deepEqual([await shop.box.inputValue(), await shop.value()], ['shop.example.com', 'shopcert00000000000000000000001']);
  await shop.box.fill('BLO');
  await listShows(shop, ['blog.example.com']);
  await shop.root.locator('[data-cert-option]').click();
  assert.equal(await shop.value(), 'blogcert00000000000000000000001');
  await Promise.all([page.waitForURL(/\/certificates\/blogcert00000000000000000000001\/tasks\/new/),
    rowOf(page, 'shop').locator('button:text-is("Add deployment")').click()]);
  const q = new URL(page.url()).searchParams;
  assert.equal(q.get('agent'), agents.ops1.id);
  assert.equal(q.get('app'), '0');
  assert.match(q.get('scan'), /^\d+$/);
});

// A scan of more applications than a page holds, each one a certificate
// could be picked for.
const LONG = Array.from({ length: 120 }, (_, i) => {
  const name = `site${String(i).padStart(3, '0')}`;
  return { kind: 'nginx', name, hosts: [`${name}.example.net`], tls: true, cert_file: `/etc/ssl/${name}.pem`,
    suggest: nginx(`/etc/ssl/${name}.pem`, `/etc/ssl/${name}.key`) };
});
const PAGES = {
  en: { first: '1\u201350 of 120', second: '51\u2013100 of 120', last: '101\u2013120 of 120',
    next: 'Next page \u2192', prev: '\u2190 Previous page', pick: 'Choose certificate' },
  de: { first: '1\u201350 von 120', second: '51\u2013100 von 120', last: '101\u2013120 von 120',
    next: 'N\u00e4chste Seite \u2192', prev: '\u2190 Vorherige Seite', pick: 'Zertifikat w\u00e4hlen' },
};
for (const [lang, t] of Object.entries(PAGES)) {
  test(`a long list shows its first page and the way to the rest, whose pickers still find a certificate (${lang})`, async () => {
    if (!agents.long1) {
      f.enroll('long1', LONG);
    }
    const page = await signedIn();
    await page.goto(url(`/lang/${lang}`));
    await detail(page, 'long1');
    const rows = page.locator('div[data-apps-card] > ul > li[data-app]');
    const pager = page.locator('div[data-apps-pager="main"]');
    const names = async () => (await rows.locator('span.break-all').allTextContents());
    assert.equal(await rows.count(), 50);
    assert.equal((await names())[0], 'site000');
    assert.equal(await pager.locator('[data-apps-range]').textContent(), t.first);
    assert.equal(await pager.locator('a[data-apps-prev]').count(), 0, 'no page before the first');
    assert.equal(await pager.locator('a[data-apps-next]').textContent(), t.next);
    await b.screenshot(`agent-detail-long-first-${lang}`);

    const turn = async (link, n) => {
      await Promise.all([page.waitForURL(new RegExp(`[?]page=${n}$`)), pager.locator(link).click()]);
      await page.waitForFunction(() => window.__streams === 1);
    };
    await turn('a[data-apps-next]', 2);
    assert.equal(await pager.locator('[data-apps-range]').textContent(), t.second);
    assert.deepEqual([(await names())[0], await rows.count()], ['site050', 50]);
    await turn('a[data-apps-next]', 3);
    assert.equal(await pager.locator('[data-apps-range]').textContent(), t.last);
    assert.deepEqual([(await names())[0], await rows.count()], ['site100', 20]);
    assert.equal(await pager.locator('a[data-apps-next]').count(), 0, 'no page after the last');
    assert.equal(await pager.locator('a[data-apps-prev]').textContent(), t.prev);
    assert.equal(await page.locator('input[name="app"][form="bulk-setup"]').count(), 20, 'the boxes of the rows shown');
    await b.screenshot(`agent-detail-long-last-${lang}`);

    // A row of the last page asks for its list and picks.
    const row = rowOf(page, 'site119');
    const pick = pickerIn(row);
    await pick.box.focus();
    await pick.root.locator('[data-cert-option]').first().waitFor();
    const offered = await pick.labels();
    assert.ok(offered.includes('blog.example.com') && offered.includes('shop.example.com'), offered.join(', '));
    assert.ok(!offered.includes('Root CA'), 'no CA certificate to deploy');
    await pick.box.fill('log.ex');
    await listShows(pick, ['blog.example.com']);
    await pick.box.press('Enter');
    assert.equal(await pick.value(), 'blogcert00000000000000000000001');
    await Promise.all([page.waitForURL(/\/certificates\/blogcert00000000000000000000001\/tasks\/new/),
      row.locator(`button[type="submit"]:text-is("${t.pick}")`).click()]);
    const q = new URL(page.url()).searchParams;
    assert.equal(q.get('agent'), agents.long1.id);
    assert.equal(q.get('app'), '119');

    await page.goBack();
    await turn('a[data-apps-prev]', 2);
    assert.equal((await names())[0], 'site050');
  });
}

test('as administrator: buttons, display name, uninstall, withdraw, failure, success and delete record', async () => {
  const page = await signedIn('admin');
  beat('rm1', { version: 'v0.9.0' });
  await detail(page, 'rm1');
  assert.equal(await page.locator('form[action$="/restart"] button:text-is("Restart")').count(), 1);
  assert.equal(await page.locator('form[action$="/update"] button:text-is("Update")').count(), 1);
  assert.match(await page.locator('dl div:has(dt:text-is("Version")) dd').textContent(), /^v0\.9\.0 \(server: /);
  const name = page.locator('#name');
  await name.fill('Front desk');
  await withReload(page, 'rm1', () => page.locator('button:text-is("Save")').click());
  await page.locator('h1:text-is("Front desk")').waitFor();
  await page.locator('#name').fill('');
  await withReload(page, 'rm1', () => page.locator('button:text-is("Save")').click());
  await page.locator('h1:text-is("RM1")').waitFor();

  const card = page.locator('div[data-remove-card]');
  page.once('dialog', (d) => { assert.match(d.message(), /^Uninstall RM1 completely/); d.accept(); });
  await withReload(page, 'rm1', () => Promise.all([page.waitForURL(/remove=requested/),
    card.locator('button:has-text("Uninstall from host")').click()]));
  await card.locator('svg.animate-spin').waitFor();
  await withReload(page, 'rm1', () => card.locator('button:text-is("Withdraw request")').click());
  await card.getByText('Uninstalls the agent on its host', { exact: false }).waitFor();

  page.once('dialog', (d) => d.accept());
  await withReload(page, 'rm1', () => Promise.all([page.waitForURL(/remove=requested/),
    card.locator('button:has-text("Uninstall from host")').click()]));
  assert.equal(beat('rm1').remove, true, 'the heartbeat hands out the removal');
  assert.equal(agents.rm1.removed({ ok: false, errors: ['systemctl disable failed'] }).status, 200);
  await card.getByText('The last uninstall failed on the host: systemctl disable failed').waitFor();

  page.once('dialog', (d) => d.accept());
  await withReload(page, 'rm1', () => card.locator('button:has-text("Uninstall from host")').click());
  await card.locator('svg.animate-spin').waitFor();
  assert.equal(await card.locator('.bg-crit-bg').count(), 0, 'a new request clears the failure');
  beat('rm1');
  // Off the agent's page before its record goes: a live reload of that page
  // would find no agent to show.
  await page.goto(url('/agents'));
  assert.equal(agents.rm1.removed({ ok: true }).status, 200);
  await page.goto(url('/agents'));
  assert.equal(await page.locator(`a[href="/agents/${agents.rm1.id}"]`).count(), 0);

  await detail(page, 'del1');
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL(url('/agents')), page.locator('button:text-is("Delete here only (host is gone)")').click()]);
  assert.equal(queryDatabase(srv.dbPath, `SELECT count(*) FROM agents WHERE id = '${agents.del1.id}'`)[0], '0');
});

test('a viewer sees no form and no button', async () => {
  const page = await signedIn('viewer');
  await detail(page, 'shot1');
  assert.equal(await page.locator('main form, main button').count(), 0);
  assert.ok(await page.locator('li[data-app]').count() >= 5);
});

test('screenshots: three roles, both languages, both themes and 700 px', async () => {
  const shots = [
    { name: 'admin-en-light', role: 'admin', lang: 'en', theme: 'light', width: 1280 },
    { name: 'admin-de-dark', role: 'admin', lang: 'de', theme: 'dark', width: 1280 },
    { name: 'operator-en-dark', role: 'operator', lang: 'en', theme: 'dark', width: 1280 },
    { name: 'operator-de-light', role: 'operator', lang: 'de', theme: 'light', width: 1280 },
    { name: 'viewer-en-light', role: 'viewer', lang: 'en', theme: 'light', width: 1280 },
    { name: 'viewer-de-dark', role: 'viewer', lang: 'de', theme: 'dark', width: 1280 },
    { name: 'operator-en-light-700', role: 'operator', lang: 'en', theme: 'light', width: 700 },
    { name: 'admin-de-dark-700', role: 'admin', lang: 'de', theme: 'dark', width: 700 },
  ];
  for (const s of shots) {
    const page = await signedIn(s.role, { width: s.width, height: 900 });
    await page.addInitScript((theme) => localStorage.setItem('dorvik-theme', theme), s.theme);
    await page.goto(url(`/lang/${s.lang}`));
    await detail(page, 'shot1');
    assert.equal(await page.getAttribute('html', 'data-theme'), s.theme);
    await page.locator('details[data-fold="internal"] summary').click();
    const wide = await page.evaluate(() => {
      const main = document.querySelector('main').getBoundingClientRect();
      return [...document.querySelectorAll('main *')]
        .filter((el) => !el.closest('.overflow-x-auto') || el.classList.contains('overflow-x-auto'))
        .filter((el) => el.getBoundingClientRect().right > main.right + 1)
        .map((el) => `${el.tagName}.${el.className}`);
    });
    assert.deepEqual(wide, [], s.name);
    await b.screenshot(`agent-detail-${s.name}`);
    b.check();
    await b.close();
    b = null;
  }
});
