// The stylesheet as the browser computes it for the frame: both themes,
// the header at narrow widths, badge sizes inside the settings panel, and
// screenshots of both themes (in the build folder, to look at).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);

async function showTheme(theme, path) {
  await env.page.goto(url('/test/page/empty'));
  await env.page.evaluate((t) => localStorage.setItem('dorvik-theme', t), theme);
  await env.page.goto(url(path));
}

const visible = (selector) => env.page.locator(selector).evaluateAll((els) =>
  els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.getAttribute('src') ?? e.className));

test('each theme has its background, brand mark and toggle icon', async (t) => {
  const cases = [
    { theme: 'dark', bg: 'rgb(6, 11, 24)', glows: 3, logo: ['/static/logo-dark.svg'], icon: ['theme-icon-dark'] },
    { theme: 'light', bg: 'rgb(238, 242, 248)', glows: 2, logo: ['/static/logo.svg'], icon: ['theme-icon-light'] },
  ];
  for (const c of cases) {
    await t.test(c.theme, async () => {
      await env.page.setViewportSize({ width: 1280, height: 800 });
      await showTheme(c.theme, '/test/page/tools?title=Agents&major=2&update=9.9.9');
      assert.equal(await env.page.getAttribute('html', 'data-theme'), c.theme);
      const bg = await env.page.evaluate(() => ({
        colour: getComputedStyle(document.body).backgroundColor,
        layer: getComputedStyle(document.body, '::before').backgroundImage,
      }));
      assert.equal(bg.colour, c.bg);
      assert.equal(bg.layer.match(/radial-gradient/g)?.length, c.glows);
      assert.deepEqual(await visible('header img.brand-logo'), c.logo);
      assert.deepEqual(await visible('#tools button > span'), c.icon);
      await env.b.screenshot(`frame-${c.theme}`);
      const menu = env.page.locator('details.user-menu').nth(1);
      await menu.locator('summary').click();
      await env.b.screenshot(`user-menu-${c.theme}`);
      await env.page.keyboard.press('Escape');
    });
  }
});

test('the header narrows with the window', async (t) => {
  const cases = [
    { width: 1280, ownRow: false, labels: 7, wordmark: true, barPadding: '24px', menu: false },
    { width: 1200, ownRow: false, labels: 1, wordmark: true, barPadding: '24px', menu: false },
    { width: 700, ownRow: true, labels: 0, wordmark: true, barPadding: '24px', menu: false },
    // On a phone the items open from the menu button, each with its name.
    { width: 470, ownRow: true, labels: 7, wordmark: false, barPadding: '12px', menu: true },
  ];
  await showTheme('light', '/test/page/empty?title=Agents');
  for (const c of cases) {
    await t.test(`${c.width} px`, async () => {
      await env.page.setViewportSize({ width: c.width, height: 800 });
      const menu = env.page.locator('details.nav-menu');
      assert.equal(await menu.locator('summary').isVisible(), c.menu, 'the menu button');
      if (c.menu) {
        assert.equal(await env.page.locator('.app-nav').isVisible(), false, 'closed, the menu hides the items');
        await menu.locator('summary').click();
      }
      const m = await env.page.evaluate(() => {
        const brand = document.querySelector('.app-bar > a').getBoundingClientRect();
        const nav = document.querySelector('.app-nav').getBoundingClientRect();
        const bar = document.querySelector('.app-bar');
        return {
          ownRow: nav.top >= brand.bottom,
          navFullWidth: Math.abs(nav.width - (bar.clientWidth - parseFloat(getComputedStyle(bar).paddingLeft) -
            parseFloat(getComputedStyle(bar).paddingRight))) < 1,
          labels: [...document.querySelectorAll('.app-nav .nav-label')].filter((l) => getComputedStyle(l).display !== 'none').length,
          activeLabel: getComputedStyle(document.querySelector('.nav-link-active .nav-label')).display !== 'none',
          // The active item alone carries nav-link-active, and is laid out as the others.
          itemsAlike: new Set([...document.querySelectorAll('.app-nav a')].map((a) => {
            const st = getComputedStyle(a);
            return [st.display, st.paddingTop, st.paddingLeft, st.borderRadius].join(' ');
          })).size === 1,
          wordmark: getComputedStyle(document.querySelector('.app-bar .wordmark')).display !== 'none',
          barPadding: getComputedStyle(bar).paddingLeft,
        };
      });
      assert.equal(m.ownRow, c.ownRow);
      if (c.ownRow) assert.equal(m.navFullWidth, true, 'the navigation takes the whole row');
      assert.equal(m.labels, c.labels);
      assert.equal(m.itemsAlike, true, 'every item has the same box');
      assert.equal(m.activeLabel, c.labels > 0);
      assert.equal(m.wordmark, c.wordmark);
      assert.equal(m.barPadding, c.barPadding);
      await env.b.screenshot(`header-${c.width}`);
      if (c.menu) await menu.locator('summary').click();
    });
  }
  await env.page.setViewportSize({ width: 1280, height: 800 });
});

test('a badge is 13 px inside the settings panel and 12 px on a page', async () => {
  await env.page.goto(url('/test/page/badge?title=Settings&standalone=1'));
  await env.page.waitForFunction(() => document.getElementById('settings-dialog').open);
  const inPanel = await env.page.locator('#panel-badge').evaluate((el) => [getComputedStyle(el).fontSize, getComputedStyle(el).lineHeight]);
  assert.deepEqual(inPanel, ['13px', '20px']);
  await env.b.screenshot('settings-standalone');
  await env.page.goto(url('/test/page/badge'));
  const onPage = await env.page.locator('#page-badge').evaluate((el) => [getComputedStyle(el).fontSize, getComputedStyle(el).lineHeight]);
  assert.deepEqual(onPage, ['12px', '16px']);
});
