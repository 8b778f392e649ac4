// The README's picture of the dashboard, taken in Chromium from the built
// quorvane-server on loopback with a few certificates in the states an
// administrator meets: valid for long, expiring soon, failed and waiting
// for their first order. The picture goes where QV_DOCS_IMAGE says (make docs
// points it at docs/images/dashboard.png of the source tree), else into a
// temporary folder, so that a test run leaves the tree as it was; no pixels
// are compared, and the test fails when the dashboard does not show the
// certificates. Every outbound request of the
// server goes to a proxy on a closed loopback port, so no order the
// scheduler may start leaves the machine.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const IMAGE = process.env.QV_DOCS_IMAGE ||
  path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-docs-')), 'dashboard.png');

let srv = null;
let b = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
});
after(async () => {
  await b?.close();
  await srv?.stop();
});

const day = 86400_000;
const at = (offsetDays) => new Date(Date.now() + offsetDays * day).toISOString().replace(/\.\d+Z$/, 'Z');

// name, status, days until expiry (null: none yet), source, last error
const CERTIFICATES = [
  ['www.example.com', 'active', 74, 'acme', ''],
  ['shop.example.com', 'active', 61, 'acme', ''],
  ['mail.example.com', 'active', 12, 'acme', ''],
  ['vpn.example.com', 'active', 5, 'acme', ''],
  ['intranet.corp.example', 'active', 330, 'acme', ''],
  ['api.example.com', 'error', null, 'acme', 'dns-01: the TXT record did not appear within 60 s'],
  ['staging.example.com', 'pending', null, 'acme', ''],
];

function addCertificates() {
  const quote = (v) => (v === null ? 'NULL' : `'${v}'`);
  const rows = CERTIFICATES.map(([name, status, days, source, error], i) => {
    const id = `docs${String(i).padStart(28, '0')}`;
    return `(${quote(id)}, ${quote(name)}, '', ${quote(status)}, 'ec256', 'http-01', ` +
      "'https://acme-v02.api.letsencrypt.org/directory', 'ops@example.com', " +
      `${quote(source)}, ${quote(days === null ? null : at(days))}, ${quote(error)}, ${quote(at(-20 - i))}, ${quote(at(-i))})`;
  });
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath,
    'INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, ' +
    `source, not_after, last_error, created_at, updated_at) VALUES ${rows.join(', ')}`]);
}

test('the dashboard with a few certificates, pictured for the README', async () => {
  addCertificates();
  b = await launchBrowser({ baseURL: srv.baseURL, viewport: { width: 1280, height: 860 } });
  b.allowConsoleError(/found\/badge/);
  await b.signIn('quorvane_session', srv.session('admin', 'admin').token);
  await b.context.setExtraHTTPHeaders({ 'Accept-Language': 'en' });
  await b.page.goto(`${srv.baseURL}/`);
  assert.equal(await b.page.locator('main h1').innerText(), 'Dashboard');
  const kpis = b.page.locator('main div.kpi-value');
  assert.equal(await kpis.first().innerText(), String(CERTIFICATES.length), 'every certificate counts');
  for (const name of ['mail.example.com', 'vpn.example.com']) {
    assert.equal(await b.page.locator('main', { hasText: name }).count(), 1, `${name} expires soon and is shown`);
  }
  fs.mkdirSync(path.dirname(IMAGE), { recursive: true });
  await b.page.screenshot({ path: IMAGE });
  b.check();
});
