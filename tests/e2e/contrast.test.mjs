// Colour contrast as WCAG AA asks it, against the built quorvane-server with
// a realistic installation, in both themes: every visible text of a few
// pages against the background it is drawn on (the colours of its
// ancestors laid over each other down to the page's own colour, every stop
// of a gradient taken in turn) keeps 4.5:1, large text 3:1; and in the
// light theme the rules between table rows take its border colour. A text
// faded by its own or an ancestor's opacity is measured as it is drawn.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled, launchBrowser } from './lib/browser.mjs';
import { ADMIN, addCredential, signInAdmin, startInstallation } from './lib/installation.mjs';
import { APPS, AgentDetailFixture, rowOf } from './lib/agent_detail.mjs';

let inst = null;
let b = null;
before(async () => {
  inst = await startInstallation();
  b = await launchBrowser({ baseURL: inst.srv.baseURL, viewport: { width: 1366, height: 900 } });
  await signInAdmin(b, inst.srv, 'en');
  await addCredential(b.page, inst.srv.baseURL, 'hetzner-production');
});
after(async () => {
  await b?.close();
  await inst?.srv.stop();
});

const url = (p) => `${inst.srv.baseURL}${p}`;

async function showTheme(theme, path) {
  await b.page.goto(url('/'));
  await b.page.evaluate((t) => localStorage.setItem('dorvik-theme', t), theme);
  await b.page.goto(url(path));
  assert.equal(await b.page.getAttribute('html', 'data-theme'), theme);
}

// The texts below their contrast level, as "'text' ratio (fg on bg)".
function lowContrast(page) {
  return page.evaluate(() => {
    // rgb()/rgba() and color(srgb …) as Chromium computes them: [r, g, b, a] in 0..255 and 0..1.
    const parse = (css) => {
      let m = /^rgba?\(([^)]*)\)$/.exec(css);
      if (m) {
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p[3] ?? 1];
      }
      m = /^color\(srgb ([^)]*)\)$/.exec(css);
      if (m) {
        const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
        return [p[0] * 255, p[1] * 255, p[2] * 255, p[3] ?? 1];
      }
      return null;
    };
    const colours = (image) => (image.match(/rgba?\([^)]*\)|color\(srgb [^)]*\)/g) ?? []).map(parse);
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const lum = (c) => {
      const ch = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
    };
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    // How much el is faded by its own opacity and every ancestor's: a faded
    // group draws its texts and backgrounds that much lighter over what lies below.
    const fades = new Map();
    const fade = (el) => {
      if (!el) return 1;
      if (!fades.has(el)) fades.set(el, Number(getComputedStyle(el).opacity) * fade(el.parentElement));
      return fades.get(el);
    };
    const faded = (c, el) => (c ? [c[0], c[1], c[2], c[3] * fade(el)] : c);
    // Every opaque colour el's content may be drawn on.
    const cache = new Map();
    const under = (el) => {
      if (!el) return [[255, 255, 255, 1]];
      if (cache.has(el)) return cache.get(el);
      const st = getComputedStyle(el);
      const colour = faded(parse(st.backgroundColor) ?? [0, 0, 0, 0], el);
      const below = colour[3] === 1 ? [[0, 0, 0, 1]] : under(el.parentElement);
      let out = below.map((c) => over(colour, c));
      const stops = st.backgroundImage.includes('gradient') ? colours(st.backgroundImage) : [];
      if (stops.length > 0) out = out.flatMap((c) => stops.map((s) => over(faded(s, el), c)));
      cache.set(el, out);
      return out;
    };
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) return false;
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
      // Controls that cannot be used now are exempt: disabled ones, and the
      // parts a script shows dimmed while it works. A text that is faded
      // only for looks is measured faded.
      for (let e = el; e; e = e.parentElement) {
        if (e.matches(':disabled, [aria-disabled="true"]')) return false;
        const st = getComputedStyle(e);
        if (Number(st.opacity) < 1 && ['not-allowed', 'wait'].includes(st.cursor)) return false;
      }
      return true;
    };
    const low = [];
    for (const el of document.body.querySelectorAll('*')) {
      if (['SCRIPT', 'STYLE', 'svg', 'title', 'OPTION', 'SELECT', 'TEXTAREA'].includes(el.tagName)) continue;
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (!text || !shown(el)) continue;
      const st = getComputedStyle(el);
      const size = parseFloat(st.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const fg = faded(parse(st.color), el);
      for (const bg of under(el)) {
        const r = ratio(over(fg, bg), bg);
        if (r + 1e-6 < need) {
          low.push(`'${text.slice(0, 40)}' ${r.toFixed(2)} (${st.color} on rgb(${bg.slice(0, 3).map(Math.round).join(', ')}))`);
          break;
        }
      }
    }
    return low;
  });
}

const PAGES = ['/', '/certificates', '/credentials'];

for (const theme of ['light', 'dark']) {
  test(`every text keeps its contrast (${theme})`, async (t) => {
    const paths = [...PAGES, `/certificates/${inst.long.id}`];
    for (const path of paths) {
      await t.test(path, async () => {
        await showTheme(theme, path);
        await b.screenshot(`contrast-${theme}-${path.replace(/[^a-z0-9]+/gi, '-')}`);
        assert.deepEqual(await lowContrast(b.page), []);
      });
    }
    await t.test('the two-factor set-up in the settings dialog', async () => {
      await showTheme(theme, '/settings?s=account');
      await b.page.locator('#settings-dialog[open]').waitFor();
      await b.page.fill('#twofa_password', ADMIN.password);
      await Promise.all([
        b.page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 60_000 }),
        b.page.locator('form', { has: b.page.locator('#twofa_password') }).locator('button[type="submit"]').click(),
      ]);
      await b.page.locator('#set-body code').waitFor();
      await htmxSettled(b.page);
      await b.screenshot(`contrast-${theme}-twofactor`);
      assert.deepEqual(await lowContrast(b.page), []);
    });
    b.check();
  });
}

// An agent's discovered applications, each with the file it was found in,
// one of them ignored: the small lines of the list and of its two folds,
// which draw their lists faded, and the agents list with its facet counts.
test('the discovered applications keep their contrast, faded folds too', async (t) => {
  const f = new AgentDetailFixture('e2e-enrol-token-contrast-0123456789');
  let ab = null;
  try {
    await f.start([]);
    f.enroll('apps1', APPS.map((app) => ({ source: `/etc/${app.kind}/sites-enabled/${app.name.replace(/\W/g, '')}.conf`, ...app })));
    ab = await f.signedIn('operator', { width: 1366, height: 900 });
    const page = ab.page;
    await f.detail(page, 'apps1');
    await Promise.all([page.waitForURL(f.url(`/agents/${f.agents.apps1.id}`)),
      rowOf(page, 'blog').locator('button:text-is("Ignore")').click()]);
    await page.locator('details[data-fold="ignored"]').waitFor();
    for (const theme of ['light', 'dark']) {
      await t.test(`the agent's applications (${theme})`, async () => {
        await page.evaluate((v) => localStorage.setItem('dorvik-theme', v), theme);
        await f.detail(page, 'apps1');
        assert.equal(await page.getAttribute('html', 'data-theme'), theme);
        for (const fold of ['internal', 'ignored']) await page.locator(`details[data-fold="${fold}"] > summary`).click();
        // Every site ticked: the template choice, dimmed while it would not
        // be used, is in use.
        await page.locator('input[data-bulk-all]').check();
        assert.equal(await page.locator('[data-bulk-template].opacity-50').count(), 0);
        await page.locator('details[data-fold="internal"] div:text-is("from /etc/nginx/sites-enabled/intra.conf")').waitFor();
        await htmxSettled(page);
        // At the top, so the full-page picture shows the sticky header there.
        await page.evaluate(() => window.scrollTo(0, 0));
        await ab.screenshot(`contrast-${theme}-agent-apps`);
        assert.deepEqual(await lowContrast(page), []);
      });
      await t.test(`the agents list with its service filter, open and chosen (${theme})`, async () => {
        await page.goto(f.url('/agents'));
        const services = page.locator('main details:has(a[aria-pressed])');
        await services.locator('> summary').click();
        await htmxSettled(page);
        await ab.screenshot(`contrast-${theme}-agents`);
        assert.deepEqual(await lowContrast(page), []);
        await Promise.all([page.waitForURL(/\?/), services.locator('a[aria-pressed="false"]').first().click()]);
        await htmxSettled(page);
        assert.equal(await services.locator('a[aria-pressed="true"]').count(), 1);
        await ab.screenshot(`contrast-${theme}-agents-service`);
        assert.deepEqual(await lowContrast(page), []);
      });
    }
    ab.check();
  } finally {
    await ab?.close();
    await f.srv?.stop();
  }
});

// The dark theme draws its rules in faint white at more than one strength;
// the light theme has one border colour for them all.
test('rules between table rows take the light theme border colour', async (t) => {
  for (const path of ['/', '/certificates', '/audit']) {
    await t.test(path, async () => {
      await showTheme('light', path);
      const got = await b.page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.borderTop = '1px solid var(--border)';
        document.body.append(probe);
        const border = getComputedStyle(probe).borderTopColor;
        probe.remove();
        const rules = [...document.querySelectorAll('main tbody tr')].flatMap((tr) => {
          const st = getComputedStyle(tr);
          return [['top', st.borderTopWidth, st.borderTopColor], ['bottom', st.borderBottomWidth, st.borderBottomColor]]
            .filter(([, width]) => parseFloat(width) > 0).map(([, , colour]) => colour);
        });
        return { border, rules: [...new Set(rules)] };
      });
      assert.ok(got.rules.length > 0, 'the page has rules between rows');
      assert.deepEqual(got.rules, [got.border]);
    });
  }
  b.check();
});
