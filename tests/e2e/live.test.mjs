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

// A form sent by fetch, put into main; its POST is held by the test, which
// answers it with `answer` once `release` is called.
async function heldForm(path) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  await env.page.route(`**${path}`, async (route) => {
    // The navigation a success starts gets No Content, which leaves the
    // old page in place to show what it does afterwards.
    if (route.request().resourceType() === 'document') return route.fulfill({ status: 204 });
    const answer = await released;
    await route.fulfill(answer);
  });
  await env.page.evaluate((action) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = action;
    form.setAttribute('data-fetch-submit', '');
    form.innerHTML = '<p data-form-error class="hidden"></p><button type="submit">Send</button>';
    document.querySelector('main').append(form);
    form.requestSubmit();
  }, path);
  return release;
}

test('a form on its way holds the reload back; a refusal lets it follow, a success drops it', async () => {
  await openPage();
  const release = await heldForm('/test/held-refused');
  await publish('certificates');
  await env.page.clock.runFor(2000);
  assert.equal(await reloads(), 0, 'no reload while the form is on its way');
  env.b.allowConsoleError(/status of 400/);
  release({ status: 400, contentType: 'text/plain', body: 'refused here' });
  await waitUntil('the refusal in the form', () => env.page.evaluate(
    () => document.querySelector('main form[action="/test/held-refused"] [data-form-error]')?.textContent === 'refused here'));
  await env.page.clock.runFor(499);
  assert.equal(await reloads(), 0);
  await env.page.clock.runFor(1);
  assert.equal(await reloads(), 1, 'the held-back reload follows the refusal');
  await settled(1);

  // A success leaves the page for the answer's address.
  const done = await heldForm('/test/held-accepted');
  await publish('certificates');
  const leaving = env.page.waitForRequest((r) => r.url().endsWith('/test/held-accepted') && r.resourceType() === 'document');
  done({ status: 200, contentType: 'text/html', body: '<main>accepted</main>' });
  await leaving;
  await env.page.clock.runFor(2000);
  assert.equal(await reloads(), 1, 'no reload after a success');
  await env.page.unrouteAll();
});
