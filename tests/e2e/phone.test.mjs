// The pages on a phone (390 px wide) in English and German, against the
// built quorvane-server with a realistic installation: no page is wider
// than the screen, every link, button and field lies inside it and its
// card, table rows show all their cells, and links and boxes are large
// enough to tap (lib/phone.mjs); the navigation opens from a menu
// button as a list of named items; a long list of alternative names shows
// its first names and a count that opens the rest. Screenshots of every
// state land in the build folder.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled, launchBrowser } from './lib/browser.mjs';
import { queryDatabase } from './lib/server.mjs';
import { PHONE, expectPhoneFits } from './lib/phone.mjs';
import { LONG_NAME, MANY_NAMES, addCredential, signInAdmin, startInstallation } from './lib/installation.mjs';

let inst = null;
before(async () => {
  inst = await startInstallation();
});
after(async () => {
  await inst?.srv.stop();
});

const url = (p) => `${inst.srv.baseURL}${p}`;

// The texts of the elements that wrap inside a word: a line may end only
// after a dot, a hyphen, a comma or a space.
function breaksInsideWords(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.filter((el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let top = null;
    let prev = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const box = r.getBoundingClientRect();
        if (box.width > 0) {
          if (top !== null && box.top > top + 2 && !/[.\-,\s]/.test(prev)) return true;
          top = box.top;
        }
        prev = n.data[i];
      }
    }
    return false;
  }).map((el) => el.textContent.trim()));
}

for (const lang of ['en', 'de']) {
  test(`every main page fits a phone screen (${lang})`, async (t) => {
    const b = await launchBrowser({ baseURL: inst.srv.baseURL, viewport: PHONE });
    try {
      await signInAdmin(b, inst.srv, lang);
      const page = b.page;
      await addCredential(page, inst.srv.baseURL, `hetzner-production-zone-credential-${lang}-for-the-eu-cluster`);
      const [taskID] = queryDatabase(inst.srv.dbPath,
        `SELECT id FROM deployment_tasks WHERE certificate_id = '${inst.long.id}' ORDER BY sort_order LIMIT 1`);

      const pages = [
        ['dashboard', '/'],
        ['certificates', '/certificates'],
        ['detail-tasks', `/certificates/${inst.long.id}`],
        ['detail-names', `/certificates/${inst.many.id}`],
        ['credentials', '/credentials'],
        ['deploy-picker', `/certificates/${inst.long.id}/tasks/new`],
        ['task-edit', `/certificates/${inst.long.id}/tasks/${taskID}/edit`],
      ];
      for (const [name, path] of pages) {
        await t.test(name, async () => {
          await page.goto(url(path));
          await expectPhoneFits(b, `${lang}-${name}`);
        });
      }

      await t.test('long names break after their dots', async () => {
        for (const [path, selector] of [[`/certificates/${inst.long.id}`, 'main h1'],
          [`/certificates/${inst.many.id}`, 'main [data-sans]'],
          ['/certificates', 'main td a[href^="/certificates/"]'], ['/', 'main td a[href^="/certificates/"]']]) {
          await page.goto(url(path));
          assert.deepEqual(await breaksInsideWords(page, selector), [], path);
        }
      });

      await t.test('wizard steps', async () => {
        await page.goto(url('/certificates/new'));
        await page.fill('#account_email', 'operations-team@example.test');
        await expectPhoneFits(b, `${lang}-wizard-1`);
        await page.click('[data-wizard-next]');
        await page.fill('#common_name', LONG_NAME);
        await page.fill('#sans', MANY_NAMES.slice(0, 6).join(', '));
        for (const step of ['2', '3', '4']) {
          await page.locator(`[data-step="${step}"]`).waitFor();
          await expectPhoneFits(b, `${lang}-wizard-${step}`);
          if (step !== '4') await page.click('[data-wizard-next]');
        }
        // The review's values get a line of their own, not a sliver beside their names.
        const widths = await page.locator('[data-wizard-summary] > dd').evaluateAll((dds) =>
          dds.map((dd) => Math.round(dd.getBoundingClientRect().width)));
        assert.ok(widths.length > 3, `${widths.length} values`);
        for (const w of widths) assert.ok(w >= 250, `a review value is ${w} px wide`);
      });

      await t.test('settings, each tab', async () => {
        await page.goto(url('/settings?s=account'));
        await page.locator('#settings-dialog[open]').waitFor();
        const tabs = await page.locator('.set-nav .set-tab').count();
        assert.ok(tabs > 3, `${tabs} tabs`);
        for (let i = 0; i < tabs; i++) {
          const tab = page.locator('.set-nav .set-tab').nth(i);
          const label = (await tab.innerText()).trim();
          await tab.click();
          await htmxSettled(page);
          await expectPhoneFits(b, `${lang}-settings-${i}-${label.replace(/[^A-Za-z]+/g, '-')}`);
        }
      });

      await t.test('two-factor set-up', async () => {
        await page.goto(url('/settings?s=account'));
        await page.locator('#settings-dialog[open]').waitFor();
        await page.fill('#twofa_password', 'admin-pass-1');
        await Promise.all([
          page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
          page.locator('form', { has: page.locator('#twofa_password') }).locator('button[type="submit"]').click(),
        ]);
        await page.locator('#set-body code').waitFor();
        await htmxSettled(page);
        await b.screenshot(`phone-${lang}-twofactor-setup`);
        const field = await page.locator('#set-body input[name="code"]').boundingBox();
        assert.ok(field.width >= 200, `the code field is ${field.width} px wide`);
        await expectPhoneFits(b, `${lang}-twofactor-setup`);
      });

      await t.test('the navigation opens from a menu as named items', async () => {
        await page.goto(url('/certificates'));
        const names = () => page.locator('.app-nav a').evaluateAll((links) => links
          .filter((a) => a.getBoundingClientRect().width > 0)
          .map((a) => [a.querySelector('.nav-label').getBoundingClientRect().width > 0, a.innerText.trim()]));
        assert.deepEqual(await names(), [], 'closed, the list takes no room');
        await page.click('.nav-menu > summary');
        const shown = await names();
        assert.equal(shown.length, 7);
        assert.ok(shown.every(([visible, text]) => visible && text.length > 0), JSON.stringify(shown));
        await expectPhoneFits(b, `${lang}-menu-open`);
        await page.locator('.app-nav a[href="/credentials"]').click();
        await page.waitForURL(url('/credentials'));
      });

      await t.test('a long list of names shows three and opens the rest', async () => {
        await page.goto(url('/certificates'));
        const row = page.locator('tr', { has: page.locator('a', { hasText: /^mirror-cluster\.example\.test$/ }) });
        const more = row.locator('details.san-more');
        assert.equal(await more.locator('summary').innerText(), lang === 'de' ? '+37 weitere' : '+37 more');
        const rest = more.locator('div');
        assert.equal(await rest.isVisible(), false);
        await more.locator('summary').click();
        assert.equal(await rest.isVisible(), true);
        assert.ok((await rest.innerText()).includes(MANY_NAMES[39]));
        await expectPhoneFits(b, `${lang}-names-open`);
      });
      b.check();
    } finally {
      await b.close();
    }
  });
}
