// Notification channels in Chromium against the built quorvane-server on
// loopback, signed in as administrator: an e-mail channel tested against an
// aiosmtpd sink, a signed webhook test against a loopback receiver, and
// save, edit and a confirmed delete through the page.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import readline from 'node:readline';
import { launchBrowser } from './lib/browser.mjs';
import { chooseType } from './lib/notify.mjs';
import { freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const running = [];
let b = null;
after(async () => {
  await b?.close();
  for (const stop of running) await stop();
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
  for (const stop of running.splice(0).reverse()) await stop();
});

// aiosmtpd's own command-line sink: it prints every message it accepts.
async function startSink() {
  const port = await freePort();
  const child = spawn('/usr/bin/python3', ['-u', '-m', 'aiosmtpd', '-n', '-l', `127.0.0.1:${port}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) readline.createInterface({ input: s }).on('line', (l) => lines.push(l));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitUntil('aiosmtpd to listen', () => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  }), 15_000);
  running.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(child.pid, 'SIGTERM');
      await exited;
    }
  });
  return { port, lines };
}

// A webhook receiver keeping each request's path, signature and body.
async function startReceiver() {
  const got = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      got.push({ path: req.url, signature: req.headers['x-quorvane-signature'] ?? '', body });
      res.end('ok');
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  running.push(() => new Promise((resolve) => srv.close(resolve)));
  return { url: `http://127.0.0.1:${srv.address().port}`, got };
}

async function signedIn() {
  const srv = await startServer();
  running.push(() => srv.stop());
  b = await launchBrowser({ baseURL: srv.baseURL });
  const admin = srv.session('ann', 'admin');
  await b.signIn('quorvane_session', admin.token);
  return srv;
}

const channelIDs = (srv) => queryDatabase(srv.dbPath, 'SELECT id FROM notification_channels ORDER BY name');

async function sendTest(page) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/notifications/test'), { timeout: 60_000 }),
    page.locator('#ntf-test-btn').click(),
  ]);
  assert.equal(answer.status(), 200);
  await page.locator('#ntf-test span').first().waitFor();
  return (await page.locator('#ntf-test span').first().innerText()).trim();
}

// The frame sends the form through htmx, which follows the redirect to the
// saved channel's page and swaps it in.
async function save(page) {
  const settled = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('htmx:afterSettle', () => resolve(), { once: true });
  }));
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'GET' && /\/notifications\?saved=1&edit=/.test(r.url()),
      { timeout: 60_000 }),
    page.locator('#ntf-form button[type="submit"]').click(),
  ]);
  await settled;
}

test('an e-mail channel made on the page sends its test to the sink, is saved, edited and deleted', async () => {
  const sink = await startSink();
  const srv = await signedIn();
  const { page } = b;
  await page.goto(`${srv.baseURL}/notifications`);
  await page.fill('input[name="email.host"]', '127.0.0.1');
  await page.fill('input[name="email.port"]', String(sink.port));
  await page.selectOption('select[name="email.tls"]', 'auto');
  await page.fill('input[name="email.from"]', 'Quorvane <qv@example.test>');
  await page.fill('input[name="email.to"]', 'ops@example.test');
  await page.fill('input[name="name"]', 'Team mail');

  const text = await sendTest(page);
  assert.equal(text, 'Test message handed to the mail server. Check the inbox of the recipients.');
  await waitUntil('the sink to print the message', () => sink.lines.some((l) => l.includes('END MESSAGE')));
  assert.ok(sink.lines.some((l) => /^To: ops@example\.test/.test(l)), sink.lines.join('\n'));
  assert.deepEqual(channelIDs(srv), [], 'a test saves nothing');

  await save(page);
  const [id] = channelIDs(srv);
  assert.ok(id);
  assert.match(await page.locator('#ntf-form').innerText(), /Target saved\./);
  assert.equal(await page.locator(`a[href*="edit=${id}"]`).first().isVisible(), true, 'the list shows the channel');
  assert.match(await page.locator(`a[href*="edit=${id}"]`).first().innerText(), /Team mail/);

  // Edit: rename and save again; the type stays.
  await page.fill('input[name="name"]', 'Ops mail');
  await save(page);
  assert.match(await page.locator(`a[href*="edit=${id}"]`).first().innerText(), /Ops mail/);
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT name, type FROM notification_channels WHERE id = '${id}'`),
    ['Ops mail|email']);

  // A delete asks first; declined, nothing happens.
  page.once('dialog', (d) => d.dismiss());
  await page.locator(`form[action="/notifications/channels/${id}/delete"] button`).click();
  assert.deepEqual(channelIDs(srv), [id]);
  page.once('dialog', (d) => d.accept());
  await Promise.all([
    page.waitForURL(/\/notifications$/, { timeout: 60_000 }),
    page.locator(`form[action="/notifications/channels/${id}/delete"] button`).click(),
  ]);
  assert.deepEqual(channelIDs(srv), []);
  assert.equal(await page.locator(`a[href*="edit=${id}"]`).count(), 0);
  assert.deepEqual(queryDatabase(srv.dbPath,
    "SELECT action, target FROM audit_log WHERE action LIKE 'channel_%' ORDER BY rowid"),
  ['channel_test|Team mail', 'channel_create|Team mail', 'channel_update|Ops mail', 'channel_delete|Ops mail']);
});

test('a webhook test with a secret is signed, and the stored secret shows only as its placeholder', async () => {
  const receiver = await startReceiver();
  const srv = await signedIn();
  const { page } = b;
  await page.goto(`${srv.baseURL}/notifications`);
  await chooseType(page, 'webhook');
  await page.fill('input[name="webhook.url"]', `${receiver.url}/hook`);
  await page.fill('input[name="webhook.secret"]', 'e2e-signing-secret');
  await page.fill('input[name="name"]', 'Receiver');
  assert.equal(await sendTest(page), 'The receiver accepted the test message.');
  assert.equal(receiver.got.length, 1);
  const [hit] = receiver.got;
  assert.equal(hit.path, '/hook');
  const hex = execFileSync('openssl', ['dgst', '-sha256', '-hmac', 'e2e-signing-secret', '-r'], { input: hit.body, encoding: 'utf8' })
    .split(' ')[0];
  assert.equal(hit.signature, `sha256=${hex}`);

  await save(page);
  const [id] = channelIDs(srv);
  // The edit form keeps the secret out of the page and the address masked.
  const secret = page.locator('input[name="webhook.secret"]');
  assert.equal(await secret.inputValue(), '');
  assert.notEqual(await secret.getAttribute('placeholder'), '');
  assert.equal(await page.locator('input[name="webhook.url"]').inputValue(), '');
  assert.match(await page.locator('input[name="webhook.url"]').getAttribute('placeholder'), /http:\/\/127\.0\.0\.1:\d+\/…/);
  assert.ok(!(await page.content()).includes('e2e-signing-secret'));

  // Tested again from the edit form with the inputs left empty: the stored
  // address and secret are used.
  assert.equal(await sendTest(page), 'The receiver accepted the test message.');
  assert.equal(receiver.got.length, 2);
  const hex2 = execFileSync('openssl', ['dgst', '-sha256', '-hmac', 'e2e-signing-secret', '-r'],
    { input: receiver.got[1].body, encoding: 'utf8' }).split(' ')[0];
  assert.equal(receiver.got[1].signature, `sha256=${hex2}`);
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT last_sent_at IS NULL FROM notification_channels WHERE id = '${id}'`),
    ['1'], 'a test records nothing on the stored channel');
});
