// First-run setup and sign-in in Chromium against quorvane-server.exe of
// the Windows build under wine: its setup page in both languages, the
// password chosen in German, then signed out and in again in English.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signInFixture, submitForm } from './lib/signin.mjs';
import { startServer } from './lib/server.mjs';

const { running, browser } = signInFixture();

const { QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, QV_WINDOWS_SERVER } = process.env;

test('the Windows server under wine sets up its administrator and signs in, in English and German', async () => {
  assert.ok(QV_WINE_RUN && QV_WINDOWS_SERVER, 'QV_WINE_RUN and QV_WINDOWS_SERVER are set (run the test through ctest)');
  const srv = await startServer({ command: ['bash', QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, QV_WINDOWS_SERVER] });
  running.push(srv);
  const b = await browser({ baseURL: srv.baseURL });
  const { page } = b;

  // The sign-in page sends this computer on to the setup, in either language.
  const heading = { en: 'First-time setup', de: 'Ersteinrichtung' };
  for (const lang of ['en', 'de']) {
    await page.goto(`${srv.baseURL}/lang/${lang}`);
    await page.goto(`${srv.baseURL}/login`);
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.locator('html').getAttribute('lang'), lang);
    assert.match(await page.locator('body').innerText(), new RegExp(heading[lang]));
    await b.screenshot(`windows-setup-${lang}`);
  }

  // German is chosen last: the setup ends signed in on the German dashboard.
  await submitForm(page, { new_password: 'windows-password', confirm_password: 'windows-password' });
  assert.equal(page.url(), `${srv.baseURL}/`);
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  await b.screenshot('windows-setup-done-de');
  assert.ok((await b.context.cookies(srv.baseURL)).some((c) => c.name === 'quorvane_session'));

  // Signed out (the form of the closed user menu), the chosen password signs in again in English.
  await Promise.all([page.waitForURL((url) => url.pathname === '/login'),
    page.locator('form[action="/logout"]').first().evaluate((form) => form.requestSubmit())]);
  await page.goto(`${srv.baseURL}/lang/en`);
  await page.goto(`${srv.baseURL}/login`);
  assert.equal(new URL(page.url()).pathname, '/login');
  await b.screenshot('windows-signin-en');
  const wrong = await submitForm(page, { username: 'admin', password: 'not-the-password' });
  assert.equal(wrong.status(), 401);
  await submitForm(page, { username: 'admin', password: 'windows-password' });
  assert.equal(page.url(), `${srv.baseURL}/`);
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  await b.screenshot('windows-signed-in-en');
});
