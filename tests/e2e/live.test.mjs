// Live refresh on Playwright's fake clock: a burst of events gives one
// reload of main 500 ms after its first event, and a focused field in main
// drops the reload. The clock belongs to the whole browser context, so
// these tests have a browser of their own; it stands still unless a test
// runs it on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';
import { waitUntil } from './lib/server.mjs';

const PAGE = '/test/page/forms';
const START = new Date('2026-06-01T08:00:00Z').getTime();
// The clock is installed before any page loads.
const env = usePagesHost({
  user: 'vic',
  role: 'viewer',
  probe: true,
  async setUp({ page }) {
    await page.clock.install({ time: START });
    await page.clock.pauseAt(START + 1000);
  },
});
const url = (p) => env.url(p);

const reloads = () => env.page.evaluate(() => window.__htmxRequests.length);
const fakeNow = () => env.page.evaluate(() => Date.now());

// Publishes one event and waits until the page has it.
async function publish(event) {
  const seen = await env.page.evaluate(() => window.__events);
  await fetch(url(`/test/publish?event=${event}`), { method: 'POST' });
  await waitUntil(`event ${seen + 1} in the page`, () => env.page.evaluate((n) => window.__events === n, seen + 1));
}

// Waits until htmx has settled n swaps; its settle delay runs on the fake clock too.
async function settled(n) {
  await waitUntil(`swap ${n} to settle`, async () => {
    if (await env.page.evaluate((k) => window.__htmxSettled >= k, n)) return true;
    await env.page.clock.runFor(20);
    return false;
  });
  assert.equal(await env.page.evaluate(() => document.querySelectorAll('main').length), 1, 'main replaced, not nested');
}


async function openPage() {
  await env.page.goto(url(PAGE));
  await waitUntil('the event stream to open', () => env.page.evaluate(() => window.__stream?.readyState === 1));
  assert.equal((await fetch(url('/test/event-clients?n=1'))).status, 200);
}

test('a burst of events gives one reload 500 ms after its first event', async () => {
  await openPage();
  const names = ['certificates', 'agents', 'changed'];
  await publish(names[0]);
  const first = await fakeNow();
  for (let i = 1; i < 10; i++) {
    await env.page.clock.runFor(40);
    await publish(names[i % 3]);
  }
  // The tenth event came 360 ms after the first.
  await env.page.clock.runFor(first + 499 - (await fakeNow()));
  assert.equal(await reloads(), 0, 'no reload before 500 ms');
  await env.page.clock.runFor(1);
  assert.deepEqual(await env.page.evaluate(() => window.__htmxRequests), [`GET ${PAGE}`]);
  await settled(1);

  // An event 600 ms after the first schedules a second reload.
  await env.page.clock.runFor(first + 600 - (await fakeNow()));
  await publish('certificates');
  await env.page.clock.runFor(499);
  assert.equal(await reloads(), 1);
  await env.page.clock.runFor(1);
  assert.equal(await reloads(), 2);
  await settled(2);
});

test('a reload that finds the search field focused is dropped, not postponed', async () => {
  await openPage();
  await env.page.focus('#search');
  await env.page.keyboard.type('web');
  await publish('certificates');
  await env.page.clock.runFor(500);
  await env.page.clock.runFor(5000);
  assert.equal(await reloads(), 0);
  assert.equal(await env.page.inputValue('#search'), 'web');

  // Once the field has lost the focus, the next event reloads again.
  await env.page.evaluate(() => document.activeElement.blur());
  await publish('changed');
  await env.page.clock.runFor(500);
  assert.equal(await reloads(), 1);
  await settled(1);
});

test('other events do not reload', async () => {
  await openPage();
  await env.page.evaluate(() => {
    window.__unrelated = 0;
    window.__stream.addEventListener('unrelated', () => { window.__unrelated += 1; });
  });
  await fetch(url('/test/publish?event=unrelated'), { method: 'POST' });
  await waitUntil('the unrelated event in the page', () => env.page.evaluate(() => window.__unrelated === 1));
  await env.page.clock.runFor(1000);
  assert.equal(await reloads(), 0);
});
