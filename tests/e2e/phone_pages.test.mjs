// The agent, found-certificate, audit, local CA and notification pages on a
// phone (390 px wide) in English and German, against the built
// quorvane-server: an agent that reported its applications and their
// certificates, local CAs with long names and names without a space, one
// certificate revoked and one valid, and an imported root with its key. No
// state scrolls sideways or puts a control beyond the screen or its card,
// each table row shows all its cells, and boxes, radios and links are large
// enough to tap. Screenshots of every state land in the build folder.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled, launchBrowser } from './lib/browser.mjs';
import { AgentDetailFixture } from './lib/agent_detail.mjs';
import { importRoot, issueLeaf, makeCA } from './lib/localca.mjs';
import { PHONE, expectPhoneFits } from './lib/phone.mjs';
import { sessionCurl } from './lib/session_curl.mjs';

const f = new AgentDetailFixture('e2e-enrol-token-phone-pages-0123456789');
let admin = null;
let ca = null;
let unbroken = null;
let revoked = null;
let valid = null;
before(async () => {
  await f.start(['web-frontend-01.eu-central.example.test', 'mail-gateway']);
  admin = f.srv.session('ann', 'admin');
  const curl = sessionCurl(f.srv.baseURL);
  ca = makeCA(curl, admin, 'Customer Portal Production Issuing Authority');
  revoked = issueLeaf(curl, admin, ca.sub, 'customer-portal-frontend.eu-central-production.example.test');
  valid = issueLeaf(curl, admin, ca.sub, 'billing.eu-central-production.example.test');
  const res = curl(admin, 'POST', `/certificates/${revoked}/revoke`, { reason: '1' });
  assert.equal(res.status, 303, res.body);
  // A name without a space to break at, in the tree and in its file names.
  unbroken = makeCA(curl, admin, 'Kundenportal-Produktionsausstellungsbehoerde');
  issueLeaf(curl, admin, unbroken.sub, 'portal.example.test');
  // An imported root with its key issues certificates itself, its buttons side by side.
  importRoot(f.srv.baseURL, admin, f.srv.dir, 'Partner Extranet Root CA');
});
after(async () => {
  await f.srv?.stop();
});

async function phoneBrowser(lang) {
  const b = await launchBrowser({ baseURL: f.srv.baseURL, viewport: PHONE });
  await b.signIn('quorvane_session', admin.token);
  await b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: f.srv.baseURL }]);
  return b;
}

for (const lang of ['en', 'de']) {
  test(`the agent, audit, local CA and notification pages fit a phone (${lang})`, async (t) => {
    const b = await phoneBrowser(lang);
    const page = b.page;
    try {
      const agent = f.agents['web-frontend-01.eu-central.example.test'].id;
      const pages = [
        ['agents', '/agents'],
        ['agent', `/agents/${agent}`],
        ['found', '/certificates/found'],
        ['audit', '/audit'],
        ['ca-tree', '/ca'],
        ['ca-root', `/ca/${ca.root}`],
        ['ca-sub', `/ca/${ca.sub}`],
        ['ca-unbroken', `/ca/${unbroken.sub}`],
        ['cert-revoked', `/certificates/${revoked}`],
        ['cert-valid', `/certificates/${valid}`],
        ['notifications', '/notifications'],
        ['certificates', '/certificates'],
        ['dashboard', '/'],
      ];
      for (const [name, path] of pages) {
        await t.test(name, async () => {
          await page.goto(f.srv.baseURL + path);
          await htmxSettled(page);
          await expectPhoneFits(b, `${lang}-${name}`);
        });
      }

      await t.test('the CA tree, every node open', async () => {
        await page.goto(f.srv.baseURL + '/ca');
        for (const node of await page.locator('main details:not([open]) > summary').all()) {
          if (await node.isVisible()) await node.click();
        }
        await expectPhoneFits(b, `${lang}-ca-tree-open`);
      });

      for (const dialog of ['delete', 'revoke']) {
        await t.test(`the ${dialog} dialog`, async () => {
          await page.goto(`${f.srv.baseURL}/certificates/${valid}`);
          await page.evaluate((id) => document.getElementById(id).showModal(), `${dialog}-dialog`);
          await expectPhoneFits(b, `${lang}-cert-${dialog}-dialog`);
        });
      }

      await t.test('the notification form of each channel type', async () => {
        await page.goto(f.srv.baseURL + '/notifications');
        const tiles = page.locator('main input[name="type"]');
        const count = await tiles.count();
        for (let i = 0; i < count; i++) {
          const type = await tiles.nth(i).getAttribute('value');
          await page.locator(`main label:has(> input[name="type"][value="${type}"])`).click();
          await htmxSettled(page);
          await expectPhoneFits(b, `${lang}-notifications-${type}`);
        }
      });
      b.check();
    } finally {
      await b.close();
    }
  });
}
