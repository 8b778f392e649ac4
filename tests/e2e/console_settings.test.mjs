// The console's Settings and DNS tabs on the real quorvane-server in tmux:
// the port and the proxy saved into config.yaml with its comments kept, the
// proxy password masked on screen and sealed in the store, a taken port, a
// row the environment sets, the proxy test against a closed loopback port,
// the restart after a save, and the resolver test and save against BIND 9
// on loopback and a closed loopback port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { canUnshareMounts, startConsole } from './lib/console.mjs';
import { freePort } from './lib/config.mjs';
import { startPeer } from './lib/peer.mjs';
import { queryDatabase, waitUntil } from './lib/server.mjs';

const skip = !canUnshareMounts() && 'no right to make a mount namespace';
const COMMENT = 'kept by every rewrite';

async function open(options = {}) {
  const c = await startConsole({ comment: COMMENT, ...options });
  await c.waitFor('refreshed ', 20_000);
  return c;
}

// Starts editing the row under the cursor with its text removed.
async function editEmpty(c, current) {
  c.keys('Enter');
  await c.waitFor('enter) confirm');
  for (let i = 0; i < [...current].length; i++) c.keys('BSpace');
  await waitUntil('the edit field to be empty', () => !c.screen().includes(`${current}_`));
}

const config = (c) => fs.readFileSync(c.configPath, 'utf8');

test('settings: port, taken port, masked proxy password, proxy test, restart', { skip }, async () => {
  const c = await open();
  let listener = null;
  try {
    c.keys('6');
    await c.waitFor(`> Web port       ${c.port}  listens on 127.0.0.1:${c.port}`);

    // A new port: saved into server.http_addr, the comment kept, the running port shown.
    const port = await freePort();
    await editEmpty(c, String(c.port));
    c.type(` 0${port} `);
    c.keys('Enter');
    await c.waitFor('unsaved changes - press s to save');
    c.keys('s');
    await c.waitFor('Saved - takes effect after a restart');
    await c.waitFor(`${port}  listens on 127.0.0.1:${port}, now running on port ${c.port}`);
    assert.match(config(c), new RegExp(`^  http_addr: "127\\.0\\.0\\.1:${port}"$`, 'm'));
    assert.match(config(c), new RegExp(`^# ${COMMENT}$`, 'm'));

    // A port a listener holds: the in-use message, and it still saves.
    listener = net.createServer();
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    const taken = listener.address().port;
    await editEmpty(c, String(port));
    c.type(String(taken));
    c.keys('Enter');
    await c.waitFor(`port ${taken} is already in use on this machine; the web interface cannot start there`);
    c.keys('s');
    await waitUntil('the taken port to be saved', () => config(c).includes(`127.0.0.1:${taken}`));

    // A proxy with a password: masked while typing, after confirming and after saving.
    const closed = await freePort();
    c.keys('Down');
    c.keys('Enter');
    await c.waitFor('enter) confirm');
    c.type(`http://bob:s3cr3t-pw@127.0.0.1:${closed}`);
    await c.waitFor(`http://bob:xxxxx@127.0.0.1:${closed}_`);
    assert.ok(!c.screen().includes('s3cr3t'), c.screen());
    c.keys('Enter');
    await c.waitFor('unsaved changes - press s to save');
    assert.ok(!c.screen().includes('s3cr3t'), c.screen());
    c.keys('s');
    await c.waitFor('Saved - takes effect after a restart');
    await c.waitFor(`> Proxy URL      http://bob:xxxxx@127.0.0.1:${closed}`);
    assert.ok(!c.screen().includes('s3cr3t'), c.screen());
    const cfg = config(c);
    assert.match(cfg, new RegExp(`^  url: "http://bob@127\\.0\\.0\\.1:${closed}"$`, 'm'));
    assert.ok(!cfg.includes('s3cr3t'), cfg);
    assert.match(cfg, new RegExp(`^# ${COMMENT}$`, 'm'));
    const sealed = queryDatabase(c.dbPath, "SELECT value FROM app_settings WHERE key = 'proxy_password'");
    assert.equal(sealed.length, 1);
    assert.ok(sealed[0] !== '' && !sealed[0].includes('s3cr3t'), 'the store holds a sealed value');

    // The proxy test through the closed port: failed, its class and the hint.
    c.keys('t');
    await c.waitFor('Connection failed (proxy): ', 20_000);
    await c.waitFor('the proxy cannot be reached or refused the connection');
    assert.ok(!c.screen().includes('s3cr3t'), c.screen());

    // R restarts the service once it is installed and running.
    c.keys('5');
    c.keys('i');
    await c.waitFor('install ok');
    await c.waitFor('Status       running', 10_000);
    c.keys('6');
    await c.waitFor('Press R to restart the service now.');
    c.keys('R');
    await c.waitFor('restart ok');
    assert.ok(c.systemctlCalls().includes('restart quorvane-server.service'), `${c.systemctlCalls()}`);
  } finally {
    if (listener) await new Promise((resolve) => listener.close(resolve));
    await c.stop();
  }
});

// A test CA and a certificate it signed for host, in dir.
function testCertificates(dir, host) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-subj', '/CN=quorvane e2e CA', '-days', '2');
  openssl('req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', `/CN=${host}`);
  fs.writeFileSync(path.join(dir, 'leaf.ext'), `subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.crt',
    '-days', '2', '-extfile', 'leaf.ext');
}

// The proxy test fetches the build's fixed page; here a namespace of the
// test's own maps its host to loopback, trusts only the test CA and serves
// the page from nginx on 127.0.0.1:443, reached through tinyproxy.
test('settings: the proxy test succeeds through tinyproxy', { skip }, async () => {
  const host = new URL(process.env.QV_PROXY_TEST_URL).hostname;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-proxy-'));
  testCertificates(work, host);
  fs.writeFileSync(path.join(work, 'hosts'), `127.0.0.1 localhost ${host}\n::1 localhost\n`);
  fs.mkdirSync(path.join(work, 'tmp'));
  fs.writeFileSync(path.join(work, 'nginx.conf'), [
    `pid ${work}/nginx.pid;`, `error_log ${work}/nginx-error.log info;`, 'events { worker_connections 16; }',
    'http {', `  access_log ${work}/nginx-access.log;`, `  client_body_temp_path ${work}/tmp/body;`,
    `  proxy_temp_path ${work}/tmp/proxy;`, `  fastcgi_temp_path ${work}/tmp/fastcgi;`,
    `  uwsgi_temp_path ${work}/tmp/uwsgi;`, `  scgi_temp_path ${work}/tmp/scgi;`,
    '  server {', '    listen 127.0.0.1:443 ssl;', `    server_name ${host};`,
    `    ssl_certificate ${work}/leaf.crt;`, `    ssl_certificate_key ${work}/leaf.key;`,
    '    ssl_protocols TLSv1.2 TLSv1.3;', '    location / { return 200 "ok\\n"; }', '  }', '}', ''].join('\n'));
  fs.writeFileSync(path.join(work, 'tinyproxy.conf'), ['Port 3128', 'Listen 127.0.0.1', 'Timeout 30', 'LogLevel Info',
    `LogFile "${work}/tinyproxy.log"`, `PidFile "${work}/tinyproxy.pid"`, 'MaxClients 10', 'Allow 127.0.0.1',
    'ConnectPort 443', ''].join('\n'));
  const c = await open({
    namespace: [
      `mount --bind '${work}/hosts' /etc/hosts`,
      `mount --bind '${work}/ca.crt' /etc/ssl/certs/ca-certificates.crt`,
      `nginx -p '${work}' -e '${work}/nginx-error.log' -c '${work}/nginx.conf'`,
      `tinyproxy -d -c '${work}/tinyproxy.conf' > '${work}/tinyproxy.out' 2>&1 &`,
    ],
    pidFiles: [`${work}/nginx.pid`, `${work}/tinyproxy.pid`],
  });
  try {
    c.keys('6');
    await c.waitFor('Proxy in use');
    c.keys('Down');
    c.keys('Enter');
    await c.waitFor('enter) confirm');
    c.type('http://127.0.0.1:3128');
    c.keys('Enter');
    await c.waitFor('unsaved changes - press s to save');
    await waitUntil('tinyproxy to write its pid file', () => fs.existsSync(`${work}/tinyproxy.pid`));
    c.keys('t');
    // Through loopback the test can end before a screen shows its progress
    // line, so only its outcome is awaited.
    await c.waitFor('Connection OK: ', 20_000);
    const log = fs.readFileSync(`${work}/tinyproxy.log`, 'utf8');
    assert.match(log, new RegExp(`CONNECT ${host.replace(/\./g, '\\.')}:443`), log);
  } finally {
    await c.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('settings at 80x24: a port the environment sets is read-only; saves into a file that is gone', { skip }, async () => {
  const port = await freePort();
  const c = await open({ width: 80, height: 24, env: { QUORVANE_HTTP_ADDR: `127.0.0.1:${port}` } });
  try {
    c.keys('6');
    // The row's note runs past 80 columns; its start shows.
    await c.waitFor(`> Web port       ${port}  listens on 127.0.0.1:${port}  set by QUORVANE_HTTP_ADDR`);
    c.keys('Enter');
    await c.waitFor('set by the environment variable QUORVANE_HTTP_ADDR; change it there');
    assert.ok(!c.screen().includes('enter) confirm'));
    assert.equal(c.screen().split('\n').length - 1, 24);

    // The config file gives way to a folder: both tabs say why the save failed and keep their state.
    fs.rmSync(c.configPath);
    fs.mkdirSync(c.configPath);
    c.keys('s');
    await c.waitFor('save failed: ');
    // The DNS tab's list needs more than 24 lines.
    c.resize(120, 40);
    c.keys('4');
    await c.waitFor('DNS-01 resolvers');
    c.keys('Space');
    await c.waitFor('unsaved changes - press s to save');
    const ticked = c.screen().split('\n').find((l) => l.startsWith('> ['));
    c.keys('s');
    await c.waitFor('save failed: ');
    assert.equal(c.screen().split('\n').find((l) => l.startsWith('> [')), ticked);
    assert.ok(c.serverRunning());
  } finally {
    await c.stop();
  }
});

test('dns: test against BIND 9 and a closed port, untick and save', { skip }, async () => {
  const resolver = await startPeer('resolver');
  const closed = `127.0.0.1:${await freePort()}`;
  const c = await open({ serverConfig: [`  dns_resolvers: ["${resolver.addr}", "${closed}"]`] });
  try {
    c.keys('4');
    await c.waitFor(`[x] Custom               ${closed}`);
    c.keys('t');
    await c.waitFor('1 of 2 resolvers did not answer', 30_000);
    let s = c.screen();
    assert.equal(s.split('✓').length - 1, 1, s);
    assert.equal(s.split('✗').length - 1, 1, s);
    assert.match(s, new RegExp(`${resolver.addr.replace(/\./g, '\\.')}  ✓ `));

    // The closed port's row is the last one.
    const rows = s.split('\n').filter((l) => /^[> ] \[[x ]\] /.test(l)).length;
    for (let i = 1; i < rows; i++) c.keys('Down');
    await c.waitFor(`> [x] Custom               ${closed}`);
    c.keys('Space');
    await c.waitFor(`> [ ] Custom               ${closed}`);
    c.keys('s');
    await c.waitFor('saved - takes effect after a restart');
    s = c.screen();
    assert.ok(!s.includes(closed), s);
    assert.match(s, /✓ /, 'the results stay');
    const cfg = config(c);
    assert.match(cfg, new RegExp(`^  dns_resolvers: \\["${resolver.addr.replace(/\./g, '\\.')}"\\]$`, 'm'));
    assert.match(cfg, new RegExp(`^# ${COMMENT}$`, 'm'));
  } finally {
    await c.stop();
    await resolver.stop();
  }
});
