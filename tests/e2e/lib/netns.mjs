// A network namespace for another host beside the test's own: a holder
// process made by unshare keeps it, a veth pair links it to the test's side
// over a private /30, and programs run inside it through nsenter. The
// namespace and the pair go when the holder and the programs in it end; the
// holder ends when its standard input closes, so a test that dies takes it
// along.
import { spawn, execFileSync } from 'node:child_process';
import { waitUntil } from './server.mjs';

const NEEDED = ['ip', 'unshare', 'nsenter'];

function have(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why no namespace can be made here, or '' when one can; more names
// programs the test needs besides.
export function namespaceSkip(more = []) {
  if (process.getuid?.() !== 0) return 'needs root to make a network namespace';
  const missing = [...NEEDED, ...more].filter((p) => !have(p));
  return missing.length ? `${missing.join(', ')} not installed` : '';
}

// A 10.x.y.z/30 that no address or route of this side touches.
function freeNet() {
  const taken = execFileSync('ip', ['-4', '-o', 'route', 'show', 'table', 'all'], { encoding: 'utf8' }) +
    execFileSync('ip', ['-4', '-o', 'addr', 'show'], { encoding: 'utf8' });
  for (;;) {
    const pick = (n) => Math.floor(Math.random() * n);
    const [b, c, d] = [100 + pick(150), pick(256), 4 * pick(64)];
    if (!taken.includes(`10.${b}.${c}.`)) return { host: `10.${b}.${c}.${d + 1}`, inside: `10.${b}.${c}.${d + 2}` };
  }
}

// Makes the namespace: { host, inside (the two addresses), command(args)
// (args run inside), stop() }.
export async function startNamespace() {
  const holder = spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && echo up && read _'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  holder.stdout.on('data', (d) => { out += d; });
  let exited = null;
  holder.once('exit', (code) => { exited = code; });
  const stop = () => new Promise((resolve) => {
    if (exited !== null) return resolve();
    holder.once('exit', resolve);
    holder.stdin.end();
  });
  try {
    await waitUntil('the namespace holder', () => {
      if (exited !== null) throw new Error(`unshare exited with ${exited}`);
      return out.includes('up');
    });
    const { host, inside } = freeNet();
    // Interface names are at most 15 characters.
    const outer = `qvw${holder.pid}`.slice(0, 15);
    const inner = `qvn${holder.pid}`.slice(0, 15);
    const within = (args) => ['nsenter', '-t', String(holder.pid), '-n', '--', ...args];
    const run = ([program, ...args]) => execFileSync(program, args, { stdio: 'pipe' });
    run(['ip', 'link', 'add', outer, 'type', 'veth', 'peer', 'name', inner, 'netns', String(holder.pid)]);
    run(['ip', 'addr', 'add', `${host}/30`, 'dev', outer]);
    run(['ip', 'link', 'set', outer, 'up']);
    run(within(['ip', 'addr', 'add', `${inside}/30`, 'dev', inner]));
    run(within(['ip', 'link', 'set', inner, 'up']));
    return { host, inside, command: within, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
