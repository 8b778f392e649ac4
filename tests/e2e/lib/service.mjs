// A quorvane-server program run as "service run" with a stand-in systemctl
// first on PATH: its "restart" stops the running process and starts a new
// one (in a session of its own, so it outlives the process that asked),
// "is-active" answers "active". The unit file goes into units, the folder
// that stands over /etc/systemd/system for the run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitUntil } from './server.mjs';

// A zombie still answers kill(pid, 0): look at its state instead.
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// dir holds the PID file, the stand-in, its log and the processes' output.
export function standInService({ dir, program, configPath, units }) {
  const pidFile = path.join(dir, 'server.pid');
  const bin = path.join(dir, 'bin');
  const log = path.join(dir, 'systemctl.log');
  const out = path.join(dir, 'server.out');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(units, 'quorvane-server.service'), `[Service]\nExecStart=${program} service run\n`);
  // Starts one service process in the background and notes its PID.
  const start = `setsid ${program} service run -config ${configPath} >> ${out} 2>&1 < /dev/null & echo $! > ${pidFile}`;
  fs.writeFileSync(path.join(bin, 'systemctl'), [
    '#!/bin/sh',
    `printf '%s\\n' "$*" >> ${log}`,
    'case "$1" in',
    `  restart) old=$(cat ${pidFile}); kill -TERM "$old"; while kill -0 "$old" 2>/dev/null; do sleep 0.1; done; ${start};;`,
    '  is-active) echo active;;',
    'esac',
    'exit 0',
    '',
  ].join('\n'), { mode: 0o755 });
  const pid = () => (fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8').trim() || 0) : 0);
  const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
  return {
    pid,
    systemctlLog: () => read(log),
    output: () => read(out),
    // Starts the first process; wrap turns the start script into the
    // command that runs it (in a mount namespace, say).
    async launch(wrap = (script) => ['sh', '-c', script]) {
      const [cmd, ...args] = wrap(start);
      const launched = spawn(cmd, args, {
        cwd: dir, stdio: 'ignore', env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
      });
      const code = await new Promise((resolve) => launched.once('exit', resolve));
      if (code !== 0) throw new Error(`starting the service exited with ${code}`);
      return pid();
    },
    // Ends the current process, if any, and waits until it is gone.
    async stop() {
      const p = pid();
      if (!p || !alive(p)) return;
      process.kill(p, 'SIGTERM');
      await waitUntil(`the service process ${p} to end`, () => !alive(p), 20_000).catch(() => process.kill(p, 'SIGKILL'));
    },
  };
}
