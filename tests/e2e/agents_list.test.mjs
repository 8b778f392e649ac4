// The agent list in Chromium against the built quorvane-server on
// loopback, with six agents that enrol, heartbeat and report through the
// real agent API: the search form, segments, chips and sort heads keep the
// filter in the address; the rename form; restart and update with their
// confirmations; the live reload after an agent's heartbeat, and none while
// the search field has the focus; deleting a record; screenshots in both
// roles, languages and themes and at 700 px. Every outbound request of the
// server goes to a proxy on a closed loopback port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { htmxSettled, launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { enrollAgent } from './lib/agents.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const ENROLL = 'e2e-enrol-token-0123456789';
let srv = null;
let b = null;
let serverVersion = '';
const agents = {};

// The six agents: what each heartbeats and reports.
const FLEET = {
  win1: { hb: { platform: 'windows-amd64', os: 'Windows Server 2022', capabilities: ['restart', 'update'] },
    apps: [{ kind: 'iis', name: 'Default Web Site' }, { kind: 'rdp', name: '' }] },
  web1: { hb: { platform: 'linux-amd64', os: 'Debian GNU/Linux 12 (bookworm)', capabilities: ['restart', 'update'],
    version: 'v0.9.0' }, apps: [{ kind: 'nginx', name: 'web' }] },
  mail1: { hb: { platform: 'linux-amd64', os: 'Ubuntu 24.04 LTS', capabilities: ['restart'] },
    apps: [{ kind: 'nginx', name: 'mail' }, { kind: 'apache', name: 'webmail' }] },
  db1: { hb: { platform: 'linux-arm64', os: 'Rocky Linux 9', capabilities: [] }, offline: true },
  old1: { hb: { platform: 'linux-386', capabilities: [], version: 'v0.8.1' } },
  win2: { hb: { platform: 'windows-amd64', os: 'Windows 11 Pro', capabilities: ['restart'] }, offline: true,
    apps: [{ kind: 'iis', name: 'Intranet' }] },
};

const url = (p) => `${srv.baseURL}${p}`;
const sql = (statement) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath, statement], { encoding: 'utf8' });
const beat = (name, extra = {}) => {
  const got = agents[name].heartbeat({ hostname: name, version: serverVersion, ...FLEET[name].hb, ...extra });
  assert.equal(got.status, 200, got.body);
  return got.json;
};

before(async () => {
  srv = await startServer({
    deadProxy: true,
    agentConfig: [`  enroll_token: "${ENROLL}"`],
  });
  serverVersion = JSON.parse(execFileSync('curl', ['-s', url('/api/info')], { encoding: 'utf8' })).version;
  for (const [name, spec] of Object.entries(FLEET)) {
    agents[name] = enrollAgent(srv, ENROLL, name);
    beat(name);
    if (spec.apps) assert.equal(agents[name].inventory({ apps: spec.apps }).status, 200);
    if (spec.offline) sql(`UPDATE agents SET status = 'offline' WHERE id = '${agents[name].id}'`);
  }
  // mail1 deployed a certificate and failed.
  sql("INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, " +
    "source, created_at, updated_at, not_after) VALUES ('mailcert000000000000000000000001', 'mail.example.test', '', " +
    "'active', 'ec256', 'http-01', 'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', " +
    "'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z')");
  sql("INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id) VALUES " +
    `('mailtask000000000000000000000001', 'mailcert000000000000000000000001', 'nginx', '{}', '${agents.mail1.id}')`);
  const failed = agents.mail1.taskResult('mailtask000000000000000000000001', { success: false, error: 'nginx -t failed' });
  assert.equal(failed.status, 200, failed.body);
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

async function signedIn(role = 'admin', viewport = undefined) {
  b = await launchBrowser({ baseURL: srv.baseURL, viewport });
  const s = srv.session(`${role}-user`, role);
  await b.signIn('quorvane_session', s.token);
  await b.page.addInitScript(probeLiveEvents);
  return b.page;
}

const query = (page) => Object.fromEntries([...new URL(page.url()).searchParams.keys()].map(
  (k) => [k, new URL(page.url()).searchParams.getAll(k).join(',')]));
const rowOf = (page, name) => page.locator('tbody tr', { has: page.locator(`a[href="/agents/${agents[name].id}"]`) });
// Runs action and waits for the live reload that the "agents" event of its
// command brings, so the next step works on the list that stays.
async function withReload(page, action) {
  const before = await page.evaluate(() => window.__htmxRequests.length);
  await action();
  await page.waitForFunction((n) => window.__htmxRequests.slice(n).includes('GET /agents'), before);
  await htmxSettled(page);
}
const listed = (page) => page.locator('tbody tr td:nth-child(2) a[href^="/agents/"]').evaluateAll(
  (as) => as.map((a) => a.getAttribute('href').slice('/agents/'.length)));

test('the six agents are listed with their systems, services and jobs', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  assert.equal((await listed(page)).length, 6);
  assert.match(await page.locator('main').textContent(), /6 of 6 agents/);
  const mail = rowOf(page, 'mail1');
  assert.equal(await mail.locator('td:nth-child(5) .text-crit').textContent(), '1 failed');
  assert.deepEqual(await mail.locator('td:nth-child(4) a').allTextContents(), ['Apache', 'NGINX']);
  assert.equal(await rowOf(page, 'web1').locator('td:nth-child(3) img').getAttribute('src'), '/logo/os-debian');
  assert.equal(await rowOf(page, 'db1').locator('td:nth-child(6) .badge').textContent(), 'offline');
  // The outdated agent that can update gets the form; the one that cannot, the disabled button.
  assert.equal(await rowOf(page, 'web1').locator('form[action$="/update"] button').count(), 1);
  assert.equal(await rowOf(page, 'old1').locator('button[disabled][aria-label="Update"]').count(), 1);
  assert.equal(await rowOf(page, 'win1').locator('form[action$="/update"], button[aria-label="Update"]').count(), 0);
});

test('a search sent with Enter keeps status, system, services and sort', async () => {
  const page = await signedIn();
  await page.goto(url('/agents?os=linux&status=online&svc=nginx&sort=-seen'));
  await page.fill('input[name="q"]', 'mail');
  await Promise.all([page.waitForURL(/q=mail/), page.press('input[name="q"]', 'Enter')]);
  assert.deepEqual(query(page), { status: 'online', os: 'linux', svc: 'nginx', sort: '-seen', q: 'mail' });
  assert.deepEqual(await listed(page), [agents.mail1.id]);
  assert.equal(await page.inputValue('input[name="q"]'), 'mail');
});

test('segments, chips and heads load their addresses and say their state', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  const offline = page.locator('[role="group"][aria-label="Status"] a', { hasText: 'Offline' });
  await Promise.all([page.waitForURL(/status=offline/), offline.click()]);
  assert.equal(await offline.getAttribute('aria-pressed'), 'true');
  assert.deepEqual((await listed(page)).sort(), [agents.db1.id, agents.win2.id].sort());

  await page.locator('main details summary').click();
  const iis = page.locator('main details a', { hasText: 'iis' });
  await Promise.all([page.waitForURL(/svc=iis/), iis.click()]);
  assert.equal(await page.locator('main details a', { hasText: 'iis' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('main details').getAttribute('open'), 'open');
  assert.deepEqual(await listed(page), [agents.win2.id]);

  const seen = page.locator('thead th', { hasText: 'Last seen' });
  await Promise.all([page.waitForURL(/sort=-seen/), seen.locator('a').click()]);
  assert.equal(await page.locator('thead th', { hasText: 'Last seen' }).getAttribute('aria-sort'), 'descending');
  assert.equal(await page.locator('thead th[aria-sort]').count(), 1);
  assert.deepEqual(query(page), { status: 'offline', svc: 'iis', sort: '-seen' });

  await Promise.all([page.waitForURL(url('/agents?sort=-seen')), page.getByText('Reset filters').click()]);
  assert.equal((await listed(page)).length, 6);
});

test('the rename form opens selected, cancels back and stores the trimmed name', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  await page.waitForFunction(() => window.__streams === 1);
  const row = rowOf(page, 'win1');
  const field = row.locator('input[name="name"]');
  const nameOf = () => queryDatabase(srv.dbPath, `SELECT '[' || name || ']' FROM agents WHERE id = '${agents.win1.id}'`)[0];

  await row.locator('button[data-rename]').click();
  assert.ok(await field.isVisible());
  assert.ok(!(await row.locator('[data-name-view]').isVisible()));
  await field.fill('  Front door  ');
  await withReload(page, () => Promise.all([page.waitForURL(url('/agents')), field.press('Enter')]));
  await waitUntil('the name to be stored', () => nameOf() === '[Front door]');
  await page.waitForSelector(`a[href="/agents/${agents.win1.id}"]:text-is("Front door")`);

  await row.locator('button[data-rename]').click();
  assert.deepEqual(await field.evaluate((f) => [f === document.activeElement, f.selectionStart, f.selectionEnd]),
    [true, 0, 'Front door'.length]);
  await field.fill('something else');
  await b.screenshot('agents-rename-open');
  await row.locator('button[data-rename-cancel]').click();
  assert.ok(!(await field.isVisible()));
  assert.equal(await field.inputValue(), 'Front door');
  assert.ok(await row.locator('[data-name-view]').isVisible());

  await row.locator('button[data-rename]').click();
  await field.fill('');
  await withReload(page, () => Promise.all([page.waitForURL(url('/agents')),
    row.locator('form[data-name-edit] button[type="submit"]').click()]));
  await waitUntil('the name to be cleared', () => nameOf() === '[]');
  await page.waitForSelector(`a[href="/agents/${agents.win1.id}"]:text-is("WIN1")`);
});

test('a declined restart stores nothing, an accepted one shows its notice and the pending button', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  const restart = rowOf(page, 'mail1').locator('form[action$="/restart"] button');
  const requested = () => queryDatabase(srv.dbPath,
    `SELECT restart_requested_at IS NOT NULL FROM agents WHERE id = '${agents.mail1.id}'`)[0];
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await restart.click();
  await waitUntil('the dialog', () => asked !== '');
  assert.equal(asked, 'Restart agent MAIL1? Deployments running on this agent are aborted and repeated on its next poll.');
  await page.waitForTimeout(300);
  assert.equal(requested(), '0');

  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL(/restart=requested/), restart.click()]);
  await page.getByText('Restart requested.', { exact: false }).first().waitFor();
  assert.equal(requested(), '1');
  const pending = rowOf(page, 'mail1').locator('button[disabled][aria-label="Restart requested"]');
  assert.equal(await pending.getAttribute('title'), 'The agent receives the request on its next poll.');
  // The agent fetches the request with its next heartbeat; the button comes back.
  assert.equal(beat('mail1').restart, true);
  await rowOf(page, 'mail1').locator('form[action$="/restart"]').waitFor();
});

test('an update spins until the agent reports the server version, then its button goes without navigation', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  await page.waitForFunction(() => window.__streams === 1);
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL(/update=requested/),
    rowOf(page, 'web1').locator('form[action$="/update"] button').click()]);
  const spinner = rowOf(page, 'web1').locator('button[disabled][aria-label="Updating …"] svg.animate-spin');
  await spinner.waitFor();
  await page.evaluate(() => { window.__stayed = true; });
  assert.equal(beat('web1').update, true, 'the heartbeat hands out the update');
  await page.waitForTimeout(800);
  assert.equal(await spinner.count(), 1, 'still the old version: still updating');
  beat('web1', { version: serverVersion });
  await spinner.waitFor({ state: 'detached' });
  assert.equal(await rowOf(page, 'web1').locator('form[action$="/update"], button[aria-label^="Updat"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__stayed), true, 'no navigation');
});

test('a heartbeat that changes a row reloads the list in place, and none while the search has the focus', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  await page.waitForFunction(() => window.__streams === 1);
  await page.evaluate(() => { window.__stayed = true; });
  const version = rowOf(page, 'old1').locator('td:nth-child(6) div[title="Version"]');
  assert.equal(await version.textContent(), 'v0.8.1');
  beat('old1', { version: 'v0.8.2' });
  await page.waitForFunction(() => document.body.textContent.includes('v0.8.2'));
  assert.equal(await page.evaluate(() => window.__stayed), true);

  await page.focus('input[name="q"]');
  const events = await page.evaluate(() => window.__events);
  beat('old1', { version: 'v0.8.3' });
  await page.waitForFunction((n) => window.__events > n, events);
  // The reload would have come 500 ms after the event.
  await page.waitForTimeout(1200);
  assert.equal(await version.textContent(), 'v0.8.2');
  // Without the focus the next event reloads again.
  await page.locator('h1').click();
  beat('old1', { version: 'v0.8.4' });
  await page.waitForFunction(() => document.body.textContent.includes('v0.8.4'));
});

test('delete-record removes the row after its confirmation', async () => {
  const page = await signedIn();
  await page.goto(url('/agents'));
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await rowOf(page, 'db1').locator('form[action$="/delete"] button').click();
  await rowOf(page, 'db1').waitFor({ state: 'detached' });
  assert.match(asked, /^Delete the agent from Quorvane only\?/);
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT id FROM agents WHERE id = '${agents.db1.id}'`), []);
});

test('screenshots: both roles, both languages, both themes and 700 px', async () => {
  const shots = [
    { name: 'admin-en-light', role: 'admin', lang: 'en', theme: 'light', width: 1280 },
    { name: 'admin-en-dark', role: 'admin', lang: 'en', theme: 'dark', width: 1280 },
    { name: 'admin-de-dark', role: 'admin', lang: 'de', theme: 'dark', width: 1280 },
    { name: 'viewer-de-light', role: 'viewer', lang: 'de', theme: 'light', width: 1280 },
    { name: 'viewer-en-dark', role: 'viewer', lang: 'en', theme: 'dark', width: 1280 },
    { name: 'admin-en-light-700', role: 'admin', lang: 'en', theme: 'light', width: 700 },
    { name: 'admin-de-dark-700', role: 'admin', lang: 'de', theme: 'dark', width: 700 },
  ];
  for (const s of shots) {
    const page = await signedIn(s.role, { width: s.width, height: 900 });
    await page.addInitScript((theme) => localStorage.setItem('dorvik-theme', theme), s.theme);
    await page.goto(url(`/lang/${s.lang}`));
    await page.goto(url('/agents?sort=-seen'));
    assert.equal(await page.getAttribute('html', 'data-theme'), s.theme);
    // Nothing in main is wider than main, but inside the table's scroll box.
    const wide = await page.evaluate(() => {
      const main = document.querySelector('main').getBoundingClientRect();
      return [...document.querySelectorAll('main *')]
        .filter((el) => !el.closest('.overflow-x-auto') || el.classList.contains('overflow-x-auto'))
        .filter((el) => el.getBoundingClientRect().right > main.right + 1)
        .map((el) => `${el.tagName}.${el.className}`);
    });
    assert.deepEqual(wide, [], s.name);
    await b.screenshot(`agents-${s.name}`);
    b.check();
    await b.close();
    b = null;
  }
});

// In a window this low only the first rows are near while the list loads:
// the forms of the rows below are out of the document until the load event
// has passed (so that the browser's look at the page's forms is short), and
// then they are back where they were and work, in both languages.
for (const lang of ['en', 'de']) {
  test(`the rows below the first windows get their forms back in place after the load (${lang})`, async () => {
    const page = await signedIn('admin', { width: 1280, height: 80 });
    await page.addInitScript(() => window.addEventListener('load', () => {
      window.__renameFormsAtLoad = document.querySelectorAll('tbody form[data-name-edit]').length;
    }));
    await page.goto(url(`/lang/${lang}`));
    await page.goto(url('/agents'));
    await page.waitForFunction(() => window.__streams === 1);
    const rows = Object.keys(FLEET).length - 1;  // db1 was deleted
    await page.waitForFunction((n) => document.querySelectorAll('tbody form[data-name-edit]').length === n, rows);
    assert.ok(await page.evaluate(() => window.__renameFormsAtLoad) < rows, 'some rows had no forms at the load event');

    // The last row against the first, which kept its forms: the same cells,
    // the forms in the same places.
    const shape = (name) => rowOf(page, name).evaluate((tr) => [...tr.cells].map((td) =>
      [...td.querySelectorAll('*')].filter((el) => el.tagName === 'FORM' || el.hasAttribute('data-name-view'))
        .map((el) => (el.tagName === 'FORM' ? new URL(el.action).pathname.split('/').pop() : 'view'))));
    const last = await shape('win2');
    assert.deepEqual(last, await shape('win1'));
    assert.deepEqual(last.flat(), ['view', 'name', 'restart', 'delete']);

    const row = rowOf(page, 'win2');
    let asked = 0;
    page.once('dialog', (d) => { asked++; d.dismiss(); });
    await row.locator('form[action$="/restart"] button').click();
    await waitUntil('the restart to be asked', () => asked === 1);
    assert.equal(queryDatabase(srv.dbPath,
      `SELECT restart_requested_at IS NULL FROM agents WHERE id = '${agents.win2.id}'`)[0], '1');

    const field = row.locator('input[name="name"]');
    await row.locator('button[data-rename]').click();
    await field.fill(`Intranet ${lang}`);
    await withReload(page, () => Promise.all([page.waitForURL(url('/agents')), field.press('Enter')]));
    await waitUntil('the name to be stored', () => queryDatabase(srv.dbPath,
      `SELECT name FROM agents WHERE id = '${agents.win2.id}'`)[0] === `Intranet ${lang}`);
    sql(`UPDATE agents SET name = '' WHERE id = '${agents.win2.id}'`);
  });
}

// The rows off screen are left unrendered until they come near, each row a
// grid of its own: the last row is still reached from the page below it
// with the keyboard, drawn when it has the focus, and its button works; and
// once all rows are on screen every cell starts under its column's head,
// whatever the rows hold.
test('a row left unrendered is reached by keyboard, works, and every cell lines up with its head', async () => {
  const page = await signedIn('admin', { width: 1280, height: 80 });
  await page.goto(url('/lang/en'));
  await page.goto(url('/agents'));
  const rows = Object.keys(FLEET).length - 1;  // db1 was deleted
  await page.waitForFunction((n) => document.querySelectorAll('tbody form[data-name-edit]').length === n, rows);
  const last = rowOf(page, 'win2');
  assert.equal(await last.evaluate((tr) => tr.cells[0].checkVisibility({ contentVisibilityAuto: true })), false,
    'the last row waits unrendered');

  // The first control after the table, then one step back.
  await page.evaluate(() => {
    const table = document.querySelector('main table');
    const after = [...document.querySelectorAll('main a[href], main button, main input:not([type="hidden"]), main summary')]
      .find((el) => !table.contains(el) && (table.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) && el.checkVisibility());
    after.focus();
  });
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('tr')?.querySelector('a')?.textContent} ${el.getAttribute('aria-label') || el.outerHTML.slice(0, 80)}`;
  }), 'WIN2 Delete here only (host is gone)');
  assert.equal(await last.evaluate((tr) => tr.cells[0].checkVisibility({ contentVisibilityAuto: true })), true);
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.keyboard.press('Enter');
  await waitUntil('the removal to be asked', () => asked !== '');
  assert.equal(queryDatabase(srv.dbPath, `SELECT COUNT(*) FROM agents WHERE id = '${agents.win2.id}'`)[0], '1');

  await page.setViewportSize({ width: 1280, height: 1200 });
  const misplaced = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
    const heads = [...document.querySelectorAll('main thead th')].map((th) => Math.round(th.getBoundingClientRect().left));
    resolve([...document.querySelectorAll('main tbody tr')].flatMap((tr, r) => [...tr.cells]
      .map((td, c) => [r, c, Math.round(td.getBoundingClientRect().left) - heads[c]])
      .filter(([, , off]) => off !== 0)));
  })));
  assert.deepEqual(misplaced, []);
  await b.screenshot('agents-last-row-focused');
});
