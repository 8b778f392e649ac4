// The steps of a failure read in the reader's language, against the built
// quorvane-server on loopback: a certificate whose CA is a closed loopback
// port and a server file task whose folder lies below a plain file. In
// German every step the server names is German, and what curl or the
// system said stays last in its own words, once. Every outbound request
// goes to a dead proxy.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { createCertificateThroughAPI, freePort, queryDatabase, startServer, waitUntil } from './lib/server.mjs';

const TOKEN = 'e2e-step-texts-token-0123456789abcdef';
let srv = null;
let out = null;
let acmeID = '';
let importedID = '';
let blocker = '';
before(async () => {
  srv = await startServer({ deadProxy: true, serverConfig: [`  api_token: "${TOKEN}"`] });
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-steps-'));
  acmeID = await createCertificateThroughAPI(srv, TOKEN, {
    common_name: 'unreached.example.test', challenge: 'http-01', account_email: 'ops@example.test',
    ca: `https://127.0.0.1:${await freePort()}/dir`,
  });

  // An imported certificate whose server file task cannot make its folder.
  const op = srv.session('otto', 'operator');
  const curl = sessionCurl(srv.baseURL);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '30', '-subj', '/CN=files.example.test', '-keyout', path.join(out, 'k.pem'), '-out', path.join(out, 'c.pem')],
  { stdio: 'ignore' });
  const pem = fs.readFileSync(path.join(out, 'c.pem'), 'utf8') + fs.readFileSync(path.join(out, 'k.pem'), 'utf8');
  assert.equal(curl(op, 'POST', '/certificates/import', { pem }).status, 303);
  [importedID] = queryDatabase(srv.dbPath, "SELECT id FROM certificates WHERE common_name = 'files.example.test'");
  blocker = path.join(out, 'blocker');
  fs.writeFileSync(blocker, 'a plain file where a folder should be\n');
  const added = curl(op, 'POST', `/certificates/${importedID}/tasks`, {
    type: 'file', agent_id: 'server', config: JSON.stringify({ path: path.join(blocker, 'site') }),
  });
  assert.equal(added.status, 303, added.body);

  await waitUntil('the failed first issue in the history', () =>
    queryDatabase(srv.dbPath, `SELECT event FROM cert_history WHERE certificate_id = '${acmeID}'`).includes('renew_failed'),
  60_000);
  // The server's deployment pass runs every 30 s; one may just have begun.
  await waitUntil('the pass records the task failure', () =>
    queryDatabase(srv.dbPath, `SELECT last_deploy_error FROM deployment_tasks WHERE certificate_id = '${importedID}'`)[0],
  75_000);
});
after(async () => {
  await srv?.stop();
  if (out) fs.rmSync(out, { recursive: true, force: true });
});

const TEXTS = {
  en: {
    acme: 'create acme client: get directory: GET https://127.0.0.1:',
    files: () => `create output dir: mkdir ${blocker}/site: not a directory`,
    english: [],
  },
  de: {
    acme: 'ACME-Client erstellen: Verzeichnis der CA abrufen: GET https://127.0.0.1:',
    files: () => `Ausgabeverzeichnis anlegen: Ordner ${blocker}/site anlegen: not a directory`,
    english: ['create acme client', 'get directory', 'create output dir', 'mkdir '],
  },
};

const count = (text, part) => text.split(part).length - 1;

for (const lang of ['en', 'de']) {
  test(`failure steps read in ${lang}, the peer's words last and once`, async () => {
    const b = await signedInBrowser(srv.baseURL, srv.session('olga', 'operator'), lang);
    try {
      const page = b.page;
      await page.goto(`${srv.baseURL}/certificates/${acmeID}`);
      const history = (await page.locator('main ol > li').allInnerTexts()).join('\n');
      const failure = history.split('\n').find((line) => line.includes(TEXTS[lang].acme));
      assert.ok(failure, `history:\n${history}`);
      // curl's own text, behind the steps.
      assert.match(failure.slice(failure.indexOf(TEXTS[lang].acme) + TEXTS[lang].acme.length), /^\d+\/dir: /);
      assert.equal(count(failure, "Couldn't connect to server"), 1, failure);
      for (const words of TEXTS[lang].english) assert.ok(!failure.includes(words), failure);
      await b.screenshot(`acme-failure-${lang}`);

      await page.goto(`${srv.baseURL}/certificates/${importedID}`);
      const main = await page.locator('main').innerText();
      assert.ok(main.includes(TEXTS[lang].files()), main);
      for (const words of TEXTS[lang].english) assert.ok(!main.includes(words), main);
      await b.screenshot(`file-task-failure-${lang}`);
      b.check();
    } finally {
      await b.close();
    }
  });
}
