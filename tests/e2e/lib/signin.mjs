// Shared by the sign-in browser tests: browsers that expect refused pages,
// form submission, and Argon2id hashes for test configs.
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './browser.mjs';

// Pages answered with a refusal log a console error; they are expected here.
const REFUSED = /status of (401|403|429|501|503)/;

// A browser that list keeps for closing; refused pages are no console error.
export async function refusingBrowser(list, options) {
  const b = await launchBrowser(options);
  b.allowConsoleError(REFUSED);
  list.push(b);
  return b;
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
