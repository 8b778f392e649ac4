// The loopback peers of quorvane_e2e_peer (BIND 9 as "resolver",
// "tinyproxy"), each stopped by closing its standard input.
import { spawn } from 'node:child_process';
import { waitUntil } from './server.mjs';

// Starts the peer name with args; resolves with { addr, info, stop() } once
// it serves, where info maps each other line's first word to the rest.
// options.wrap(command) gives the command that runs it (inside a network
// namespace, say).
export async function startPeer(name, args = [], options = {}) {
  if (!process.env.QV_E2E_PEER) throw new Error('QV_E2E_PEER is not set (run the tests through ctest)');
  const [program, ...rest] = (options.wrap ?? ((c) => c))([process.env.QV_E2E_PEER, name, ...args]);
  const child = spawn(program, rest, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitUntil(`the ${name} peer to serve`, () => {
    if (exited !== null) throw new Error(`quorvane_e2e_peer ${name} exited with ${exited}`);
    return /^addr \S+$/m.test(out);
  }, 60_000);
  const info = Object.fromEntries(out.split('\n').filter((l) => l.includes(' '))
    .map((l) => [l.slice(0, l.indexOf(' ')), l.slice(l.indexOf(' ') + 1)]));
  return {
    addr: out.match(/^addr (\S+)$/m)[1],
    info,
    stop: () => new Promise((resolve) => {
      if (exited !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}
