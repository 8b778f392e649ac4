// Shared by the sign-in browser tests: browsers that expect refused pages,
// form submission, and Argon2id hashes for test configs.
import { after, afterEach } from 'node:test';
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './browser.mjs';

// Pages answered with a refusal log a console error; they are expected here.
const REFUSED = /status of (401|403|429)/;

// The servers and browsers of a test file, checked and closed after each
// test: push servers onto running; browser(options) launches one for which
// refused pages are no console error.
export function signInFixture() {
  const running = [];
  const browsers = [];
  after(async () => {
    for (const b of browsers) await b.close();
    for (const s of running) await s.stop();
  });
  afterEach(async () => {
    for (const b of browsers.splice(0)) {
      b.check();
      await b.close();
    }
    for (const s of running.splice(0)) await s.stop();
  });
  async function browser(options) {
    const b = await launchBrowser(options);
    b.allowConsoleError(REFUSED);
    browsers.push(b);
    return b;
  }
  return { running, browser };
}

// Fills the page's form fields and submits it; resolves with the POST's answer
// once the resulting page has loaded. A new password's hash takes a while in
// a sanitizer build, hence the longer bound.
export async function submitForm(page, fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`input[name="${name}"]`, value);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
    // The form of the fields: the page frame has forms of its own.
    page.locator('form', { has: page.locator(`input[name="${Object.keys(fields)[0]}"]`) })
      .locator('button[type="submit"]').click(),
  ]);
  await page.waitForLoadState('load', { timeout: 60_000 });
  return answer;
}

// An Argon2id hash of password in the stored form, cheap enough for tests.
export function argon2(password) {
  return execFileSync('argon2', ['e2e-salt-1234', '-id', '-t', '2', '-m', '12', '-p', '1', '-e'],
    { input: password, encoding: 'utf8' }).trim();
}
