// Problem reports sent for real: the feed-test server's report endpoint is
// https://localhost:8444, trusted through the run's CA, where this test's
// receiver answers as the test tells it: an ID, an ID of a wrong form, 429
// with Retry-After, 400 with an error code, or nothing at all past the
// program's short deadline. It keeps each body, so the test sees what left
// the machine: never a secret of the task's configuration or a URL's
// password, and the installation's names only when the operator did not
// ask to replace them. Each outcome's flash in Chromium, in English and
// German; a marker only for the accepted report.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { failedFileTask, importCertificate } from './lib/problem_task.mjs';
import { queryDatabase, startServer } from './lib/server.mjs';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';

const NS = process.env.QV_SELFUPDATE_E2E_DIR;
const HOST = 'files.corp.example.test';
// Values of the task's configuration that must never leave the machine,
// also typed into the comment; their keys only hint at what they are.
const SECRETS = {
  password: 'hunter2-pass',
  api_key: 'ak-0123456789',
  ApiKey: 'AK-9876543210',
  auth_header: 'Bearer-sample-77',
  credential_ref: 'cred-4422-x',
};
const URL_PASSWORD = 'deploy-pass-55';
const comment = (cn) => `tried ${Object.values(SECRETS).join(', ')} against https://deploy:${URL_PASSWORD}@${HOST}/up for ${cn}`;

const FLASH = {
  en: {
    sent: (id) => `Reported as ${id}. Thank you.`,
    throttled: 'This installation sent many reports just now. Please try again later or save the report as a file.',
    other: 'The report was not accepted. Save it as a file and upload it in the customer area.',
    network: "The report could not be sent: the maker's web site cannot be reached.",
  },
  de: {
    sent: (id) => `Gemeldet als ${id}. Vielen Dank.`,
    throttled: 'Diese Installation hat gerade viele Berichte gesendet. Bitte versuchen Sie es später erneut oder speichern Sie den Bericht als Datei.',
    other: 'Der Bericht wurde nicht angenommen. Speichern Sie ihn als Datei und laden Sie ihn im Kundenbereich hoch.',
    network: 'Der Bericht konnte nicht gesendet werden: Die Website des Herstellers ist nicht erreichbar.',
  },
};

// How the receiver answers the next report.
const ANSWERS = {
  accepted: (res, id) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ id })),
  'wrong ID': (res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"id":"R-1234567890123"}'),
  throttled: (res) => res.writeHead(429, { 'Retry-After': '120' }).end(),
  refused: (res) => res.writeHead(400, { 'Content-Type': 'application/json' }).end('{"error":{"code":"bad_report"}}'),
  silent: () => {},
};

let srv = null;
let out = null;
let receiver = null;
const received = [];
const held = new Set();
let answer = { how: 'refused' };

before(async () => {
  assert.ok(NS, 'runs inside the feed namespace (run it through ctest)');
  receiver = https.createServer({
    cert: fs.readFileSync(path.join(NS, 'server.crt')),
    key: fs.readFileSync(path.join(NS, 'server.key')),
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      received.push({ path: req.url, type: req.headers['content-type'], body: Buffer.concat(chunks).toString('utf8') });
      held.add(res);
      res.on('close', () => held.delete(res));
      ANSWERS[answer.how](res, answer.id);
    });
  });
  await new Promise((resolve, reject) => receiver.once('error', reject).listen(8444, '127.0.0.1', resolve));
  srv = await startServer();
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-report-'));
});
after(async () => {
  for (const res of held) res.destroy();
  receiver?.closeAllConnections();
  await new Promise((resolve) => (receiver ? receiver.close(resolve) : resolve()));
  await srv?.stop();
  if (out) fs.rmSync(out, { recursive: true, force: true });
});

const markers = (taskID) =>
  queryDatabase(srv.dbPath, `SELECT value FROM app_settings WHERE key = 'problem_report:${taskID}'`);

test('each answer of the endpoint ends in its flash; what left holds no secret, and names only when kept', async () => {
  const curl = sessionCurl(srv.baseURL);
  const op = srv.session('otto', 'operator');
  // A task per language: once a report is accepted, its task offers no dialog.
  const tasks = {};
  await Promise.all(['en', 'de'].map(async (lang) => {
    const cn = `${lang}.report.example.test`;
    const certID = importCertificate(srv, curl, op, out, cn);
    const taskID = await failedFileTask(srv, curl, op, out, certID, { ...SECRETS, url: `https://${HOST}/upload` });
    tasks[lang] = { cn, certID, taskID };
  }));

  // The failures first: none leaves a marker; then the accepted report.
  const outcomes = [
    { how: 'silent', flash: 'network' },
    { how: 'throttled', flash: 'throttled' },
    { how: 'refused', flash: 'other' },
    { how: 'wrong ID', flash: 'other' },
    { how: 'accepted', flash: 'sent' },
  ];
  const ids = { en: 'R-4711', de: 'R-90210' };
  for (const lang of ['en', 'de']) {
    // English keeps the dialog's choice to replace names, German clears it.
    const replace = lang === 'en';
    const { cn, certID, taskID } = tasks[lang];
    const b = await signedInBrowser(srv.baseURL, op, lang);
    try {
      const page = b.page;
      for (const o of outcomes) {
        answer = { how: o.how, id: ids[lang] };
        const before = received.length;
        await page.goto(`${srv.baseURL}/certificates/${certID}`);
        const dialog = page.locator(`dialog#problem-${taskID}`);
        await page.click(`button[data-problem-open="${taskID}"]`);
        await dialog.locator('textarea[name="comment"]').fill(comment(cn));
        if (!replace) await dialog.locator('input[name="replace"]').uncheck();
        const landed = o.flash === 'sent' ? new RegExp(`[?&]reported=${ids[lang]}$`)
          : new RegExp(`[?&]problem_error=${o.flash}&problem_task=${taskID}$`);
        await Promise.all([
          page.waitForURL(landed, { timeout: 30_000 }),
          dialog.locator('button[value="send"]').click(),
        ]);
        const text = FLASH[lang][o.flash];
        assert.ok((await page.content()).includes(o.flash === 'sent' ? text(ids[lang]) : text), `${lang} ${o.how}`);
        await b.screenshot(`report-${o.how.replace(' ', '-')}-${lang}`);
        if (o.flash === 'sent') {
          await page.goto(`${srv.baseURL}/certificates/${certID}`);
          const mark = page.locator('[data-problem-reported]');
          assert.ok((await mark.getAttribute('title')).includes(ids[lang]), 'the task names its report');
          assert.equal(await dialog.count(), 0, 'no second dialog for the reported error');
        } else {
          assert.equal(await dialog.evaluate((d) => d.open), true, 'the dialog opens again');
        }

        assert.equal(received.length, before + 1, `${lang} ${o.how}: one request`);
        const sent = received.at(-1);
        assert.equal(sent.path, '/customer/api/v1/problem-report');
        assert.equal(sent.type, 'application/json');
        for (const secret of [...Object.values(SECRETS), URL_PASSWORD]) {
          assert.ok(!sent.body.includes(secret), `${lang} ${o.how}: a secret left: ${sent.body}`);
        }
        const report = JSON.parse(sent.body);
        assert.equal(report.target, 'file');
        assert.equal(report.names_replaced, replace);
        assert.ok(report.comment.includes('[secret]'), report.comment);
        for (const name of [cn, HOST]) {
          assert.equal(sent.body.includes(name), !replace, `${lang} ${o.how}: ${name} in ${sent.body}`);
        }
        assert.deepEqual(markers(taskID).map((m) => JSON.parse(m).id), o.flash === 'sent' ? [ids[lang]] : [],
          `${lang} ${o.how}: the marker`);
      }
      b.check();
    } finally {
      await b.close();
    }
  }
  const audited = queryDatabase(srv.dbPath, "SELECT detail FROM audit_log WHERE action = 'problem_report' ORDER BY rowid");
  assert.deepEqual(audited, [`${ids.en} file`, `${ids.de} file`], 'only accepted reports are audited');
});
