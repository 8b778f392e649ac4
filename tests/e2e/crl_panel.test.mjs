// The revocation-list pieces on the page test host in Chromium: a CA's
// panel whose list ran out shows "expired", its sign-now form is sent by
// the page script so the refusal of an expired CA is shown in place, the
// copy button puts the address on the clipboard; and the settings
// section's "Use the server name" fills the address field and submits
// nothing. Screenshots in English and German.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });

test('expired list, the refused signing shown in place, the copied address', async () => {
  const { page, b } = env;
  await env.b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.host.baseURL });
  for (const [lang, expired, refusal, previous] of [
    ['en', 'expired', 'The CA Fixture TLS CA has expired.', 'Key compromise'],
    ['de', 'abgelaufen', 'Die CA Fixture TLS CA ist abgelaufen.', 'Schlüssel kompromittiert'],
  ]) {
    await env.b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
    b.allowConsoleError(/status of 400/);
    await page.goto(env.url('/test/crl-ca-page'));
    const panel = page.locator('#crl');
    const badge = panel.locator('span.badge', { hasText: expired });
    await badge.waitFor();
    assert.match(await badge.getAttribute('class'), /text-crit/);
    await panel.locator('tbody tr').first().locator('.badge', { hasText: previous }).waitFor();
    assert.equal(await panel.locator('tbody tr').nth(1).locator('a').count(), 0, 'a deleted certificate has no link');
    await b.screenshot(`crl-panel-expired-${lang}`);

    await panel.locator('form button[type="submit"]').click();
    await panel.locator('[data-form-error]').filter({ hasText: refusal }).waitFor();
    assert.match(page.url(), /\/test\/crl-ca-page$/, 'the page stays');
    b.check();
  }
  await page.locator('#crl button[data-url]').click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, 'http://crl.corp.example/crl/crl-fixture.crl');
});

test('"Use the server name" fills the address field and submits nothing', async () => {
  const { page, b } = env;
  await env.b.context.setExtraHTTPHeaders({ 'Accept-Language': 'en' });
  await page.goto(env.url('/test/crl-section'));
  const field = page.locator('#crl_url');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'http://srv01.corp.example', 'the suggestion stands in the empty field');
  await field.fill('');
  let posts = 0;
  page.on('request', (req) => { if (req.method() === 'POST') posts += 1; });
  await page.getByRole('button', { name: 'Use the server name' }).click();
  assert.equal(await field.inputValue(), 'http://srv01.corp.example');
  assert.equal(posts, 0);
  await b.screenshot('crl-section-suggestion-en');
});
