// The agent detail page's browser tests: a server with agents that enrol,
// heartbeat and report their scans through the real agent API, three
// certificates to pick from (shop.example.com, blog.example.com and the CA
// certificate "Root CA"), a signed-in browser, and the page's locators.
// Every outbound request of the server goes to a proxy on a closed port.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser, probeLiveEvents } from './browser.mjs';
import { enrollAgent } from './agents.mjs';
import { startServer } from './server.mjs';

const CAPS = ['restart', 'update', 'scan', 'remove', 'nginx'];

export const nginx = (cert, key) => ({ type: 'nginx', config: { cert_path: cert, key_path: key } });
const soon = new Date(Date.now() + 20 * 86400e3).toISOString();
const later = new Date(Date.now() + 80 * 86400e3).toISOString();
// What a scan finds: one application for every action the page offers.
export const APPS = [
  { kind: 'nginx', name: 'shop', hosts: ['shop.example.com'], listen: ['443'], tls: true,
    cert_file: '/etc/ssl/shop.pem', key_file: '/etc/ssl/shop.key', suggest: nginx('/etc/ssl/shop.pem', '/etc/ssl/shop.key'),
    cert: { subject: 'CN=shop.example.com', dns_names: ['shop.example.com'], issuer: 'CN=R11', not_after: soon,
      thumbprint: 'AA11AA11AA11AA11AA11AA11AA11AA11AA11AA11' } },
  { kind: 'apache', name: 'blog', hosts: ['blog.example.com'], listen: ['443'], tls: true },
  { kind: 'nginx', name: 'fresh', hosts: ['fresh.example.com'], tls: true, cert_file: '/etc/ssl/fresh.pem',
    suggest: nginx('/etc/ssl/fresh.pem', '/etc/ssl/fresh.key') },
  { kind: 'nginx', name: 'alpha', hosts: ['alpha.example.com'], tls: true, cert_file: '/etc/ssl/pair.pem',
    suggest: nginx('/etc/ssl/pair.pem', '/etc/ssl/pair.key') },
  { kind: 'nginx', name: 'beta', hosts: ['beta.example.com'], tls: true, cert_file: '/etc/ssl/pair.pem',
    suggest: nginx('/etc/ssl/pair.pem', '/etc/ssl/pair.key') },
  { kind: 'nginx', name: 'legacy', hosts: ['legacy.example.com'], tls: true, cert_file: '/etc/ssl/legacy.pem',
    renewed_by: 'acme.sh', renewal_detail: 'cron job of root', suggest: nginx('/etc/ssl/legacy.pem', '/etc/ssl/legacy.key'),
    cert: { subject: 'CN=legacy.example.com', issuer: 'CN=E5', not_after: later,
      thumbprint: 'BB22BB22BB22BB22BB22BB22BB22BB22BB22BB22' } },
  { kind: 'apache', name: 'le', hosts: ['le.example.com'], tls: true, cert_file: '/etc/letsencrypt/live/le/fullchain.pem',
    managed: 'certbot', managed_by: 'certbot renews /etc/letsencrypt/live/le' },
  { kind: 'nginx', name: 'intra', hosts: ['intra.local'], tls: true, cert_file: '/etc/ssl/intra.pem',
    source: '/etc/nginx/sites-enabled/intra.conf',
    cert: { subject: 'CN=intra.local', dns_names: ['intra.local'], issuer: 'CN=intra.local', not_after: later,
      thumbprint: 'CC33CC33CC33CC33CC33CC33CC33CC33CC33CC33', self_signed: true } },
  { kind: 'nginx', name: '<b>odd</b>', hosts: ['odd.example.com'], tls: true, cert_file: '/srv/odd.pem',
    untrusted: true, untrusted_reason: 'every user can change /srv', suggest: nginx('/srv/odd.pem', '/srv/odd.key') },
];

export const SHOP = 'shopcert00000000000000000000001';
export const BLOG = 'blogcert00000000000000000000001';
export const CA = 'cacert0000000000000000000000001';

export class AgentDetailFixture {
  constructor(enrollToken) {
    this.enrollToken = enrollToken;
    this.srv = null;
    this.serverVersion = '';
    this.agents = {};
    // Each report is two minutes after the one before, so the scan line,
    // shown to the minute, changes with every report.
    this.firstScan = Date.now();
    this.scans = 0;
  }

  async start(names) {
    this.srv = await startServer({ deadProxy: true, agentConfig: [`  enroll_token: "${this.enrollToken}"`] });
    this.serverVersion = JSON.parse(execFileSync('curl', ['-s', this.url('/api/info')], { encoding: 'utf8' })).version;
    this.cert(SHOP, 'shop.example.com');
    this.cert(BLOG, 'blog.example.com');
    this.cert(CA, 'Root CA', '1');
    for (const name of names) this.enroll(name);
  }

  url(p) {
    return `${this.srv.baseURL}${p}`;
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.srv.dbPath, statement], { encoding: 'utf8' });
  }

  cert(id, name, extra = '') {
    return this.sql(
      'INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, ' +
      `source, created_at, updated_at, not_after${extra ? ', is_ca' : ''}) VALUES ('${id}', '${name}', '', 'active', ` +
      "'ec256', 'http-01', 'https://acme-staging-v02.api.letsencrypt.org/directory', 'ops@example.test', 'acme', " +
      `'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z'${extra ? `, ${extra}` : ''})`);
  }

  // Enrols name, which heartbeats and reports apps.
  enroll(name, apps = APPS) {
    this.agents[name] = enrollAgent(this.srv, this.enrollToken, name);
    this.beat(name);
    this.report(name, apps);
    return this.agents[name];
  }

  beat(name, extra = {}) {
    const got = this.agents[name].heartbeat({ hostname: name, version: this.serverVersion, platform: 'linux-amd64',
      os: 'Debian GNU/Linux 12 (bookworm)', capabilities: CAPS, ...extra });
    assert.equal(got.status, 200, got.body);
    return got.json;
  }

  report(name, apps = APPS) {
    this.scans++;
    const at = new Date(this.firstScan + this.scans * 120e3).toISOString();
    const got = this.agents[name].inventory({ scanned_at: at, apps, errors: ['could not read /etc/haproxy'] });
    assert.equal(got.status, 200, got.body);
  }

  // A browser signed in with role, watching the page's live events.
  async signedIn(role = 'operator', viewport = undefined) {
    const b = await launchBrowser({ baseURL: this.srv.baseURL, viewport });
    const s = this.srv.session(`${role}-user`, role);
    await b.signIn('quorvane_session', s.token);
    await b.page.addInitScript(probeLiveEvents);
    return b;
  }

  async detail(page, name, query = '') {
    await page.goto(this.url(`/agents/${this.agents[name].id}${query}`));
    await page.waitForFunction(() => window.__streams === 1);
  }
}

export const rowOf = (page, name) => page.locator('li[data-app]', { has: page.locator(`span:text-is("${name}")`) });
export const box = (page, name) => rowOf(page, name).locator('input[name="app"]');

// The certificate picker inside scope: its text box, the names its list
// shows and the ID it posts.
export const pickerIn = (scope) => {
  const root = scope.locator('[data-cert-picker]');
  return {
    root,
    box: root.locator('input[role="combobox"]'),
    labels: () => root.locator('[data-cert-option]').allTextContents(),
    value: () => root.locator('input[data-cert-value]').inputValue(),
  };
};

// Waits until the picker's list shows exactly want (its answer has come).
export async function listShows(p, want) {
  const list = await p.root.locator('[data-cert-options]').elementHandle();
  try {
    await p.root.page().waitForFunction(([el, names]) => !el.classList.contains('hidden') &&
      JSON.stringify([...el.querySelectorAll('[data-cert-option]')].map((o) => o.textContent)) === JSON.stringify(names),
    [list, want]);
  } catch (err) {
    assert.deepEqual(await p.labels(), want, `${err.message}; the box holds "${await p.box.inputValue()}"`);
    throw err;
  }
}
