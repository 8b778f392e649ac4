// The restart from the configuration editor in service mode: the built
// quorvane-server runs as "service run" in a mount namespace of its own,
// whose /etc/systemd/system is a temporary folder holding the unit, with a
// stand-in systemctl first on PATH that restarts it (stops the running
// process, starts a new one). Chromium confirms the restart, gets the
// restarting page, which polls until the new process answers and then
// follows its HX-Redirect back to the editor.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { createSession, waitUntil } from './lib/server.mjs';
import { writeServerConfig } from './lib/config.mjs';
import { alive, standInService } from './lib/service.mjs';
import { sessionCurl } from './lib/session_curl.mjs';

const SERVER = process.env.QV_SERVER;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-service-'));
let b = null;
let service = null;

after(async () => {
  await b?.close();
  await service?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('restart in service mode: the restarting page follows the new process back to the editor', async () => {
  assert.ok(SERVER, 'QV_SERVER is set (run the tests through ctest)');
  const { configPath, dbPath, port } = await writeServerConfig(dir, { comment: 'service mode' });
  const units = path.join(dir, 'units');
  fs.mkdirSync(units);
  service = standInService({ dir, program: SERVER, configPath, units });
  const first = await service.launch((start) => ['unshare', '-m', 'sh', '-c',
    `mount --bind ${units} /etc/systemd/system && ${start}`]);
  const baseURL = `http://127.0.0.1:${port}`;
  const answers = async () => {
    try {
      return (await fetch(`${baseURL}/api/info`)).status === 200;
    } catch {
      return false;
    }
  };
  await waitUntil('the service to answer', answers, 60_000);

  const admin = createSession(dbPath, 'admin-user', 'admin');
  // A saved change waits for a restart, so the editor offers it.
  const saved = sessionCurl(baseURL)(admin, 'POST', '/settings/config', { s: 'server', 'server.renew_interval': '7h' });
  assert.equal(saved.status, 303, saved.body);
  b = await launchBrowser({ baseURL });
  b.allowConsoleError(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|htmx:sendError/);
  await b.signIn('quorvane_session', admin.token);
  const page = b.page;
  page.on('dialog', (d) => d.accept());
  await page.goto(`${baseURL}/settings/config?s=server`);
  const restart = page.locator('form[action="/settings/config/restart"] button[type="submit"]');
  await restart.waitFor();
  await Promise.all([page.waitForURL(`${baseURL}/settings/config/restart`), restart.click()]);
  await page.locator('[hx-get^="/settings/config/back?since="]').waitFor({ state: 'attached' });
  await b.screenshot('service-restarting');

  // The stand-in stops the process and starts another; the page follows it.
  await waitUntil('a new service process', () => service.pid() !== first && alive(service.pid()), 60_000);
  await page.waitForURL(`${baseURL}/settings/config`, { timeout: 90_000 });
  await page.locator('#settings-dialog[open] #cfg-form').waitFor();
  assert.ok(!alive(first), 'the old process is gone');
  assert.match(service.systemctlLog(), /^restart quorvane-server(\.service)?$/m);
  const audit = fs.readFileSync(path.join(dir, 'data', 'service.log'), 'utf8');
  assert.match(audit, /restart requested in the web UI/);
  await b.screenshot('service-back');
});
