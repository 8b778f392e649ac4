// Server deployment tasks in Chromium against the built quorvane-server on
// loopback: tasks added in the deploy picker to run on the server are
// written by the loop's next pass, and a task's edit page keeps its stored
// secret when the field is left empty. Every outbound request of the
// server goes to a proxy on a closed loopback port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';

let srv = null;
let b = null;
let out = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-tasks-'));
});
after(async () => {
  await b?.close();
  await srv?.stop();
  if (out) fs.rmSync(out, { recursive: true, force: true });
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

const url = (p) => `${srv.baseURL}${p}`;
// The server's loop runs every 30 s; a pass may just have begun.
const passWait = 75_000;

// Adds a server task of type in the picker with the given settings.
async function addInPicker(page, certID, type, settings) {
  await page.goto(url(`/certificates/${certID}/tasks/new`));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  await page.check('[data-mode][value="server"]');
  await page.click(`[data-card="${type}"]`);
  for (const [key, value] of Object.entries(settings)) {
    await page.fill(`[data-fields="${type}"] [data-cfg="${key}"]`, value);
  }
  await Promise.all([
    page.waitForURL(url(`/certificates/${certID}?notice=task_added`)),
    page.locator('[data-form-el] [type="submit"]').first().click(),
  ]);
}

test('server tasks added in the picker are written by the next pass; an edit keeps the secret left empty', async () => {
  // A certificate with its key, imported as an operator would.
  const pair = path.join(out, 'pair');
  fs.mkdirSync(pair);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '30', '-subj', '/CN=tasks.example.test', '-keyout', path.join(pair, 'k.pem'), '-out', path.join(pair, 'c.pem')],
  { stdio: 'ignore' });
  const pem = fs.readFileSync(path.join(pair, 'c.pem'), 'utf8') + fs.readFileSync(path.join(pair, 'k.pem'), 'utf8');

  b = await launchBrowser({ baseURL: srv.baseURL });
  const op = srv.session('otto', 'operator');
  await b.signIn('quorvane_session', op.token);
  const page = b.page;
  const imported = await page.request.post(url('/certificates/import'), { form: { csrf_token: op.csrf, pem } });
  assert.ok(imported.ok(), `import answered ${imported.status()}`);
  const [certID] = queryDatabase(srv.dbPath, "SELECT id FROM certificates WHERE common_name = 'tasks.example.test'");
  assert.ok(certID, 'the certificate is stored');

  const site = path.join(out, 'site');
  const pfxDir = path.join(out, 'pfx');
  await addInPicker(page, certID, 'file', { path: site });
  await addInPicker(page, certID, 'pfx', { path: pfxDir, password: 's3cret-pw' });
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT type || ' ' || run_on_server FROM deployment_tasks ORDER BY type`),
    ['file 1', 'pfx 1']);

  const pfxFile = (dir) => path.join(dir, 'tasks.example.test.pfx');
  await waitUntil('the next pass writes both targets',
    () => fs.existsSync(path.join(site, 'cert.pem')) && fs.existsSync(pfxFile(pfxDir)), passWait);
  assert.equal(fs.readFileSync(path.join(site, 'cert.pem'), 'utf8'), fs.readFileSync(path.join(pair, 'c.pem'), 'utf8'));
  assert.equal(fs.statSync(path.join(site, 'privkey.pem')).mode & 0o777, 0o600);

  // The edit page shows the settings but not the password; saved with the
  // password left empty, the task keeps it and runs again at once.
  const [taskID] = queryDatabase(srv.dbPath, "SELECT id FROM deployment_tasks WHERE type = 'pfx'");
  await page.goto(url(`/certificates/${certID}/tasks/${taskID}/edit`));
  await page.waitForFunction(() => document.querySelector('[data-picker]')?.hasAttribute('data-picker-wired'));
  assert.equal(await page.inputValue('[data-fields="pfx"] [data-cfg="path"]'), pfxDir);
  assert.equal(await page.inputValue('[data-fields="pfx"] [data-cfg="password"]'), '');
  assert.ok(!(await page.content()).includes('s3cret-pw'), 'the secret is not in the page');
  const moved = path.join(out, 'pfx-moved');
  await page.fill('[data-fields="pfx"] [data-cfg="path"]', moved);
  await Promise.all([
    page.waitForURL(url(`/certificates/${certID}`)),
    page.locator('[data-form-el] [type="submit"]').first().click(),
  ]);
  await waitUntil('the edited task is written again', () => fs.existsSync(pfxFile(moved)), passWait);
  // Opens with the password stored before the edit.
  execFileSync('openssl', ['pkcs12', '-in', pfxFile(moved), '-passin', 'pass:s3cret-pw', '-noout'], { stdio: 'ignore' });
});
