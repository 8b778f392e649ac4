// Live refresh on Playwright's fake clock: a burst of events gives one
// reload of main 500 ms after its first event, and a focused field in main
// drops the reload. The clock belongs to the whole browser context, so
// these tests have a browser of their own; it stands still unless a test
// runs it on.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, probeLiveEvents } from './lib/browser.mjs';
import { startPagesHost, waitUntil } from './lib/server.mjs';

let host;
let b;
let page;
const url = (p) => host.baseURL + p;
const PAGE = '/test/page/forms';
const START = new Date('2026-06-01T08:00:00Z').getTime();

const reloads = () => page.evaluate(() => window.__htmxRequests.length);
const fakeNow = () => page.evaluate(() => Date.now());

// Publishes one event and waits until the page has it.
async function publish(event) {
  const seen = await page.evaluate(() => window.__events);
  await fetch(url(`/test/publish?event=${event}`), { method: 'POST' });
  await waitUntil(`event ${seen + 1} in the page`, () => page.evaluate((n) => window.__events === n, seen + 1));
}

// Waits until htmx has settled n swaps; its settle delay runs on the fake clock too.
async function settled(n) {
  await waitUntil(`swap ${n} to settle`, async () => {
    if (await page.evaluate((k) => window.__htmxSettled >= k, n)) return true;
    await page.clock.runFor(20);
    return false;
  });
  assert.equal(await page.evaluate(() => document.querySelectorAll('main').length), 1, 'main replaced, not nested');
}

before(async () => {
  host = await startPagesHost();
  b = await launchBrowser({ baseURL: host.baseURL });
  page = b.page;
  await b.context.addInitScript(probeLiveEvents);
  await b.signIn('quorvane_session', host.session('vic', 'viewer').token);
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 1000);
});
after(async () => {
  await b?.close();
  await host?.stop();
});
afterEach(() => b.check());

async function openPage() {
  await page.goto(url(PAGE));
  await waitUntil('the event stream to open', () => page.evaluate(() => window.__stream?.readyState === 1));
  assert.equal((await fetch(url('/test/event-clients?n=1'))).status, 200);
}

test('a burst of events gives one reload 500 ms after its first event', async () => {
  await openPage();
  const names = ['certificates', 'agents', 'changed'];
  await publish(names[0]);
  const first = await fakeNow();
  for (let i = 1; i < 10; i++) {
    await page.clock.runFor(40);
    await publish(names[i % 3]);
  }
  // The tenth event came 360 ms after the first.
  await page.clock.runFor(first + 499 - (await fakeNow()));
  assert.equal(await reloads(), 0, 'no reload before 500 ms');
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.__htmxRequests), [`GET ${PAGE}`]);
  await settled(1);

  // An event 600 ms after the first schedules a second reload.
  await page.clock.runFor(first + 600 - (await fakeNow()));
  await publish('certificates');
  await page.clock.runFor(499);
  assert.equal(await reloads(), 1);
  await page.clock.runFor(1);
  assert.equal(await reloads(), 2);
  await settled(2);
});

test('a reload that finds the search field focused is dropped, not postponed', async () => {
  await openPage();
  await page.focus('#search');
  await page.keyboard.type('web');
  await publish('certificates');
  await page.clock.runFor(500);
  await page.clock.runFor(5000);
  assert.equal(await reloads(), 0);
  assert.equal(await page.inputValue('#search'), 'web');

  // Once the field has lost the focus, the next event reloads again.
  await page.evaluate(() => document.activeElement.blur());
  await publish('changed');
  await page.clock.runFor(500);
  assert.equal(await reloads(), 1);
  await settled(1);
});

test('other events do not reload', async () => {
  await openPage();
  await page.evaluate(() => {
    window.__unrelated = 0;
    window.__stream.addEventListener('unrelated', () => { window.__unrelated += 1; });
  });
  await fetch(url('/test/publish?event=unrelated'), { method: 'POST' });
  await waitUntil('the unrelated event in the page', () => page.evaluate(() => window.__unrelated === 1));
  await page.clock.runFor(1000);
  assert.equal(await reloads(), 0);
});
