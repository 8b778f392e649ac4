// The loopback peers of quorvane_e2e_peer (BIND 9 as "resolver",
// "tinyproxy"), each stopped by closing its standard input.
import { spawn } from 'node:child_process';
import { waitUntil } from './server.mjs';

// Starts the peer name; resolves with { addr, stop() } once it serves.
export async function startPeer(name) {
  if (!process.env.QV_E2E_PEER) throw new Error('QV_E2E_PEER is not set (run the tests through ctest)');
  const child = spawn(process.env.QV_E2E_PEER, [name], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitUntil(`the ${name} peer to serve`, () => {
    if (exited !== null) throw new Error(`quorvane_e2e_peer ${name} exited with ${exited}`);
    return /^addr \S+$/m.test(out);
  }, 60_000);
  return {
    addr: out.match(/^addr (\S+)$/m)[1],
    stop: () => new Promise((resolve) => {
      if (exited !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}
