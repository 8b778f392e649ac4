// Debian's Chromium driven by playwright-core, one browser per test file,
// on a fresh temporary profile. Requests to any origin but the server's are
// aborted and fail the test; so do page errors and console errors that the
// test did not announce. Screenshots go into the build folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const OUT = process.env.E2E_OUT || path.resolve('e2e-out');
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// options.baseURL: the only origin pages may reach. options.testCA: the
// server's certificate comes from the test CA, whose errors are ignored.
// options.args: more Chromium flags.
export async function launchBrowser(options) {
  const origin = new URL(options.baseURL).origin;
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...(options.args ?? [])],
    viewport: options.viewport ?? { width: 1280, height: 800 },
    ignoreHTTPSErrors: Boolean(options.testCA),
    timeout: 30_000,
  });
  const blocked = [];
  const problems = [];
  // Failed answers with where they came from, shown beside an unannounced error.
  const failed = [];
  let allowed = [];
  await context.route((url) => url.origin !== origin, (route) => {
    blocked.push(route.request().url());
    return route.abort();
  });
  const watch = (page) => {
    page.setDefaultTimeout(10_000);
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('response', (r) => {
      if (r.status() < 400) return;
      const req = r.request();
      const from = req.redirectedFrom();
      failed.push(`${req.method()} ${r.url()} ${r.status()} (${req.resourceType()}, document ${page.url()}, ` +
        `referer ${req.headers().referer ?? 'none'}${from ? `, redirected from ${from.method()} ${from.url()}` : ''})`);
    });
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (!allowed.some((re) => re.test(m.text()))) problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  const page = context.pages()[0] ?? (await context.newPage());

  return {
    context,
    page,
    // Console errors matching re are expected until the next check().
    allowConsoleError(re) {
      allowed.push(re);
    },
    // Signs the browser in with a session cookie for the server's host.
    async signIn(cookieName, token) {
      await context.clearCookies();
      await context.addCookies([{ name: cookieName, value: token, url: origin }]);
    },
    // Fails on requests that left the server's origin and on unannounced errors.
    check() {
      const seen = { blocked: blocked.splice(0), problems: problems.splice(0), failed: failed.splice(0) };
      allowed = [];
      assert.deepEqual(seen.blocked, [], 'requests to other origins');
      assert.deepEqual(seen.problems, [], `page and console errors; failed answers: ${seen.failed.join('; ') || 'none'}`);
    },
    async screenshot(name, target = page) {
      fs.mkdirSync(OUT, { recursive: true });
      const file = path.join(OUT, `${name}.png`);
      await target.screenshot({ path: file, fullPage: true });
      return file;
    },
    async close() {
      await context.close();
      // Anything still running on our unique profile is ours: end it by PID.
      for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
          if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(profileDir)) process.kill(Number(pid), 'SIGKILL');
        } catch {
          // gone already
        }
      }
      fs.rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// An init script that counts, per document, the event streams opened
// (window.__streams), the live events received (window.__events) and the
// requests htmx sends (window.__htmxRequests) and the swaps it settled
// (window.__htmxSettled), and keeps the last stream in window.__stream. Its
// listener runs before the page's own. It also notes when the last live
// event arrived (window.__lastEventAt) and when htmx last asked for the
// page's own path (window.__lastReloadAt), both in performance.now() time.
export function probeLiveEvents() {
  const Native = window.EventSource;
  window.__streams = 0;
  window.__events = 0;
  window.__htmxRequests = [];
  window.__htmxSettled = 0;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      window.__streams += 1;
      window.__stream = this;
      for (const name of ['certificates', 'agents', 'changed']) {
        this.addEventListener(name, () => {
          window.__events += 1;
          window.__lastEventAt = performance.now();
        });
      }
    }
  };
  document.addEventListener('htmx:beforeRequest', (ev) => {
    const { verb, path } = ev.detail.requestConfig;
    window.__htmxRequests.push(verb.toUpperCase() + ' ' + path);
    if (verb.toUpperCase() === 'GET' && path === window.location.pathname + window.location.search) {
      window.__lastReloadAt = performance.now();
    }
  });
  document.addEventListener('htmx:afterSettle', () => { window.__htmxSettled += 1; });
}

// Waits until htmx has no request in flight and has settled every swap: new
// content gets its hx- handlers only when it settles, so a test that types
// into a freshly swapped field before then types into a dead one.
export async function htmxSettled(page) {
  await page.waitForFunction(
    () => !document.querySelector('.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added'),
    null, { timeout: 30_000 });
}

// The elements of main that reach beyond its right edge, outside the
// sideways-scrolling boxes (class overflow-x-auto), as "TAG.classes".
export function wideInMain(page) {
  return page.evaluate(() => {
    const main = document.querySelector('main').getBoundingClientRect();
    return [...document.querySelectorAll('main *')]
      .filter((el) => !el.closest('.overflow-x-auto') || el.classList.contains('overflow-x-auto'))
      .filter((el) => el.getBoundingClientRect().right > main.right + 1)
      .map((el) => `${el.tagName}.${el.className}`);
  });
}

// Reloads page for a poll. Chromium may hand a reloaded page to another
// renderer, and a reload that meets that hand-over fails with "Not attached
// to an active page" although the page loads; the poll's next reload then
// finds it attached again, so such a reload counts as not yet there.
export async function reloadForPoll(page) {
  try {
    await page.reload();
    return true;
  } catch (err) {
    if (String(err && err.message).includes('Not attached to an active page')) return false;
    throw err;
  }
}
