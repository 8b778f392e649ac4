// A certificate table far longer than the window, in Chromium on the page
// test host, in English and German: the rows off screen are left unrendered
// until they come near, so the last row is checked once scrolled to: its
// names and texts show, its error popover opens against the window (not
// clipped by its row), its toggle opens the task row and its delete button
// asks in the page's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });

const texts = {
  en: { confirm: 'Delete this domain definition?', expires: 'in 90 days' },
  de: { confirm: 'Diese Domain-Definition löschen?', expires: 'in 90 Tagen' },
};

// Rows drawn for the first time near the window change the page's height,
// which can move it a little; a scroll closes open popovers, so the test
// waits until the window stays put and clicks where the element then is.
const settled = () => env.page.evaluate(() => new Promise((resolve) => {
  let last = NaN, still = 0;
  const tick = () => {
    still = window.scrollY === last ? still + 1 : 0;
    last = window.scrollY;
    if (still >= 3) resolve(); else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}));
// The window only: a whole-page picture would draw every row and move it.
const shot = async (name) => {
  const dir = process.env.E2E_OUT || 'e2e-out';
  fs.mkdirSync(dir, { recursive: true });
  await env.page.screenshot({ path: path.join(dir, `${name}.png`) });
};
const clickInPlace = async (locator) => {
  const box = await locator.boundingBox();
  await env.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
};

for (const [lang, want] of Object.entries(texts)) {
  test(`the last of 400 rows works once scrolled to (${lang})`, async () => {
    await env.b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: env.host.baseURL }]);
    await env.page.setViewportSize({ width: 1280, height: 800 });
    await env.page.goto(env.url('/test/page/certs-long'));
    const row = env.page.locator('tr:has(a[href="/certificates/long1399"])');
    assert.equal(await env.page.locator('#certs tbody > tr:not([hidden])').count(), 400);
    await row.scrollIntoViewIfNeeded();
    await settled();

    const shown = await row.evaluate((tr) => {
      const size = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
      return {
        name: tr.querySelector('td a').textContent,
        sans: tr.querySelector('td .text-xs').textContent,
        expiry: tr.querySelector('td:nth-child(5) div').textContent,
        drawn: [...tr.querySelectorAll('td a, td button')].every(size),
        inWindow: tr.getBoundingClientRect().top < window.innerHeight && tr.getBoundingClientRect().bottom > 0,
      };
    });
    assert.deepEqual(shown, {
      name: 'site1399.example.org', sans: 'www.site1399.example.org', expiry: want.expires, drawn: true, inWindow: true,
    });
    await shot(`certs-long-last-row-${lang}`);

    // The popover's panel is placed against the window, just below its
    // summary and wider than its cell (no containment of the row holds it).
    await clickInPlace(row.locator('details.err-pop summary'));
    await env.page.waitForFunction(() => document.querySelector('details.err-pop[open] .err-pop-panel')?.style.top);
    const pop = await row.evaluate((tr) => {
      const summary = tr.querySelector('details.err-pop summary').getBoundingClientRect();
      const panel = tr.querySelector('.err-pop-panel').getBoundingClientRect();
      const cell = tr.querySelector('details.err-pop').closest('td').getBoundingClientRect();
      const x = panel.left + panel.width / 2, y = panel.top + panel.height / 2;
      return {
        wider: panel.width > cell.width,
        below: Math.abs(panel.top - (summary.bottom + 6)) < 1,
        // Nothing found there (outside the window) is no panel either.
        onTop: document.elementFromPoint(x, y)?.closest('.err-pop-panel') != null,
      };
    });
    assert.deepEqual(pop, { wider: true, below: true, onTop: true });
    await shot(`certs-long-popover-${lang}`);
    await env.page.keyboard.press('Escape');

    const toggle = row.locator('button.task-toggle');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const tasks = env.page.locator('tr:has(a[href="/certificates/long1399"]) + tr li');
    assert.equal(await tasks.count(), 1);
    assert.ok((await tasks.first().boundingBox()).height > 0, 'the task row is drawn');

    const prompts = [];
    env.page.once('dialog', async (d) => {
      prompts.push(d.message());
      await d.dismiss();
    });
    await row.locator('form[action="/certificates/long1399/delete"] button').click();
    await env.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    assert.deepEqual(prompts, [want.confirm]);
  });
}
