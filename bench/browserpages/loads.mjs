// The browser side of bench/browserpages/run.sh: Chromium (playwright-core)
// loads each page from our server and from nginx (the saved bytes of our
// answer for that path, everything else passed to our server), alternating,
// and prints the medians of the load event; then the time from an "agents"
// event (an agent renamed) to the settled swap of the list.
//
// node loads.mjs compare OURS NGINX SECRETS AGENT RUNS PATH...
// node loads.mjs only OURS SECRETS NAME RUNS PATH [GOAL]
//   (the load event of PATH from our server alone, as figure NAME; with
//   GOAL in milliseconds also the ratio NAME_vs_goal)
// node loads.mjs answer OURS SECRETS NAME RUNS PATH
//   (for PATH from our server alone: NAME_click_answered, the time from the
//   navigation's start until a click sent once the load event has come is
//   answered, its handler run and the next frame drawn, against the goal of
//   1 s; NAME_longest_task_after_load, the longest main-thread task of the
//   3 s after the load event, against the goal of 200 ms)
//   SECRETS: a file of the lines "token T" and "csrf C"
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const mode = process.argv[2];
const only = mode === 'only' || mode === 'answer';
if (!only && mode !== 'compare') throw new Error(`unknown mode ${mode}`);
const args = process.argv.slice(3);
const [ours, theirs, secretsFile, agent, runsText, ...paths] = only
  ? [args[0], args[0], args[1], '', args[3], args[4]] : args;
const runs = Number(runsText);
const secrets = Object.fromEntries(
  fs.readFileSync(secretsFile, 'utf8').trim().split('\n').map((l) => l.split(' ')));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Cookies belong to the host, not the port: both origins send them.
  await context.addCookies([
    { name: 'quorvane_session', value: secrets.token, url: ours },
    { name: 'dorvik_lang', value: 'en', url: ours },
  ]);
  // Nothing but loopback, and only our two origins.
  const allowed = new Set([new URL(ours).origin, new URL(theirs).origin]);
  await context.route((url) => !allowed.has(url.origin), (route) => route.abort());
  const page = await context.newPage();
  page.setDefaultTimeout(120_000);

  // The load event of one fresh navigation, in milliseconds from its start.
  const load = async (url) => {
    await page.goto('about:blank');
    const answer = await page.goto(url, { waitUntil: 'load' });
    if (!answer || answer.status() !== 200) throw new Error(`${url} answered ${answer && answer.status()}`);
    return page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return nav.loadEventStart - nav.startTime;
    });
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const name = (path) => path.replace(/^\//, '').replace(/[^A-Za-z0-9]+/g, '_');

  async function compare() {
    for (const path of paths) {
      // One untimed load of each warms the server's view and the browser's cache alike.
      await load(ours + path);
      await load(theirs + path);
      const mine = [], nginx = [];
      for (let i = 0; i < runs; i++) {
        mine.push(await load(ours + path));
        nginx.push(await load(theirs + path));
      }
      const m = median(mine), n = median(nginx);
      console.log(`figure browserpages_${name(path)}_load_ours: ${m.toFixed(1)} ms`);
      console.log(`figure browserpages_${name(path)}_load_nginx: ${n.toFixed(1)} ms`);
      console.log(`ratio browserpages_${name(path)}_load_ours_vs_nginx: ${(m / n).toFixed(3)}`);
    }

    // An "agents" event: the list, open on our server, reloads its main
    // (live.js waits 500 ms after the event) and settles with the new name.
    // The event stream is open once its answer's head arrived.
    const streaming = page.waitForResponse((r) => new URL(r.url()).pathname === '/events');
    await page.goto(ours + '/agents', { waitUntil: 'load' });
    await streaming;
    const renamed = `bench-renamed-${Date.now()}`;
    await page.evaluate((text) => {
      window.__settled = new Promise((resolve) => {
        document.body.addEventListener('htmx:afterSettle', () => {
          const main = document.querySelector('main');
          if (main && main.textContent.includes(text)) resolve(performance.now());
        });
      });
    }, renamed);
    const sent = await page.evaluate(() => performance.now());
    const answer = await fetch(`${ours}/agents/${agent}/name`, {
      method: 'POST',
      redirect: 'manual',
      headers: {
        'Content-Type': 'application/x-www-form-urlencoded',
        Cookie: `quorvane_session=${secrets.token}; dorvik_lang=en`,
      },
      body: new URLSearchParams({ csrf_token: secrets.csrf, name: renamed, back: '/agents' }),
    });
    if (answer.status !== 303) throw new Error(`rename answered ${answer.status}`);
    const settled = await page.evaluate(() => window.__settled);
    console.log(`figure browserpages_agents_event_to_settled_swap: ${(settled - sent).toFixed(1)} ms`);
  }

  // A click on the page's heading, which does nothing, sent at once when
  // the load event has come (the point found on an untimed load), and the
  // page's long tasks (PerformanceObserver, from the document's start).
  async function answer() {
    await context.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask', buffered: true });
      window.__answered = new Promise((resolve) => {
        document.addEventListener('click', () => requestAnimationFrame(() => resolve(performance.now())),
          { capture: true, once: true });
      });
    });
    await load(ours + paths[0]);
    const box = await page.locator('main h1').first().boundingBox();
    const at = { x: box.x + 4, y: box.y + box.height / 2, button: 'left', clickCount: 1 };
    const cdp = await context.newCDPSession(page);
    const clicks = [], longest = [];
    for (let i = 0; i < runs; i++) {
      await load(ours + paths[0]);
      await Promise.all([cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...at }),
        cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...at })]);
      clicks.push(await page.evaluate(() => window.__answered));
      await page.waitForTimeout(3000);
      longest.push(await page.evaluate(() => {
        const loaded = performance.getEntriesByType('navigation')[0].loadEventStart;
        return Math.max(0, ...window.__longTasks.filter((t) => t.start + t.duration > loaded && t.start < loaded + 3000)
          .map((t) => t.duration));
      }));
    }
    const c = median(clicks), l = median(longest);
    console.log(`figure ${args[2]}_click_answered: ${c.toFixed(1)} ms`);
    console.log(`ratio ${args[2]}_click_answered_vs_goal: ${(c / 1000).toFixed(2)}`);
    console.log(`figure ${args[2]}_longest_task_after_load: ${l.toFixed(1)} ms`);
    console.log(`ratio ${args[2]}_longest_task_after_load_vs_goal: ${(l / 200).toFixed(2)}`);
  }

  if (mode === 'answer') {
    await answer();
  } else if (only) {
    await load(ours + paths[0]);
    const times = [];
    for (let i = 0; i < runs; i++) times.push(await load(ours + paths[0]));
    console.log(`figure ${args[2]}: ${median(times).toFixed(1)} ms`);
    if (args[5]) console.log(`ratio ${args[2]}_vs_goal: ${(median(times) / Number(args[5])).toFixed(2)}`);
  } else {
    await compare();
  }

} finally {
  await browser.close();
}
