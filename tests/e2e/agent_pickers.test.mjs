// The agent detail page's certificate pickers in Chromium against the built
// quorvane-server on loopback, in both languages: each finds a certificate
// by part of its name, by pointer and by keyboard, what it posts is saved
// (a row's deployment, a new deployment of the agent, the bulk set-up's
// new certificate from the template picked), and past 50 matches the list
// says there are more.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { queryDatabase } from './lib/server.mjs';
import { AgentDetailFixture, APPS, BLOG, SHOP, box, listShows, nginx, pickerIn, rowOf } from './lib/agent_detail.mjs';

const f = new AgentDetailFixture('e2e-enrol-token-pickers-0123456789');
let b = null;

before(async () => {
  await f.start([]);
});
after(async () => {
  await b?.close();
  await f.srv?.stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

// In both languages, each picker finds a certificate by part of its name,
// and what it posts is saved: a row's deployment, a new deployment of the
// agent, and the bulk set-up's new certificate from the template picked.
const MORE = { en: 'More certificates match: type more of the name.',
  de: 'Weitere Zertifikate passen: Tippen Sie mehr vom Namen.' };
for (const lang of ['en', 'de']) {
  test(`the pickers find a certificate by part of its name and their deployments are saved (${lang})`, async () => {
    const name = `pick${lang}`;
    const site = `new-${lang}`;
    const { id } = f.enroll(name, [...APPS, { kind: 'nginx', name: site, hosts: [`${site}.example.com`], tls: true,
      cert_file: `/etc/ssl/${site}.pem`, suggest: nginx(`/etc/ssl/${site}.pem`, `/etc/ssl/${site}.key`) }]);
    const tasksOf = (cert) => queryDatabase(f.srv.dbPath,
      `SELECT count(*) FROM deployment_tasks WHERE agent_id = '${id}' AND certificate_id = '${cert}'`)[0];
    // Saves the deployment the picker page opened with.
    const save = async (cert) => {
      await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
      await Promise.all([page.waitForURL(new RegExp(`/certificates/${cert}[?]notice=task_added`)),
        page.locator('[data-form-el] [type="submit"]').first().click()]);
      assert.equal(tasksOf(cert), '1');
    };
    b = await f.signedIn();
    const { page } = b;
    await page.goto(f.url(`/lang/${lang}`));

    await f.detail(page, name);
    const row = pickerIn(rowOf(page, 'shop'));
    await row.box.fill('log');
    await listShows(row, ['blog.example.com']);
    await b.screenshot(`agent-detail-row-typed-${lang}`);
    await row.root.locator('[data-cert-option]').click();
    await Promise.all([page.waitForURL(new RegExp(`/certificates/${BLOG}/tasks/new[?]`)),
      rowOf(page, 'shop').locator('form[action$="/deployments/new"] button[type="submit"]').click()]);
    await save(BLOG);

    await f.detail(page, name);
    const deployFor = pickerIn(page.locator('form:has(#agent_deploy_cert)'));
    await deployFor.box.click();
    await deployFor.box.pressSequentially('HOP.ex');
    await listShows(deployFor, ['shop.example.com']);
    await b.screenshot(`agent-detail-new-deployment-typed-${lang}`);
    await deployFor.box.press('Enter');
    assert.equal(await deployFor.value(), SHOP);
    await Promise.all([page.waitForURL(new RegExp(`/certificates/${SHOP}/tasks/new[?]agent=`)),
      page.locator('form:has(#agent_deploy_cert) button[type="submit"]').click()]);
    await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
    await page.click('[data-card="nginx"]');
    await page.fill('[data-fields="nginx"] [data-cfg="cert_path"]', `/etc/ssl/${lang}.pem`);
    await page.fill('[data-fields="nginx"] [data-cfg="key_path"]', `/etc/ssl/${lang}.key`);
    await save(SHOP);

    // The template's settings go to the new certificate: blog's account.
    f.sql(`UPDATE certificates SET account_email = 'blog@example.test' WHERE id = '${BLOG}'`);
    await f.detail(page, name);
    await box(page, site).check();
    const templates = pickerIn(page.locator('[data-bulk-template]'));
    await templates.box.fill('blog.');
    await listShows(templates, ['blog.example.com']);
    await b.screenshot(`agent-detail-template-typed-${lang}`);
    await templates.box.press('ArrowDown');
    await templates.box.press('Enter');
    assert.equal(await templates.value(), BLOG);
    await Promise.all([page.waitForURL(/setup=done/), page.locator('button[data-bulk-submit]').click()]);
    assert.deepEqual(queryDatabase(f.srv.dbPath,
      `SELECT account_email FROM certificates WHERE common_name = '${site}.example.com'`), ['blog@example.test']);
    const made = queryDatabase(f.srv.dbPath, `SELECT id FROM certificates WHERE common_name = '${site}.example.com'`)[0];
    assert.equal(tasksOf(made), '1');

    // Past 50 matches the list says there are more; typing narrows it.
    if (queryDatabase(f.srv.dbPath, "SELECT count(*) FROM certificates WHERE common_name LIKE 'many-%'")[0] === '0') {
      for (let i = 0; i < 60; i++) f.cert(`manycert${String(i).padStart(23, '0')}`, `many-${String(i).padStart(2, '0')}.example.org`);
    }
    await f.detail(page, name);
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
