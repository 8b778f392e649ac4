// Notices after actions, in Chromium against the built quorvane-server on
// loopback: creating a certificate from the short form, saving a project,
// saving and deleting DNS credentials, adding a deployment and "Check now"
// each land on a page that says what happened, in English and German. Every
// outbound request of the server goes to a proxy on a closed loopback port.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { signedInBrowser } from './lib/session_curl.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

let srv = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
});
after(async () => {
  await srv?.stop();
});

const url = (p) => `${srv.baseURL}${p}`;
const noticesOn = (page) => page.locator('main [data-notice][role="status"]').allInnerTexts();
const TEXTS = {
  en: {
    cert: 'Certificate saved. It is issued in the background; its row shows how far it got.',
    project: 'Project saved.',
    credSaved: 'Credentials saved.',
    credDeleted: 'Credentials deleted.',
    task: 'Deployment added.',
    checked: 'Check started: certificates that are due are renewed now.',
  },
  de: {
    cert: 'Zertifikat gespeichert. Es wird im Hintergrund ausgestellt; seine Zeile zeigt, wie weit es ist.',
    project: 'Projekt gespeichert.',
    credSaved: 'Zugangsdaten gespeichert.',
    credDeleted: 'Zugangsdaten gelöscht.',
    task: 'Bereitstellung hinzugefügt.',
    checked: 'Prüfung gestartet: fällige Zertifikate werden jetzt erneuert.',
  },
};

for (const lang of ['en', 'de']) {
  test(`each action lands on a page that says what it did (${lang})`, async (t) => {
    const want = TEXTS[lang];
    // Its own browser: the file's afterEach also runs after each subtest.
    const own = await signedInBrowser(srv.baseURL, srv.session(`ann-${lang}`, 'admin'), lang);
    t.after(() => own.close());
    const page = own.page;
    const name = `notice-${lang}.example.test`;

    await t.test('"Check now" comes back to the page it was pressed on', async () => {
      // The button waits while renewals run (a certificate of an earlier run may still be trying).
      await waitUntil('"Check now" to be enabled', async () => {
        await page.goto(url('/certificates?q=notice'));
        return page.locator('form[action="/check-now"] button:not([disabled])').count();
      }, 30_000);
      await Promise.all([page.waitForURL(/notice=checked/), page.locator('form[action="/check-now"] button').click()]);
      const back = new URL(page.url());
      assert.equal(back.pathname, '/certificates');
      assert.equal(back.searchParams.get('q'), 'notice', 'the page keeps its own query');
      assert.deepEqual(await noticesOn(page), [want.checked]);
    });

    await t.test('a certificate from the short form', async () => {
      await page.goto(url('/certificates'));
      assert.deepEqual(await noticesOn(page), [], 'no notice without an action');
      if (!(await page.locator('main details.quick-new[open]').count())) await page.click('main details.quick-new > summary');
      const form = page.locator('main details.quick-new form');
      await form.locator('#common_name').fill(name);
      await form.locator('#account_email').fill('ops@example.test');
      await Promise.all([page.waitForURL(/\/certificates\?notice=/), form.locator('button[type="submit"]').first().click()]);
      assert.deepEqual(await noticesOn(page), [want.cert]);
      await own.screenshot(`cert-created-${lang}`);
    });
    const certID = queryDatabase(srv.dbPath, `SELECT id FROM certificates WHERE common_name = '${name}'`)[0];
    assert.ok(certID, 'the certificate is stored');

    await t.test('a project', async () => {
      await page.goto(url('/projects/new'));
      await page.fill('#name', `Project ${lang}`);
      await Promise.all([page.waitForURL(/notice=project_saved/), page.locator('main form[data-fetch-submit] [type="submit"]').click()]);
      assert.deepEqual(await noticesOn(page), [want.project]);
    });

    await t.test('credentials saved, then deleted', async () => {
      await page.goto(url('/credentials'));
      await page.fill('#cred_name', `creds-${lang}`);
      await page.locator('#cred_provider').selectOption({ value: 'hetzner' });
      await page.fill('#cred_secrets', 'HETZNER_API_TOKEN=secret');
      await Promise.all([page.waitForURL(/notice=credential_saved/), page.locator('#cred-form [type="submit"]').click()]);
      assert.deepEqual(await noticesOn(page), [want.credSaved]);
      page.once('dialog', (d) => d.accept());
      await Promise.all([page.waitForURL(/notice=credential_deleted/),
        page.locator('form[action$="/delete"] button[type="submit"]').first().click()]);
      assert.deepEqual(await noticesOn(page), [want.credDeleted]);
    });

    await t.test('a deployment', async () => {
      await page.goto(url(`/certificates/${certID}/tasks/new`));
      await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
      await page.check('[data-mode][value="server"]');
      await page.click('[data-card="file"]');
      await page.fill('[data-fields="file"] [data-cfg="path"]', `/tmp/qv-notice-${lang}`);
      await Promise.all([page.waitForURL(url(`/certificates/${certID}?notice=task_added`)),
        page.locator('[data-form-el] [type="submit"]').first().click()]);
      assert.deepEqual(await noticesOn(page), [want.task]);
      await own.screenshot(`task-added-${lang}`);
    });
    own.check();

  });
}
