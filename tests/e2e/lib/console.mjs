// The real quorvane-server with its terminal console, in a pane of a tmux
// server of our own (private socket and config, UTF-8, tmux-256color). The
// pane runs bash without line editing, so the terminal's mode at its prompt
// is whatever the server left behind; the server is started from it under `unshare -m` with a
// tmpfs over /etc/systemd/system, and with a fake xdg-open and systemctl
// first on PATH that record their arguments. Every wait is bounded;
// stop() ends what it started by PID and removes the folder.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { writeServerConfig } from './config.mjs';
import { waitUntil } from './server.mjs';

const SERVER = process.env.QV_SERVER;
const PROMPT = 'qv-e2e$ ';

const TMUX_CONF = `set -g default-shell /bin/bash
set -g default-terminal "tmux-256color"
set -g status off
set -g remain-on-exit on
set -g history-limit 2000
`;

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// Whether this process may make a mount namespace (the service tests need one).
export function canUnshareMounts() {
  try {
    execFileSync('unshare', ['-m', '--propagation', 'private', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// options: width, height, noTUI, background (started as a background job of
// the pane's shell), env (variables the server starts with), namespace
// (shell lines run in a network and mount namespace of the session's own,
// loopback up, before tmux starts in it), pidFiles (of what those lines
// started, ended by stop()), and writeServerConfig's serverConfig, config
// and comment.
export async function startConsole(options = {}) {
  if (!SERVER) throw new Error('QV_SERVER is not set (run the tests through ctest)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-console-'));
  const { configPath, dataDir, dbPath, port, agentPort } = await writeServerConfig(dir, options);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$@" >> '${dir}/xdg-open.log'\n`,
    { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'systemctl'),
    `#!/bin/sh\necho "$*" >> '${dir}/systemctl.log'\n[ "$1" = is-active ] && echo active\nexit 0\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'run.sh'), [
    'mount -t tmpfs tmpfs /etc/systemd/system || exit 97',
    `echo $$ > '${dir}/pid'`,
    ...Object.entries(options.env ?? {}).map(([k, v]) => `export ${k}='${v}'`),
    `PATH='${bin}':"$PATH" exec '${SERVER}' -config '${configPath}'${options.noTUI ? ' -no-tui' : ''}`,
    '',
  ].join('\n'));
  fs.writeFileSync(path.join(dir, 'tmux.conf'), TMUX_CONF);

  const env = { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', TERM: 'xterm-256color' };
  delete env.TMUX;
  const sock = path.join(dir, 'sock');
  const tmux = (...args) => execFileSync('tmux', ['-S', sock, ...args], { encoding: 'utf8', env });
  const width = options.width ?? 120;
  const height = options.height ?? 40;
  const newSession = ['-f', path.join(dir, 'tmux.conf'), 'new-session', '-d', '-s', 'e2e', '-x', String(width),
    '-y', String(height), `env PS1='${PROMPT}' bash --norc --noprofile --noediting`];
  if (options.namespace) {
    const setup = path.join(dir, 'namespace.sh');
    fs.writeFileSync(setup, ['set -e', 'ip link set lo up', ...options.namespace, `exec tmux -S '${sock}' "$@"`, '']
      .join('\n'));
    execFileSync('unshare', ['-n', '-m', '--propagation', 'private', 'sh', setup, ...newSession], { env });
  } else {
    tmux(...newSession);
  }
  const tmuxPid = Number(tmux('display', '-p', '#{pid}').trim());
  const tty = tmux('display', '-p', '-t', 'e2e', '#{pane_tty}').trim();

  const screen = (colours = false) => tmux('capture-pane', '-p', ...(colours ? ['-e'] : []), '-t', 'e2e');
  const waitFor = (text, timeoutMs = 10_000) => waitUntil(`the screen to show ${JSON.stringify(text)}`, () => {
    const s = screen();
    return s.includes(text) ? s : null;
  }, timeoutMs).catch((err) => { throw new Error(`${err.message}\n--- screen ---\n${screen()}`); });
  const serverPid = () => {
    try { return Number(fs.readFileSync(path.join(dir, 'pid'), 'utf8').trim()); } catch { return 0; }
  };
  const readLog = (name) => {
    try { return fs.readFileSync(path.join(dir, name), 'utf8').split('\n').filter((l) => l !== ''); } catch { return []; }
  };

  const c = {
    dir, configPath, dataDir, dbPath, port, agentPort, tty,
    baseURL: `http://127.0.0.1:${port}`,
    screen,
    waitFor,
    // Key names as tmux knows them: Up, Enter, BTab, C-c, ...
    keys: (...names) => tmux('send-keys', '-t', 'e2e', ...names),
    type: (text) => tmux('send-keys', '-t', 'e2e', '-l', text),
    resize: (w, h) => tmux('resize-window', '-t', 'e2e', '-x', String(w), '-y', String(h)),
    stty: () => execFileSync('stty', ['-a', '-F', tty], { encoding: 'utf8' }),
    xdgOpenCalls: () => readLog('xdg-open.log'),
    systemctlCalls: () => readLog('systemctl.log'),
    serverPid,
    serverRunning: () => serverPid() > 0 && alive(serverPid()),
    async serverGone() {
      await waitUntil('the server process to end', () => !alive(serverPid()), 20_000);
    },
    prompt: PROMPT,
    async stop() {
      for (const file of options.pidFiles ?? []) {
        let started = 0;
        try { started = Number(fs.readFileSync(file, 'utf8').trim()); } catch { continue; }
        if (started > 0 && alive(started)) {
          process.kill(started, 'SIGTERM');
          await waitUntil(`${file} to end`, () => !alive(started), 10_000).catch(() => process.kill(started, 'SIGKILL'));
        }
      }
      const pid = serverPid();
      if (pid > 0 && alive(pid)) {
        process.kill(pid, 'SIGTERM');
        await waitUntil('the server to end', () => !alive(pid), 20_000).catch(() => process.kill(pid, 'SIGKILL'));
      }
      if (alive(tmuxPid)) {
        process.kill(tmuxPid, 'SIGTERM');
        await waitUntil('the tmux server to end', () => !alive(tmuxPid), 10_000);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitFor(PROMPT.trimEnd());
    c.type(`unshare -m --propagation private sh '${dir}/run.sh'${options.background ? ' &' : ''}`);
    c.keys('Enter');
  } catch (err) {
    await c.stop();
    throw err;
  }
  return c;
}
