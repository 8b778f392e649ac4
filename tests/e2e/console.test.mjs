// The terminal console of the real quorvane-server in tmux: tabs, figures
// against the store, the Domains groups and detail, renewal, refresh, the
// log view, the listen switch, the browser opener, the service actions,
// resizing, colours, and every way out (q, Ctrl+C, SIGTERM). Certificates
// come through the management API and renew against a CA that accepts
// connections and never answers, so their rows change only by what the
// console does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { canUnshareMounts, startConsole } from './lib/console.mjs';
import { callAPI, queryDatabase, waitUntil } from './lib/server.mjs';

const TOKEN = 'e2e-console-token-0123456789abcdef';
const ENROLL = 'e2e-console-enrol-0123456789abcdef';
const skip = !canUnshareMounts() && 'no right to make a mount namespace';

// A CA that never answers: connections are held until the test ends.
let silentCA = null;
const held = new Set();
before(async () => {
  silentCA = net.createServer((sock) => { held.add(sock); sock.on('close', () => held.delete(sock)); });
  await new Promise((resolve) => silentCA.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  for (const s of held) s.destroy();
  await new Promise((resolve) => silentCA.close(resolve));
});

const caURL = () => `https://127.0.0.1:${silentCA.address().port}/dir`;

const api = (c, method, p, body) => callAPI(c, TOKEN, method, p, body);

const createCertificate = (c, name) => api(c, 'POST', '/api/v1/certificates', {
  common_name: name, challenge: 'http-01', account_email: 'ops@example.test', ca: caURL(),
});

async function open(options = {}) {
  const c = await startConsole({
    serverConfig: [`  api_token: "${TOKEN}"`],
    agentConfig: [`  enroll_token: "${ENROLL}"`],
    comment: 'kept by every rewrite',
    ...options,
  });
  if (!options.noTUI && !options.background) await c.waitFor('refreshed ', 20_000);
  return c;
}

const answers = async (c) => (await fetch(`${c.baseURL}/api/info`)).status < 500;
const saneTerminal = (c) => {
  const s = c.stty();
  return / icanon /.test(` ${s.replace(/\n/g, ' ')} `) && / echo /.test(` ${s.replace(/\n/g, ' ')} `);
};

test('tabs, figures, domains, renewal, logs, listen, browser, service, resize, colours, q', { skip }, async () => {
  const c = await open();
  try {
    // First start: the dashboard tells where to set the password.
    await c.waitFor(`First start: set the admin password in the browser on this computer: http://127.0.0.1:${c.port}/setup (key o opens it).`);
    for (const name of ['beta.example.test', 'alpha.example.test', 'gamma.example.test']) {
      await createCertificate(c, name);
    }
    const count = Number(queryDatabase(c.dbPath, 'SELECT COUNT(*) FROM certificates')[0]);
    assert.equal(count, 3);
    // Two agents enrol through the agent port.
    execFileSync(process.env.QV_E2E_AGENTS, [`https://localhost:${c.agentPort}`,
      path.join(c.dataDir, 'agent-ca', 'ca-cert.pem'), path.join(c.dir, 'agents'), ENROLL, 'web1.lan', 'db.lan']);

    // Figures match the store once the next tick has fetched them.
    await c.waitFor(`│ Total       ${count}`);
    // The seven tabs by digits, arrows, tab and shift+tab.
    const tabs = [
      ['2', 'Pending  (3)'], ['3', '2 agent(s)'], ['4', 'Recursive nameservers used to find'],
      ['5', 'Service management'], ['6', 'Proxy in use'], ['7', 'Live logs'],
    ];
    for (const [key, text] of tabs) {
      c.keys(key);
      await c.waitFor(text);
    }
    c.keys('3');
    const agents = await c.waitFor('2 agent(s)');
    for (const row of queryDatabase(c.dbPath, 'SELECT hostname, status FROM agents ORDER BY hostname')) {
      const [host, status] = row.split('|');
      assert.match(agents, new RegExp(`^[> ] ${host.replace('.', '\\.')} +${status} `, 'm'));
    }
    c.keys('7');
    await c.waitFor('Live logs');
    c.keys('Right');
    await c.waitFor('│ Total       3');
    c.keys('Left');
    await c.waitFor('Live logs');
    c.keys('Tab');
    await c.waitFor('│ Total       3');
    c.keys('BTab');
    await c.waitFor('Live logs');

    // Domains: the certificates in one group, in name order, then the detail.
    c.keys('2');
    const s = await c.waitFor('Pending  (3)');
    const rows = s.split('\n').filter((l) => /^[> ] .*\.example\.test/.test(l)).map((l) => l.slice(2).split(' ')[0]);
    assert.deepEqual(rows, ['alpha.example.test', 'beta.example.test', 'gamma.example.test']);
    assert.match(s, /^Pending {2}\(3\)$/m);
    c.keys('Down');
    await c.waitFor('> beta.example.test');
    c.keys('Enter');
    await c.waitFor('Certificate detail');
    await c.waitFor('  Account          ops@example.test');

    // R marks the selected certificate for renewal.
    // A row in back-off first, so the mark is what R changes.
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', c.dbPath, "UPDATE certificates SET status = 'error', retry_count = 5, " +
      "next_attempt_at = '2030-01-01T00:00:00Z' WHERE common_name = 'beta.example.test'"]);
    c.keys('R');
    // The status bar then shows the list that the renewal fetches again.
    const marked = await waitUntil('the certificate to be marked', () => {
      const row = queryDatabase(c.dbPath, 'SELECT status, retry_count, next_attempt_at IS NULL FROM certificates ' +
        "WHERE common_name = 'beta.example.test'")[0];
      return row === 'pending|0|1' ? row : null;
    });
    assert.equal(marked, 'pending|0|1');
    c.keys('Escape');
    await c.waitFor('Pending  (3)');
    // The console's own copy was refetched after the request.
    await c.waitFor('3 certificate(s)');

    // r fetches the list again.
    await createCertificate(c, 'delta.example.test');
    c.keys('r');
    await c.waitFor('  delta.example.test');
    await c.waitFor('4 certificate(s)');

    // Logs follow, scroll back and follow again; 24 lines show 11 of them.
    c.resize(120, 24);
    c.keys('7');
    await c.waitFor('starting interactive UI');
    c.keys('Up');
    await c.waitFor('Live logs  (scrolled +1)');
    c.keys('G');
    await waitUntil('the log to follow again', () => !c.screen().includes('(scrolled'));

    // l rewrites server.http_addr and keeps the file's comments.
    c.keys('l');
    await c.waitFor(`Listen address set to 0.0.0.0:${c.port} - takes effect after a restart`);
    const cfg = fs.readFileSync(c.configPath, 'utf8');
    assert.match(cfg, /^# kept by every rewrite$/m);
    assert.match(cfg, new RegExp(`http_addr: "?0\\.0\\.0\\.0:${c.port}"?`));
    c.keys('l');
    await c.waitFor(`Listen address set to 127.0.0.1:${c.port}`);

    // o starts xdg-open with the address as its one argument.
    c.keys('o');
    await waitUntil('xdg-open to run', () => c.xdgOpenCalls().length >= 2);
    assert.deepEqual(c.xdgOpenCalls(), ['1', `http://localhost:${c.port}`]);

    // Service actions call systemctl without confirmation.
    c.keys('5');
    await c.waitFor('Platform     linux-systemd');
    const steps = [['i', 'install ok', 'enable quorvane-server.service'], ['s', 'start ok', 'start quorvane-server.service'],
      ['x', 'stop ok', 'stop quorvane-server.service'], ['u', 'uninstall ok', 'disable quorvane-server.service']];
    for (const [key, msg, call] of steps) {
      c.keys(key);
      await c.waitFor(msg);
      assert.ok(c.systemctlCalls().includes(call), `${call} in ${c.systemctlCalls()}`);
    }

    // Colours as styled: the active tab, the status bar, the uninstalled service.
    const coloured = c.screen(true);
    assert.ok(coloured.includes('\x1b[48;2;59;130;246m Service '), 'active tab colours');
    assert.ok(coloured.includes('\x1b[38;2;148;163;184m\x1b[48;2;30;41;59m  '), 'status bar colours');
    await c.waitFor('Status       not installed');
    assert.ok(c.screen(true).includes('\x1b[38;2;251;191;36mnot installed'), 'warning colour');
    c.keys('2');
    await c.waitFor('Pending  (4)');
    assert.ok(c.screen(true).includes('\x1b[1m\x1b[38;2;251;191;36mPending  (4)'), 'bold warning heading');

    // A smaller window redraws the dashboard with narrower cards.
    c.keys('1');
    c.resize(80, 24);
    await c.waitFor(`╭${'─'.repeat(35)}╮  ╭${'─'.repeat(35)}╮`);
    assert.equal(c.screen().split('\n').length - 1, 24);

    // q gives the terminal back; the server goes on.
    c.keys('q');
    await c.waitFor('interactive UI closed');
    assert.ok(saneTerminal(c), c.stty());
    assert.ok(await answers(c));
    assert.ok(c.serverRunning());
    // Ctrl+C now stops the server, and the shell prompt is back.
    c.keys('C-c');
    await c.serverGone();
    await c.waitFor('quorvane-server stopped');
    await waitUntil('the prompt', () => c.screen().trimEnd().endsWith(c.prompt.trimEnd()));
    assert.ok(saneTerminal(c), c.stty());
  } finally {
    await c.stop();
  }
});

test('200 certificates keep the cursor row and the status bar on screen; Ctrl+C twice', { skip }, async () => {
  const c = await open({ width: 80, height: 24 });
  try {
    for (let i = 0; i < 200; i++) await createCertificate(c, `host${String(i).padStart(3, '0')}.example.test`);
    c.keys('2');
    await c.waitFor('200 certificate(s)');
    for (let i = 0; i < 199; i++) c.keys('Down');
    const s = await c.waitFor('> host199.example.test');
    const lines = s.split('\n');
    assert.equal(lines.length - 1, 24);
    assert.match(lines[23], /^ {2}200 certificate\(s\)/);
    // The first Ctrl+C closes the console, the second stops the server.
    c.keys('C-c');
    await c.waitFor('interactive UI closed');
    assert.ok(saneTerminal(c));
    assert.ok(c.serverRunning());
    c.keys('C-c');
    await c.serverGone();
  } finally {
    await c.stop();
  }
});

test('SIGTERM while the console is open restores the terminal and ends the server', { skip }, async () => {
  const c = await open({ width: 100, height: 30 });
  try {
    process.kill(c.serverPid(), 'SIGTERM');
    await c.serverGone();
    await c.waitFor('quorvane-server stopped');
    assert.ok(saneTerminal(c), c.stty());
    assert.ok(!c.screen().includes(' Dashboard | Domains'));
  } finally {
    await c.stop();
  }
});

test('-no-tui on a terminal runs without the console', { skip }, async () => {
  const c = await open({ noTUI: true });
  try {
    await c.waitFor('http server listening');
    await waitUntil('the server to answer', () => answers(c).catch(() => false));
    assert.ok(!c.screen().includes('Dashboard'));
    assert.ok(saneTerminal(c));
  } finally {
    await c.stop();
  }
});

test('a server started in the background keeps the terminal as it is and runs on', { skip }, async () => {
  const c = await open({ background: true });
  try {
    await c.waitFor('interactive UI exited');
    await c.waitFor('the terminal belongs to another job');
    await waitUntil('the server to answer', () => answers(c).catch(() => false));
    assert.ok(c.serverRunning());
    assert.ok(saneTerminal(c), c.stty());
    assert.ok(!c.screen().includes(' Dashboard | Domains'));
  } finally {
    await c.stop();
  }
});
