// The agent detail page in Chromium against the built quorvane-server on
// loopback, with agents that enrol, heartbeat and report their scans through
// the real agent API: the bulk set-up script and its submission, a stale
// submission after a newer report, ignoring and showing again, a scan
// request taken by the heartbeat, the deploy picker from the new-deployment
// form and from a row, the rows' certificate lists filled from the page's
// shared list, a long list shown a page at a time in both languages, the
// display name and removal cards, a viewer's page, and
// screenshots in all roles, both languages, both themes and at 700 px.
// Every outbound request of the server goes to a proxy on a closed port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { htmxSettled, launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { enrollAgent } from './lib/agents.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';

const ENROLL = 'e2e-enrol-token-detail-0123456789';
let srv = null;
let b = null;
let serverVersion = '';
const agents = {};

const url = (p) => `${srv.baseURL}${p}`;
const sql = (statement) => execFileSync('sqlite3', [srv.dbPath, statement], { encoding: 'utf8' });
const CAPS = ['restart', 'update', 'scan', 'remove', 'nginx'];
const beat = (name, extra = {}) => {
  const got = agents[name].heartbeat({ hostname: name, version: serverVersion, platform: 'linux-amd64',
    os: 'Debian GNU/Linux 12 (bookworm)', capabilities: CAPS, ...extra });
  assert.equal(got.status, 200, got.body);
  return got.json;
};

const nginx = (cert, key) => ({ type: 'nginx', config: { cert_path: cert, key_path: key } });
const soon = new Date(Date.now() + 20 * 86400e3).toISOString();
const later = new Date(Date.now() + 80 * 86400e3).toISOString();
// What a scan finds: one application for every action the page offers.
const APPS = [
  { kind: 'nginx', name: 'shop', hosts: ['shop.example.com'], listen: ['443'], tls: true,
    cert_file: '/etc/ssl/shop.pem', key_file: '/etc/ssl/shop.key', suggest: nginx('/etc/ssl/shop.pem', '/etc/ssl/shop.key'),
    cert: { subject: 'CN=shop.example.com', dns_names: ['shop.example.com'], issuer: 'CN=R11', not_after: soon,
      thumbprint: 'AA11AA11AA11AA11AA11AA11AA11AA11AA11AA11' } },
  { kind: 'apache', name: 'blog', hosts: ['blog.example.com'], listen: ['443'], tls: true },
  { kind: 'nginx', name: 'fresh', hosts: ['fresh.example.com'], tls: true, cert_file: '/etc/ssl/fresh.pem',
    suggest: nginx('/etc/ssl/fresh.pem', '/etc/ssl/fresh.key') },
  { kind: 'nginx', name: 'alpha', hosts: ['alpha.example.com'], tls: true, cert_file: '/etc/ssl/pair.pem',
    suggest: nginx('/etc/ssl/pair.pem', '/etc/ssl/pair.key') },
  { kind: 'nginx', name: 'beta', hosts: ['beta.example.com'], tls: true, cert_file: '/etc/ssl/pair.pem',
    suggest: nginx('/etc/ssl/pair.pem', '/etc/ssl/pair.key') },
  { kind: 'nginx', name: 'legacy', hosts: ['legacy.example.com'], tls: true, cert_file: '/etc/ssl/legacy.pem',
    renewed_by: 'acme.sh', renewal_detail: 'cron job of root', suggest: nginx('/etc/ssl/legacy.pem', '/etc/ssl/legacy.key'),
    cert: { subject: 'CN=legacy.example.com', issuer: 'CN=E5', not_after: later,
      thumbprint: 'BB22BB22BB22BB22BB22BB22BB22BB22BB22BB22' } },
  { kind: 'apache', name: 'le', hosts: ['le.example.com'], tls: true, cert_file: '/etc/letsencrypt/live/le/fullchain.pem',
    managed: 'certbot', managed_by: 'certbot renews /etc/letsencrypt/live/le' },
  { kind: 'nginx', name: 'intra', hosts: ['intra.local'], tls: true, cert_file: '/etc/ssl/intra.pem',
    cert: { subject: 'CN=intra.local', dns_names: ['intra.local'], issuer: 'CN=intra.local', not_after: later,
      thumbprint: 'CC33CC33CC33CC33CC33CC33CC33CC33CC33CC33', self_signed: true } },
  { kind: 'nginx', name: '<b>odd</b>', hosts: ['odd.example.com'], tls: true, cert_file: '/srv/odd.pem',
    untrusted: true, untrusted_reason: 'every user can change /srv', suggest: nginx('/srv/odd.pem', '/srv/odd.key') },
];
// Each report is two minutes after the one before, so the scan line,
// shown to the minute, changes with every report.
const firstScan = Date.now();
let scans = 0;
const report = (name, apps = APPS) => {
  scans++;
  const at = new Date(firstScan + scans * 120e3).toISOString();
  const got = agents[name].inventory({ scanned_at: at, apps, errors: ['could not read /etc/haproxy'] });
  assert.equal(got.status, 200, got.body);
};
const cert = (id, name, extra = '') => sql(
  'INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, ' +
  `source, created_at, updated_at, not_after${extra ? ', is_ca' : ''}) VALUES ('${id}', '${name}', '', 'active', ` +
  "'ec256', 'http-01', 'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
  `'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z'${extra ? `, ${extra}` : ''})`);

before(async () => {
  srv = await startServer({
    deadProxy: true,
    agentConfig: [`  enroll_token: "${ENROLL}"`],
  });
  serverVersion = JSON.parse(execFileSync('curl', ['-s', url('/api/info')], { encoding: 'utf8' })).version;
  cert('shopcert00000000000000000000001', 'shop.example.com');
  cert('blogcert00000000000000000000001', 'blog.example.com');
  cert('cacert0000000000000000000000001', 'Root CA', '1');
  for (const name of ['ops1', 'bulk1', 'rm1', 'del1', 'shot1']) {
    agents[name] = enrollAgent(srv, ENROLL, name);
    beat(name);
    report(name);
  }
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
  b = await launchBrowser({ baseURL: srv.baseURL, viewport });
  const s = srv.session(`${role}-user`, role);
  await b.signIn('quorvane_session', s.token);
  await b.page.addInitScript(probeLiveEvents);
  return b.page;
}
const detail = async (page, name, query = '') => {
  await page.goto(url(`/agents/${agents[name].id}${query}`));
  await page.waitForFunction(() => window.__streams === 1);
};
// Runs action and waits for the live reload that the "agents" event of its
// command brings, so the next step works on the page that stays.
async function withReload(page, name, action) {
  const before = await page.evaluate(() => window.__htmxRequests.length);
  await action();
  await page.waitForFunction(([n, p]) => window.__htmxRequests.slice(n).some((r) => r.startsWith(p)),
    [before, `GET /agents/${agents[name].id}`]);
  await htmxSettled(page);
}
const rowOf = (page, name) => page.locator('li[data-app]', { has: page.locator(`span:text-is("${name}")`) });
const box = (page, name) => rowOf(page, name).locator('input[name="app"]');
// The certificate picker inside scope: its text box, the names its list
// shows and the ID it posts.
const pickerIn = (scope) => {
  const root = scope.locator('[data-cert-picker]');
  return {
    root,
    box: root.locator('input[role="combobox"]'),
    labels: () => root.locator('[data-cert-option]').allTextContents(),
    value: () => root.locator('input[data-cert-value]').inputValue(),
  };
};
// Waits until the picker's list shows exactly want (its answer has come).
async function listShows(p, want) {
  const list = await p.root.locator('[data-cert-options]').elementHandle();
  try {
    await p.root.page().waitForFunction(([el, names]) => !el.classList.contains('hidden') &&
      JSON.stringify([...el.querySelectorAll('[data-cert-option]')].map((o) => o.textContent)) === JSON.stringify(names),
    [list, want]);
  } catch (err) {
    assert.deepEqual(await p.labels(), want, `${err.message}; the box holds "${await p.box.inputValue()}"`);
    throw err;
  }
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
      agents.long1 = enrollAgent(srv, ENROLL, 'long1');
      beat('long1');
      report('long1', LONG);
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

// In both languages, each picker finds a certificate by part of its name,
// and what it posts is saved: a row's deployment, a new deployment of the
// agent, and the bulk set-up's new certificate from the template picked.
const MORE = { en: 'More certificates match: type more of the name.',
  de: 'Weitere Zertifikate passen: Tippen Sie mehr vom Namen.' };
for (const lang of ['en', 'de']) {
  test(`the pickers find a certificate by part of its name and their deployments are saved (${lang})`, async () => {
    const name = `pick${lang}`;
    agents[name] = enrollAgent(srv, ENROLL, name);
    beat(name);
    const site = `new-${lang}`;
    report(name, [...APPS, { kind: 'nginx', name: site, hosts: [`${site}.example.com`], tls: true,
      cert_file: `/etc/ssl/${site}.pem`, suggest: nginx(`/etc/ssl/${site}.pem`, `/etc/ssl/${site}.key`) }]);
    const id = agents[name].id;
    const tasksOf = (cert) => queryDatabase(srv.dbPath,
      `SELECT count(*) FROM deployment_tasks WHERE agent_id = '${id}' AND certificate_id = '${cert}'`)[0];
    // Saves the deployment the picker page opened with.
    const save = async (cert) => {
      await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
      await Promise.all([page.waitForURL(new RegExp(`/certificates/${cert}[?]notice=task_added`)),
        page.locator('[data-form-el] [type="submit"]').first().click()]);
      assert.equal(tasksOf(cert), '1');
    };
    const page = await signedIn();
    await page.goto(url(`/lang/${lang}`));

    await detail(page, name);
    const row = pickerIn(rowOf(page, 'shop'));
    await row.box.fill('log');
    await listShows(row, ['blog.example.com']);
    await b.screenshot(`agent-detail-row-typed-${lang}`);
    await row.root.locator('[data-cert-option]').click();
    await Promise.all([page.waitForURL(/\/certificates\/blogcert00000000000000000000001\/tasks\/new[?]/),
      rowOf(page, 'shop').locator('form[action$="/deployments/new"] button[type="submit"]').click()]);
    await save('blogcert00000000000000000000001');

    await detail(page, name);
    const deployFor = pickerIn(page.locator('form:has(#agent_deploy_cert)'));
    await deployFor.box.click();
    await deployFor.box.pressSequentially('HOP.ex');
    await listShows(deployFor, ['shop.example.com']);
    await b.screenshot(`agent-detail-new-deployment-typed-${lang}`);
    await deployFor.box.press('Enter');
    assert.equal(await deployFor.value(), 'shopcert00000000000000000000001');
    await Promise.all([page.waitForURL(/\/certificates\/shopcert00000000000000000000001\/tasks\/new[?]agent=/),
      page.locator('form:has(#agent_deploy_cert) button[type="submit"]').click()]);
    await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
    await page.click('[data-card="nginx"]');
    await page.fill('[data-fields="nginx"] [data-cfg="cert_path"]', `/etc/ssl/${lang}.pem`);
    await page.fill('[data-fields="nginx"] [data-cfg="key_path"]', `/etc/ssl/${lang}.key`);
    await save('shopcert00000000000000000000001');

    // The template's settings go to the new certificate: blog's account.
    sql("UPDATE certificates SET account_email = 'blog@example.test' WHERE id = 'blogcert00000000000000000000001'");
    await detail(page, name);
    await box(page, site).check();
    const templates = pickerIn(page.locator('[data-bulk-template]'));
    await templates.box.fill('blog.');
    await listShows(templates, ['blog.example.com']);
    await b.screenshot(`agent-detail-template-typed-${lang}`);
    await templates.box.press('ArrowDown');
    await templates.box.press('Enter');
    assert.equal(await templates.value(), 'blogcert00000000000000000000001');
    await Promise.all([page.waitForURL(/setup=done/), page.locator('button[data-bulk-submit]').click()]);
    assert.deepEqual(queryDatabase(srv.dbPath,
      `SELECT account_email FROM certificates WHERE common_name = '${site}.example.com'`), ['blog@example.test']);
    const made = queryDatabase(srv.dbPath, `SELECT id FROM certificates WHERE common_name = '${site}.example.com'`)[0];
    assert.equal(tasksOf(made), '1');

    // Past 50 matches the list says there are more; typing narrows it.
    if (queryDatabase(srv.dbPath, "SELECT count(*) FROM certificates WHERE common_name LIKE 'many-%'")[0] === '0') {
      for (let i = 0; i < 60; i++) cert(`manycert${String(i).padStart(23, '0')}`, `many-${String(i).padStart(2, '0')}.example.org`);
    }
    await detail(page, name);
    const many = pickerIn(rowOf(page, 'legacy'));
    await many.box.click();
    await many.root.locator('[data-cert-option]').nth(49).waitFor();
    assert.equal(await many.root.locator('[data-cert-option]').count(), 50);
    assert.equal(await many.root.locator('.combo-empty').textContent(), MORE[lang]);
    await b.screenshot(`agent-detail-more-${lang}`);
    await many.box.fill('MANY-0');
    await listShows(many, Array.from({ length: 10 }, (_, i) => `many-0${i}.example.org`));
    assert.equal(await many.root.locator('.combo-empty').count(), 0, 'no more to say');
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
