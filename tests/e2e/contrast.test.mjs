// Colour contrast as WCAG AA asks it, against the built quorvane-server with
// a realistic installation, in both themes: every visible text of a few
// pages against the background it is drawn on (the colours of its
// ancestors laid over each other down to the page's own colour, every stop
// of a gradient taken in turn) keeps 4.5:1, large text 3:1; and in the
// light theme the rules between table rows take its border colour.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { htmxSettled, launchBrowser } from './lib/browser.mjs';
import { ADMIN, addCredential, signInAdmin, startInstallation } from './lib/installation.mjs';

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
    // Every opaque colour el's content may be drawn on.
    const cache = new Map();
    const under = (el) => {
      if (!el) return [[255, 255, 255, 1]];
      if (cache.has(el)) return cache.get(el);
      const st = getComputedStyle(el);
      const below = st.backgroundColor && parse(st.backgroundColor)?.[3] === 1 ? [[0, 0, 0, 1]] : under(el.parentElement);
      const colour = parse(st.backgroundColor) ?? [0, 0, 0, 0];
      let out = below.map((c) => over(colour, c));
      const stops = st.backgroundImage.includes('gradient') ? colours(st.backgroundImage) : [];
      if (stops.length > 0) out = out.flatMap((c) => stops.map((s) => over(s, c)));
      cache.set(el, out);
      return out;
    };
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) return false;
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
      // Disabled controls are exempt, and so are the parts a script shows dimmed while it works.
      for (let e = el; e; e = e.parentElement) {
        if (e.matches(':disabled') || Number(getComputedStyle(e).opacity) < 1) return false;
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
      const fg = parse(st.color);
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
