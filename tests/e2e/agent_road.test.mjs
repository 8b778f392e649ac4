// The way from a new server to an agent's deployment in Chromium against
// the built quorvane-server on loopback, in both languages: the missing
// token links to its settings field, the enrolment card copies its
// configuration (or selects it where the browser has no clipboard) and
// shows the start command without cutting a line, the new-deployment form
// takes the domain that was typed and refuses an unknown one beside its
// field, and each deployment links to its state on the certificate page.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';
import { AgentDetailFixture, BLOG, SHOP, pickerIn } from './lib/agent_detail.mjs';

const f = new AgentDetailFixture('e2e-road-token-0123456789');
const TASK = 'roadtask00000000000000000000001';
let tokenless = null;
let b = null;

const TEXTS = {
  en: {
    copy: 'Copy', copied: 'Copied.',
    selected: 'Selected. On an address without HTTPS the browser offers no clipboard: press Ctrl+C to copy.',
    unknown: 'No domain is called \u201cnope.example.com\u201d. Choose one from the list.',
    choose: 'Choose a domain for the deployment.', state: 'State and last result',
  },
  de: {
    copy: 'Kopieren', copied: 'Kopiert.',
    selected: 'Markiert. Auf einer Adresse ohne HTTPS bietet der Browser keine Zwischenablage: Kopieren Sie mit Strg+C.',
    unknown: 'Keine Domain hei\u00dft \u201enope.example.com\u201c. W\u00e4hlen Sie eine aus der Liste.',
    choose: 'W\u00e4hlen Sie eine Domain f\u00fcr die Bereitstellung.', state: 'Status und letztes Ergebnis',
  },
};

before(async () => {
  await f.start(['road1']);
  tokenless = await startServer({});
  f.sql('INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id) VALUES ' +
    `('${TASK}', '${SHOP}', 'nginx', '{}', '${f.agents.road1.id}')`);
  const failed = f.agents.road1.taskResult(TASK, { success: false, error: 'nginx -t failed' });
  assert.equal(failed.status, 200, failed.body);
});
after(async () => {
  await b?.close();
  await f.srv?.stop();
  await tokenless?.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

// Whether the element shows whole in the window.
const inView = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
});

// A browser of role on srv in lang, at width.
async function open(srv, role, lang, width = 1280) {
  b = await launchBrowser({ baseURL: srv.baseURL, viewport: { width, height: 800 } });
  await b.signIn('quorvane_session', srv.session(`${role}-user`, role).token);
  await b.page.addInitScript(probeLiveEvents);
  await b.page.goto(`${srv.baseURL}/lang/${lang}`);
  return b.page;
}

for (const [lang, t] of Object.entries(TEXTS)) {
  test(`without a token the card links to the token's settings field, which has the focus (${lang})`, async () => {
    const page = await open(tokenless, 'admin', lang);
    await page.goto(`${tokenless.baseURL}/agents`);
    const link = page.locator('main p.text-warn a[data-token-setting]');
    assert.equal(await link.getAttribute('href'), '/settings?s=agents#cfg-agent.enroll_token');
    await Promise.all([page.waitForURL(/\/settings\?s=agents#cfg-agent\.enroll_token$/), link.click()]);
    const field = page.locator('dialog[open] [id="cfg-agent.enroll_token"]');
    await field.waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'cfg-agent.enroll_token');
    assert.equal(await field.getAttribute('name'), 'agent.enroll_token');
    assert.ok(await inView(field), 'the field is in view');
    await b.screenshot(`agent-road-token-setting-${lang}`);
  });

  test(`the configuration is copied, or selected without a clipboard, and its lines show whole (${lang})`, async () => {
    for (const width of [390, 1366]) {
      const page = await open(f.srv, 'admin', lang, width);
      await page.goto(f.url('/agents'));
      const card = page.locator('main [data-enroll-config]');
      const yaml = card.locator('pre[data-enroll-yaml]');
      assert.match(await yaml.textContent(), /\n {2}server_ca_fingerprint: "sha256:([0-9A-F]{2}:){31}[0-9A-F]{2}"\n$/);
      assert.equal(await card.locator('pre[data-enroll-start]').textContent(), 'quorvane-agent -config agent.yaml');
      const fits = await card.locator('pre').evaluateAll((els) => els.map((el) => el.scrollWidth <= el.clientWidth));
      assert.deepEqual(fits, [true, true], `no line cut at ${width} px`);
      await card.scrollIntoViewIfNeeded();
      await b.screenshot(`agent-road-config-${lang}-${width}`, card);

      // Plain HTTP to another host: the browser has no clipboard interface.
      await page.evaluate(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
      await card.locator('button[data-enroll-copy]').click();
      assert.equal(await card.locator('button[data-enroll-copy]').textContent(), t.copy);
      assert.equal(await card.locator('[data-enroll-copy-note]').textContent(), t.selected);
      // The selection leaves out the text's last line feed.
      assert.equal(await page.evaluate(() => window.getSelection().toString().trimEnd()),
        (await yaml.textContent()).trimEnd());
      if (width === 390) await b.screenshot(`agent-road-selected-${lang}`, card);
      await b.close();
      b = null;
    }
    const page = await open(f.srv, 'admin', lang);
    await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: f.srv.baseURL });
    await page.goto(f.url('/agents'));
    const card = page.locator('main [data-enroll-config]');
    await card.locator('button[data-enroll-copy]').click();
    await page.waitForFunction((want) => document.querySelector('[data-enroll-copy-note]').textContent === want, t.copied);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      await card.locator('pre[data-enroll-yaml]').textContent());
  });

  test(`a typed domain is the one deployed; an unknown one and none are refused beside the field (${lang})`, async () => {
    const page = await open(f.srv, 'operator', lang);
    await f.detail(page, 'road1');
    const form = page.locator('form:has(#agent_deploy_cert)');
    const picker = pickerIn(form);
    assert.equal(await picker.box.inputValue(), 'Root CA', 'the first certificate to start with');
    await picker.box.fill('blog.example.com');
    await Promise.all([page.waitForURL(new RegExp(`/certificates/${BLOG}/tasks/new\\?agent=`)),
      form.locator('button[type="submit"]').click()]);

    await f.detail(page, 'road1');
    // Typed fast, before any answer of the list.
    await picker.box.fill('');
    await picker.box.pressSequentially('nope.example.com', { delay: 0 });
    await Promise.all([page.waitForURL(/\?deploy=unknown&domain=nope\.example\.com#agent_deploy_cert$/),
      form.locator('button[type="submit"]').click()]);
    assert.equal(await page.locator('#agent_deploy_error').textContent(), t.unknown);
    assert.equal(await picker.box.inputValue(), 'nope.example.com');
    assert.equal(await picker.value(), '');
    assert.equal(await picker.box.getAttribute('aria-describedby'), 'agent_deploy_error');
    assert.ok(await inView(picker.box), 'the field is in view');
    await b.screenshot(`agent-road-unknown-${lang}`);

    // A typed name picks its certificate whatever its letter case.
    await picker.box.fill('SHOP.example.com');
    await Promise.all([page.waitForURL(new RegExp(`/certificates/${SHOP}/tasks/new\\?agent=`)),
      form.locator('button[type="submit"]').click()]);

    const answer = await page.goto(f.url(`/agents/${f.agents.road1.id}/deployments/new`));
    assert.equal(answer.status(), 200);
    assert.match(page.url(), /\/agents\/[^/]+\?deploy=choose#agent_deploy_cert$/);
    assert.equal(await page.locator('nav').count() > 0, true, 'the framed page');
    assert.equal(await page.locator('#agent_deploy_error').textContent(), t.choose);
  });

  test(`a deployment links to its state and last result on the certificate page (${lang})`, async () => {
    const page = await open(f.srv, 'viewer', lang);
    await f.detail(page, 'road1');
    const link = page.locator(`tr[data-task="${TASK}"] a[data-task-state]`);
    assert.equal(await link.textContent(), t.state);
    assert.equal(await link.getAttribute('href'), `/certificates/${SHOP}#task-${TASK}`);
    await b.screenshot(`agent-road-deployments-${lang}`, page.locator('[data-deployments]'));
    await Promise.all([page.waitForURL(new RegExp(`/certificates/${SHOP}#task-${TASK}$`)), link.click()]);
    const item = page.locator(`li#task-${TASK}`);
    await item.waitFor();
    assert.match(await item.textContent(), /nginx -t failed/);
    assert.ok(await inView(item), 'the task is in view');
  });
}
