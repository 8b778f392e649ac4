// The server's config file as the end-to-end tests write it: loopback
// listeners on free ports and a data folder of its own under dir.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// A free loopback port, handed out as the C++ tests hand them out: below
// the ephemeral range, so no outgoing connection of another test takes it
// between this choice and the server's bind, and claimed across every test
// process of this machine. Without the helper, any port the kernel frees.
export function freePort() {
  if (process.env.QV_E2E_PEER) {
    const out = execFileSync(process.env.QV_E2E_PEER, ['port'], { encoding: 'utf8' });
    return Promise.resolve(Number(out.trim()));
  }
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Writes dir/config.yaml. options.tls {cert, key} serves HTTPS;
// options.config holds more lines of the file (whole sections);
// options.serverConfig and options.agentConfig, more lines of its server and
// agent sections; options.agentListen, the agent port's address in place
// of a free loopback port ("" turns it off); options.comment, a comment line
// at the top. Returns
// { configPath, dataDir, dbPath, port, agentPort }.
export async function writeServerConfig(dir, options = {}) {
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  const port = await freePort();
  // The agent port would listen on every interface at its default.
  const agentPort = await freePort();
  const dbPath = path.join(dataDir, 'quorvane.db');
  const tls = options.tls;
  const config = [
    ...(options.comment ? [`# ${options.comment}`] : []),
    'server:',
    `  http_addr: "127.0.0.1:${port}"`,
    `  data_dir: "${dataDir}"`,
    ...(tls ? [`  tls_cert: "${tls.cert}"`, `  tls_key: "${tls.key}"`] : []),
    ...(options.serverConfig ?? []),
    'database:',
    `  dsn: "${dbPath}"`,
    'agent:',
    `  listen_addr: "${options.agentListen ?? `127.0.0.1:${agentPort}`}"`,
    ...(options.agentConfig ?? []),
    ...(options.config ?? []),
    '',
  ].join('\n');
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, config, { mode: 0o600 });
  return { configPath, dataDir, dbPath, port, agentPort };
}
