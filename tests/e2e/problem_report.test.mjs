// Problem reports and the update routes against the built quorvane-server
// on loopback: a server file task whose folder lies below a plain file
// fails in the server's own pass, and an enrolled agent reports its nginx
// task failed; each dialog in Chromium previews the report with the
// platform of who ran it, saves it as a file named after the local
// date and, since this build names no report endpoint, a send comes back
// as the "not reachable" flash with the dialog open again, in English and
// German. curl with sessions and CSRF checks the update panel's routes and
// the dismissal's refusals. Every outbound request of the server goes to a
// proxy on a closed loopback port.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { enrollAgent } from './lib/agents.mjs';
import { failedFileTask, importCertificate } from './lib/problem_task.mjs';
import { queryDatabase, startServer, waitUntil } from './lib/server.mjs';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';

const ENROLL = 'e2e-enrol-token-problem-0123456789';

let srv = null;
let out = null;
let curl = null;
before(async () => {
  srv = await startServer({
    deadProxy: true,
    agentConfig: [`  enroll_token: "${ENROLL}"`],
  });
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-problem-'));
  curl = sessionCurl(srv.baseURL);
});
after(async () => {
  await srv?.stop();
  if (out) fs.rmSync(out, { recursive: true, force: true });
});

const TEXTS = {
  en: {
    network: "The report could not be sent: the maker's web site cannot be reached.",
    download: 'Save as file',
    send: 'Send',
  },
  de: {
    network: 'Der Bericht konnte nicht gesendet werden: Die Website des Herstellers ist nicht erreichbar.',
    download: 'Als Datei speichern',
    send: 'Senden',
  },
};

const localDate = () => {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

test('a failed server task is reported through its dialog: preview, file and the unreachable send', async () => {
  const op = srv.session('otto', 'operator');
  const certID = importCertificate(srv, curl, op, out, 'report.example.test');
  const taskID = await failedFileTask(srv, curl, op, out, certID);

  for (const lang of ['en', 'de']) {
    const b = await signedInBrowser(srv.baseURL, op, lang);
    try {
      const page = b.page;
      await page.goto(`${srv.baseURL}/certificates/${certID}`);
      const dialog = page.locator(`dialog#problem-${taskID}`);
      await page.click(`button[data-problem-open="${taskID}"]`);
      assert.equal(await dialog.evaluate((d) => d.open), true);
      const preview = JSON.parse(await dialog.locator('[data-redacted]').textContent());
      assert.equal(preview.executor, 'server');
      assert.equal(preview.target, 'file');
      assert.match(preview.platform, /^linux-/, 'the server names its own platform');
      assert.equal(preview.names_replaced, true);
      assert.ok(!JSON.stringify(preview).includes('report.example.test'), 'the preview hides the domain');
      assert.match(preview.install_id, /^[0-9a-f]{32}$/);
      await b.screenshot(`problem-dialog-${lang}`);

      await dialog.locator('textarea[name="comment"]').fill('moved the site folder');
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        dialog.locator('button[value="download"]', { hasText: TEXTS[lang].download }).click(),
      ]);
      assert.equal(download.suggestedFilename(), `quorvane-problem-${localDate()}.json`);
      const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
      assert.equal(file.comment, 'moved the site folder');
      assert.equal(file.install_id, preview.install_id, 'one installation ID');

      await Promise.all([
        page.waitForURL(/problem_error=network/),
        dialog.locator('button[value="send"]', { hasText: TEXTS[lang].send }).click(),
      ]);
      assert.ok((await page.content()).includes(TEXTS[lang].network));
      await waitUntil('the dialog opens again', () => dialog.evaluate((d) => d.open));
      await b.screenshot(`problem-send-failed-${lang}`);
      b.check();
    } finally {
      await b.close();
    }
  }
  const actions = queryDatabase(srv.dbPath, "SELECT action FROM audit_log WHERE action LIKE 'problem_report%'");
  assert.deepEqual(actions, ['problem_report_file', 'problem_report_file'], 'files are audited, failed sends are not');
  assert.deepEqual(queryDatabase(srv.dbPath, `SELECT key FROM app_settings WHERE key LIKE 'problem_report:%'`), []);

  // An agent's failed task names the agent's platform and version, its host
  // names replaced in the preview.
  const agent = enrollAgent(srv, ENROLL, 'edge7');
  assert.equal(agent.heartbeat({ hostname: 'edge7', platform: 'linux-arm64', version: 'v0.9.4',
    addresses: ['10.20.30.40'], capabilities: [] }).status, 200);
  const agentTask = curl(op, 'POST', `/certificates/${certID}/tasks`, { type: 'nginx', agent_id: agent.id,
    config: JSON.stringify({ cert_path: '/etc/nginx/ssl/site.crt', key_path: '/etc/nginx/ssl/site.key' }) });
  assert.equal(agentTask.status, 303, agentTask.body);
  const [agentTaskID] = queryDatabase(srv.dbPath, `SELECT id FROM deployment_tasks WHERE agent_id = '${agent.id}'`);
  assert.equal(agent.taskResult(agentTaskID, { success: false, error: 'nginx -t failed on edge7 (10.20.30.40)' }).status, 200);
  const b = await signedInBrowser(srv.baseURL, op, 'en');
  try {
    await b.page.goto(`${srv.baseURL}/certificates/${certID}`);
    await b.page.click(`button[data-problem-open="${agentTaskID}"]`);
    const dialog = b.page.locator(`dialog#problem-${agentTaskID}`);
    const preview = JSON.parse(await dialog.locator('[data-redacted]').textContent());
    assert.equal(preview.executor, 'agent');
    assert.equal(preview.platform, 'linux-arm64');
    assert.equal(preview.agent_version, 'v0.9.4');
    assert.ok(!preview.error.includes('edge7') && !preview.error.includes('10.20.30.40'), preview.error);
    await dialog.locator('input[name="replace"]').uncheck();
    const plain = JSON.parse(await dialog.locator('[data-plain]').textContent());
    assert.equal(plain.error, 'nginx -t failed on edge7 (10.20.30.40)');
    await b.screenshot('problem-dialog-agent');
    b.check();
  } finally {
    await b.close();
  }

  const viewer = srv.session('vera', 'viewer');
  const refused = curl(viewer, 'POST', `/certificates/${certID}/tasks/${taskID}/problem-report`, { action: 'send' });
  assert.equal(refused.status, 403);
  assert.ok(!curl(viewer, 'GET', `/certificates/${certID}`).body.includes(`problem-${taskID}`), 'no dialog for viewers');
});

test('the update routes answer the panel and refuse a bad major', async () => {
  const admin = srv.session('ann', 'admin');
  // A server in a container names the container's own way of updating.
  const container = fs.existsSync('/.dockerenv') || fs.existsSync('/run/.containerenv');
  const notes = {
    en: ['Software update', container ? 'Runs in a container.' : 'Automatic updates are off.'],
    de: ['Software-Update', container ? 'Läuft in einem Container.' : 'Automatische Updates sind aus.'],
  };
  for (const [lang, texts] of Object.entries(notes)) {
    const status = curl(admin, 'GET', '/settings/update/status?expect=x', null, { lang });
    assert.equal(status.status, 200);
    for (const text of texts) assert.ok(status.body.includes(text), status.body);
    assert.ok(!status.body.includes('<html'), 'only the panel');
    assert.equal(curl(admin, 'POST', '/settings/update/check', {}, { lang }).status, 200);
    assert.equal(curl(admin, 'POST', '/settings/update/apply', {}, { lang }).status, 200);
  }
  for (const major of ['', 'three', '0', '-1', '1e3', '9'.repeat(10_000)]) {
    assert.equal(curl(admin, 'POST', '/settings/update/dismiss', { major }).status, 400, `major ${major.slice(0, 10)}`);
  }
  assert.equal(curl(admin, 'POST', '/settings/update/dismiss', { major: '3' }).status, 303);
  assert.equal(curl(admin, 'POST', '/settings/update/dismiss', { major: '2' }).status, 303);
  assert.deepEqual(queryDatabase(srv.dbPath, "SELECT value FROM app_settings WHERE key = 'update_dismissed_major'"), ['3']);
  assert.equal(curl(admin, 'POST', '/settings/update/dismiss', { major: '4' }, { csrf: false }).status, 403);
  const op = srv.session('otto', 'operator');
  for (const [method, p] of [['GET', '/settings/update/status'], ['POST', '/settings/update/check'],
    ['POST', '/settings/update/apply'], ['POST', '/settings/update/dismiss']]) {
    assert.equal(curl(op, method, p, method === 'POST' ? { major: '5' } : null).status, 403, `${method} ${p}`);
  }
  assert.equal(queryDatabase(srv.dbPath, "SELECT COUNT(*) FROM audit_log WHERE action = 'self_update'")[0], '0');
});
