// A server with the data a real installation shows, for the checks of
// layout and colour: certificates with long names and one with 40
// alternative names, a credential with a long name, and deployment tasks,
// one of them failed with a retry pending. Renewals go to a CA on a closed
// loopback port and every outbound request to a dead proxy, so nothing is
// issued and the pages stay as seeded. The local administrator signs in
// through the sign-in form.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { argon2 } from './signin.mjs';
import { callAPI, freePort, queryDatabase, startServer } from './server.mjs';

const TOKEN = 'e2e-installation-token-0123456789abcdef';
export const ADMIN = { username: 'admin', password: 'admin-pass-1' };

export const LONG_NAME = 'customer-portal-frontend.eu-central-production.example.test';
export const MANY_NAMES = Array.from({ length: 40 }, (_, i) => `node${i + 1}.mirror-cluster.example.test`);

function stamp(date) {
  return date.toISOString().replace(/\.\d+Z$/, 'Z');
}

export async function startInstallation() {
  const deadCA = `https://127.0.0.1:${await freePort()}/dir`;
  const srv = await startServer({
    deadProxy: true,
    serverConfig: [`  api_token: "${TOKEN}"`],
    config: ['auth:', `  local_admin_user: "${ADMIN.username}"`, `  local_admin_password_hash: "${argon2(ADMIN.password)}"`],
  });
  const api = (method, path, body) => callAPI(srv, TOKEN, method, path, body);
  const create = (name, sans = []) => api('POST', '/api/v1/certificates', {
    common_name: name, sans, challenge: 'http-01', account_email: 'operations-team@example.test', ca: deadCA,
  });
  const long = await create(LONG_NAME);
  const many = await create('mirror-cluster.example.test', MANY_NAMES);
  for (const name of ['api.example.test', 'mail.example.test', 'intranet.branch-office-hamburg.example.test']) {
    await create(name);
  }

  // Tasks straight into the database: one deployed, one failed and due
  // again later, one never run.
  const now = Date.now();
  const sql = [
    ['ok', long.id, `'${stamp(new Date(now - 3600_000))}'`, "''", 'NULL'],
    ['failed', long.id, `'${stamp(new Date(now - 600_000))}'`,
      "'write /etc/ssl/private/customer-portal-frontend.pem: permission denied'",
      `'${stamp(new Date(now + 86400_000))}'`],
    ['pending', many.id, 'NULL', "''", 'NULL'],
  ].map(([what, cert, at, error, retry], i) =>
    `INSERT INTO deployment_tasks (id, certificate_id, type, config, sort_order, last_deploy_at, last_deploy_error, ` +
    `deploy_failures, next_retry_at, run_on_server) VALUES ('${randomBytes(16).toString('hex')}', '${cert}', 'file', ` +
    `'{"path":"/etc/ssl/private/customer-portal-${what}-${i}.pem"}', ${i}, ` +
    `${at}, ${error}, ${what === 'failed' ? 1 : 0}, ${retry}, 1);`).join('\n');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', srv.dbPath], { input: sql });
  assert.equal(queryDatabase(srv.dbPath, 'SELECT count(*) FROM deployment_tasks')[0], '3');

  return { srv, long, many };
}

// Signs the browser's page in as the local administrator in language lang
// ("en" or "de").
export async function signInAdmin(b, srv, lang) {
  await b.context.addCookies([{ name: 'dorvik_lang', value: lang, url: srv.baseURL }]);
  await b.page.goto(`${srv.baseURL}/login`);
  await b.page.fill('input[name="username"]', ADMIN.username);
  await b.page.fill('input[name="password"]', ADMIN.password);
  await Promise.all([
    b.page.waitForURL((u) => u.pathname !== '/login', { timeout: 60_000 }),
    b.page.locator('form', { has: b.page.locator('input[name="password"]') }).locator('button[type="submit"]').click(),
  ]);
}

// Stores a credential through the page's own form, signed in.
export async function addCredential(page, baseURL, name) {
  await page.goto(`${baseURL}/credentials`);
  await page.fill('#cred_name', name);
  await page.selectOption('#cred_provider', 'hetzner');
  await page.fill('#cred_secrets', `HETZNER_API_TOKEN=${'k'.repeat(96)}`);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.locator('#cred-form button[type="submit"]').click(),
  ]);
  await page.waitForLoadState('load');
}
