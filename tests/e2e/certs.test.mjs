// The certificate fragments in Chromium, on the page test host: the task
// toggle of the certificate table, the error popover placed by the page
// script, the delete confirmation, and the problem-report dialog with its
// preview switch and its reopening at load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);
const PROJECT = '#project-0123456789abcdef0123456789abcdef';

// The logo route answers 501 on the test host: the images fail quietly.
async function open(path) {
  env.b.allowConsoleError(/status of 501/);
  await env.page.goto(url(path));
}

test('the toggle opens the hidden deployment row and swaps its icons', async () => {
  await open('/test/page/certs');
  const toggle = env.page.locator(`${PROJECT} button.task-toggle`).first();
  const state = () => toggle.evaluate((b) => {
    const row = b.closest('tr').nextElementSibling;
    const icons = [...b.querySelectorAll('svg')].map((s) => getComputedStyle(s).display !== 'none');
    return { hidden: row.hidden, shown: row.getBoundingClientRect().height > 0, expanded: b.ariaExpanded, icons };
  });
  assert.deepEqual(await state(), { hidden: true, shown: false, expanded: 'false', icons: [true, false] });
  await toggle.click();
  assert.deepEqual(await state(), { hidden: false, shown: true, expanded: 'true', icons: [false, true] });
  assert.equal(await env.page.locator(`${PROJECT} tbody tr:nth-child(2) li`).count(), 2, 'both tasks listed');
  await env.b.screenshot('certs-open-row');
  await toggle.click();
  assert.deepEqual(await state(), { hidden: true, shown: false, expanded: 'false', icons: [true, false] });
});

test('the error popover opens where the page script places it and closes on scroll', async (t) => {
  for (const width of [1280, 520]) {
    await t.test(`${width} px`, async () => {
      await env.page.setViewportSize({ width, height: 800 });
      await open('/test/page/certs');
      // Room to scroll.
      await env.page.evaluate(() => { document.getElementById('tall').style.height = '3000px'; });
      const pop = env.page.locator(`${PROJECT} details.err-pop`).first();
      await pop.locator('summary').click();
      // The toggle event that places the panel comes in a task of its own.
      await env.page.waitForFunction(() => document.querySelector('details.err-pop[open] .err-pop-panel')?.style.top);
      const m = await pop.evaluate((d) => {
        const s = d.querySelector('summary').getBoundingClientRect();
        const panel = d.querySelector('.err-pop-panel');
        const p = panel.getBoundingClientRect();
        return {
          open: d.open, summaryBottom: s.bottom, summaryLeft: s.left, top: p.top, left: p.left, width: p.width,
          right: p.right, text: panel.textContent, window: window.innerWidth,
          position: getComputedStyle(panel).position,
        };
      });
      assert.equal(m.open, true);
      assert.equal(m.position, 'fixed');
      assert.ok(Math.abs(m.top - (m.summaryBottom + 6)) < 1, `top ${m.top} vs summary bottom ${m.summaryBottom}`);
      const left = Math.max(16, Math.min(m.summaryLeft, m.window - m.width - 16));
      assert.ok(Math.abs(m.left - left) < 1, `left ${m.left} vs ${left}`);
      assert.ok(m.right <= m.window - 15, 'the panel stays inside the window');
      assert.match(m.text, /rateLimited>\ntoo many certificates & retries/);
      await env.b.screenshot(`certs-error-popover-${width}`);
      await env.page.evaluate(() => window.scrollBy(0, 200));
      await env.page.waitForFunction(() => document.querySelectorAll('details.err-pop[open]').length === 0);
    });
  }
  await env.page.setViewportSize({ width: 1280, height: 800 });
});

test('a dismissed confirmation sends no delete', async (t) => {
  const cases = [
    { name: 'certificate', form: `${PROJECT} form[action="/certificates/c1/delete"]`, prompt: 'Delete this domain definition?' },
    { name: 'project', form: `${PROJECT} form[action$="/delete"][action^="/projects/"]`,
      prompt: 'Delete project Shop? Its domains stay, without a project and with the DNS credentials they have.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await open('/test/page/certs');
      const posts = [];
      const watch = (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); };
      env.page.on('request', watch);
      const prompts = [];
      env.page.once('dialog', async (d) => {
        prompts.push(d.message());
        await d.dismiss();
      });
      await env.page.locator(`${c.form} button[type="submit"]`).click();
      // A request started by the click would be on its way by the next frame.
      await env.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      env.page.off('request', watch);
      assert.deepEqual(prompts, [c.prompt]);
      assert.deepEqual(posts, []);
    });
  }
});

test('the problem button opens its modal dialog and the replace box swaps the previews', async () => {
  await open('/test/page/certs');
  const dialog = env.page.locator('dialog#problem-t2');
  assert.equal(await dialog.evaluate((d) => d.open), false);
  await env.page.click('button[data-problem-open="t2"]');
  assert.equal(await dialog.evaluate((d) => d.open && d.matches(':modal')), true);
  const previews = () => dialog.evaluate((d) => ['[data-redacted]', '[data-plain]']
    .map((s) => d.querySelector(s).checkVisibility()));
  assert.deepEqual(await previews(), [true, false]);
  await dialog.locator('input[name="replace"]').uncheck();
  assert.deepEqual(await previews(), [false, true]);
  assert.equal(await dialog.locator('[data-plain]').textContent(), '{\n  "domain": "shop.example.org"\n}');
  await dialog.locator('input[name="replace"]').check();
  assert.deepEqual(await previews(), [true, false]);
  await env.b.screenshot('certs-problem-dialog');
  await dialog.locator('button[title="Close"]').click();
  assert.equal(await dialog.evaluate((d) => d.open), false);
  await env.page.click('button[data-problem-open="t2"]');
  await dialog.locator('button', { hasText: 'Cancel' }).click();
  assert.equal(await dialog.evaluate((d) => d.open), false);
});

test('data-reopen opens the dialog at load', async (t) => {
  await t.test('whole page', async () => {
    await open('/test/page/certs-reopen');
    const dialog = env.page.locator('dialog#problem-t2');
    assert.equal(await dialog.evaluate((d) => d.open && d.matches(':modal')), true);
  });
  await t.test('boosted navigation runs the script of the swapped page', async () => {
    await open('/test/page/certs');
    assert.equal(await env.page.locator('dialog[open]').count(), 0);
    await env.page.evaluate(() => window.htmx.ajax('GET', '/test/page/certs-reopen', { target: 'main', select: 'main', swap: 'outerHTML' }));
    await env.page.locator('dialog#problem-t2[open]').waitFor();
    assert.equal(await env.page.locator('dialog#problem-t2').evaluate((d) => d.matches(':modal')), true);
  });
});
