// The programs under test, each on a free loopback port with its own
// folder: the built quorvane-server with its own config file and data
// folder (over HTTP, or HTTPS with a test CA made by openssl), and the page
// test host quorvane_e2e_pages. Every wait is bounded; stop() ends the
// process by its PID and checks that it is gone.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { freePort, writeServerConfig } from './config.mjs';

export { freePort };

const SERVER = process.env.QV_SERVER;
const PAGES = process.env.QV_E2E_PAGES;
const SESSION = process.env.QV_E2E_SESSION;

// Polls cond (async) every 25 ms until it returns a truthy value or
// timeoutMs passes; what names the awaited event in the error.
export async function waitUntil(what, cond, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A zombie still answers kill(pid, 0): look at its state instead.
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// The programs this file started that still run. A test that runs out of
// its time ends node at once (--test-force-exit) without its clean-up: they
// go with it instead of outliving the test.
// A child that leads a process group of its own takes the group with it.
const running = new Map();
process.on('exit', () => {
  for (const [child, group] of running) {
    try { process.kill(group ? -child.pid : child.pid, 'SIGKILL'); } catch { /* gone already */ }
  }
});

function track(child, group = false) {
  running.set(child, group);
  child.once('exit', () => running.delete(child));
  return child;
}

async function stopChild(child, group = false) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(group ? -child.pid : child.pid, 'SIGTERM');
  const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 15_000))]);
  if (!ended) {
    process.kill(group ? -child.pid : child.pid, 'SIGKILL');
    await exited;
    throw new Error(`process ${child.pid} ignored SIGTERM for 15 s`);
  }
  await waitUntil(`process ${child.pid} to be gone`, () => gone(child.pid));
}

// The last 400 lines of the child's output, added to lines.
function keepOutput(child, lines = []) {
  for (const stream of [child.stdout, child.stderr]) {
    readline.createInterface({ input: stream }).on('line', (l) => {
      lines.push(l);
      if (lines.length > 400) lines.shift();
    });
  }
  return lines;
}

// A session in the database at dbPath: { token, csrf }.
export function createSession(dbPath, username, role) {
  const out = execFileSync(SESSION, [dbPath, username, role], { encoding: 'utf8' });
  const token = /^token (\S+)$/m.exec(out)?.[1];
  const csrf = /^csrf (\S+)$/m.exec(out)?.[1];
  if (!token || !csrf) throw new Error(`unexpected session tool output: ${out}`);
  return { token, csrf };
}

// Rows of a constant query on the database at dbPath, as text lines. Like
// every use of the sqlite3 shell on a running server's database here, it
// waits out the server's write lock instead of failing at once as busy.
export function queryDatabase(dbPath, sql) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-readonly', dbPath, sql], { encoding: 'utf8' }).split('\n').filter((l) => l !== '');
}

// The page test host. Resolves once it prints its address.
export async function startPagesHost() {
  if (!PAGES) throw new Error('QV_E2E_PAGES is not set (run the tests through ctest)');
  const child = track(spawn(PAGES, [], { stdio: ['ignore', 'pipe', 'pipe'] }));
  const lines = keepOutput(child);
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const ready = waitUntil('the page host to print its address', () => {
    const url = lines.map((l) => /^listening (\S+)$/.exec(l)?.[1]).find(Boolean);
    const db = lines.map((l) => /^database (.+)$/.exec(l)?.[1]).find(Boolean);
    return url && db ? { url, db } : null;
  }, 20_000);
  const first = await Promise.race([ready, exited.then((code) => ({ exited: code }))]);
  if (first.exited !== undefined) throw new Error(`page host exited with ${first.exited}:\n${lines.join('\n')}`);
  return {
    baseURL: first.url,
    dbPath: first.db,
    pid: child.pid,
    output: lines,
    session: (username, role) => createSession(first.db, username, role),
    stop: () => stopChild(child),
  };
}

// A certificate authority and a certificate for 127.0.0.1 signed by it.
function makeTestCA(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.crt', '-days', '2', '-subj', '/CN=Quorvane e2e test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'server.key',
    '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.crt', '-days', '2', '-extfile', 'server.ext');
  return { ca: path.join(dir, 'ca.crt'), cert: path.join(dir, 'server.crt'), key: path.join(dir, 'server.key') };
}

// The real server program. options.https serves HTTPS with a test CA
// (its certificate file is returned as caFile); options.config holds more
// lines of the config file (whole sections); options.serverConfig and
// options.agentConfig, more lines of its server and agent sections (such as
// the enrolment token); options.env, variables added to the program's
// environment; options.deadProxy sends every outbound request to a proxy
// on a closed loopback port, so none leaves the machine; options.command
// runs another program than QV_SERVER with its arguments before the
// server's (the Windows build through wine), in a process group of its own
// that stop() ends as a whole. agentPort is the agent port on loopback.
export async function startServer(options = {}) {
  const [program, ...before] = options.command ?? [SERVER];
  if (!program) throw new Error('QV_SERVER is not set (run the tests through ctest)');
  const group = Boolean(options.command);
  if (options.deadProxy) {
    options = { ...options, config: [...(options.config ?? []), 'proxy:', `  url: "http://127.0.0.1:${await freePort()}"`] };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-server-'));
  const tls = options.https ? makeTestCA(dir) : null;
  const { configPath, dataDir, dbPath, port, agentPort } = await writeServerConfig(dir, { ...options, tls });

  const scheme = tls ? 'https' : 'http';
  const baseURL = `${scheme}://127.0.0.1:${port}`;
  // Any HTTP answer means the server is up.
  const answers = () => new Promise((resolve) => {
    const args = ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '2'];
    if (tls) args.push('--cacert', tls.ca);
    const curl = spawn('curl', [...args, `${baseURL}/api/info`]);
    let out = '';
    curl.stdout.on('data', (d) => { out += d; });
    curl.on('exit', () => resolve(/^[1-5]\d\d$/.test(out)));
  });
  // The program on the config file, once it answers; its output goes on in lines.
  const lines = [];
  const launch = async () => {
    const child = track(spawn(program, [...before, '-config', configPath, '-no-tui'], {
      cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...(options.env ?? {}) }, detached: group,
    }), group);
    keepOutput(child, lines);
    let exitCode = null;
    child.once('exit', (code, signal) => { exitCode = code ?? signal; });
    try {
      await waitUntil(`${baseURL}/api/info to answer`, async () => {
        if (exitCode !== null) throw new Error(`quorvane-server exited with ${exitCode}:\n${lines.join('\n')}`);
        return answers();
      }, group ? 120_000 : 30_000);
    } catch (err) {
      if (exitCode === null) await stopChild(child, group).catch(() => {});
      throw err;
    }
    return child;
  };
  let child;
  try {
    child = await launch();
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  return {
    baseURL,
    port,
    agentPort,
    dir,
    dataDir,
    dbPath,
    caFile: tls?.ca ?? null,
    get pid() { return child.pid; },
    output: lines,
    session: (username, role) => createSession(dbPath, username, role),
    // Stops the program and starts it again on the same config file and data,
    // as an administrator does for changes that apply only after a restart.
    async restart() {
      await stopChild(child, group);
      child = await launch();
    },
    async stop() {
      await stopChild(child, group);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Creates a certificate through srv's management API with the bearer token
// the server was started with; returns its ID.
// One call of srv's management API with its bearer token; a refusal throws
// with the status and the answer, a success gives the parsed answer.
export async function callAPI(srv, token, method, urlPath, body) {
  const res = await fetch(`${srv.baseURL}${urlPath}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${urlPath} answered ${res.status}: ${text}`);
  return JSON.parse(text);
}

export async function createCertificateThroughAPI(srv, token, fields) {
  return (await callAPI(srv, token, 'POST', '/api/v1/certificates', fields)).id;
}
