// Buttons as the browser draws them, against the built quorvane-server on
// loopback: on the first-run form and every main page of an administrator
// (the settings sections, the audit view, the local CA tree and a CA's page
// with its revocation list), in both themes, each element with a tone class
// carries the base class and shows a box (a background or a border), not
// text alone. A certificate goes to a CA on a closed port and every
// outbound request to a dead proxy.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { makeCA } from './lib/localca.mjs';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { createCertificateThroughAPI, freePort, startServer } from './lib/server.mjs';

const TOKEN = 'e2e-buttons-token-0123456789abcdef';
let srv = null;
let b = null;
let ca = null;
let certID = '';
before(async () => {
  srv = await startServer({ deadProxy: true, serverConfig: [`  api_token: "${TOKEN}"`] });
  certID = await createCertificateThroughAPI(srv, TOKEN, {
    common_name: 'shop.example.test', challenge: 'http-01', account_email: 'ops@example.test',
    ca: `https://127.0.0.1:${await freePort()}/dir`,
  });
  const curl = sessionCurl(srv.baseURL);
  ca = makeCA(curl, srv.session('root-admin', 'admin'), 'Buttons');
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

// Every element of the page with a "btn-" class that is shown: its classes,
// its text and whether its box can be seen.
const toneButtons = (page) => page.evaluate(() => {
  const seen = (c) => c && c !== 'transparent' && !/^rgba\(.*,\s*0\)$/.test(c);
  return [...document.querySelectorAll('[class*="btn-"]')]
    .filter((e) => [...e.classList].some((c) => c.startsWith('btn-')))
    .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')
    .map((e) => {
      const st = getComputedStyle(e);
      const border = parseFloat(st.borderTopWidth) > 0 && seen(st.borderTopColor);
      return {
        what: `<${e.tagName.toLowerCase()} class="${e.className}"> ${e.textContent.trim().slice(0, 40)}`,
        base: e.classList.contains('btn'),
        box: seen(st.backgroundColor) || st.backgroundImage !== 'none' || border,
        flex: st.display === 'inline-flex' || st.display === 'flex',
      };
    });
});

function expectButtons(found, where) {
  assert.ok(found.length > 0, `${where}: no button found`);
  for (const f of found) {
    assert.ok(f.base, `${where}: ${f.what} lacks the class "btn"`);
    assert.ok(f.box, `${where}: ${f.what} shows no background or border`);
    assert.ok(f.flex, `${where}: ${f.what} does not lay out icon and text in one row`);
  }
}

const pages = () => [
  '/', '/certificates', `/certificates/${certID}`, '/credentials', '/account/password', '/notifications', '/audit?q=login',
  '/ca', `/ca/${ca.sub}`,
];
const sections = ['update', 'web', 'server', 'https', 'challenge', 'crl', 'dns', 'auth', 'account', 'ldap', 'agents',
  'proxy', 'logging'];

// A fresh server answers the sign-in address with its first-run form.
test('the first-run form at the sign-in address draws its button as a button', async () => {
  b = await launchBrowser({ baseURL: srv.baseURL });
  await b.page.goto(`${srv.baseURL}/login`);
  expectButtons(await toneButtons(b.page), '/login');
  await b.screenshot('login');
});

for (const theme of ['light', 'dark']) {
  test(`every button of the main pages and the settings sections has its box (${theme})`, async (t) => {
    // Its own browser: the file's afterEach also runs after each subtest.
    const own = await signedInBrowser(srv.baseURL, srv.session('ann', 'admin'));
    try {
      own.allowConsoleError(/status of 50\d/);
      await own.page.goto(`${srv.baseURL}/login`);
      await own.page.evaluate((v) => localStorage.setItem('dorvik-theme', v), theme);
      for (const p of pages()) {
        await t.test(p, async () => {
          await own.page.goto(`${srv.baseURL}${p}`);
          expectButtons(await toneButtons(own.page), p);
        });
      }
      for (const s of sections) {
        await t.test(`settings ${s}`, async () => {
          await own.page.goto(`${srv.baseURL}/settings?s=${s}`);
          await own.page.locator('#settings-dialog[open] .set-panel').waitFor();
          expectButtons(await toneButtons(own.page), `/settings?s=${s}`);
          if (s === 'account' || s === 'server') await own.screenshot(`settings-${s}-${theme}`);
        });
      }
      await own.page.goto(`${srv.baseURL}/`);
      await own.screenshot(`dashboard-${theme}`);
      await own.page.goto(`${srv.baseURL}/ca/${ca.sub}`);
      await own.screenshot(`ca-${theme}`);
      own.check();
    } finally {
      await own.close();
    }
  });
}
