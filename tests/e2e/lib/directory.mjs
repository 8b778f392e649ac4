// The private test directory of the browser tests: quorvane_e2e_slapd,
// stopped by closing its standard input.
import { spawn } from 'node:child_process';
import { waitUntil } from './server.mjs';

// The test directory: alice is in admins and staff, bob only in staff.
export async function startDirectory() {
  if (!process.env.QV_E2E_SLAPD) throw new Error('QV_E2E_SLAPD is not set (run the tests through ctest)');
  const child = spawn(process.env.QV_E2E_SLAPD, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitUntil('the test directory to serve', () => {
    if (exited !== null) throw new Error(`quorvane_e2e_slapd exited with ${exited}`);
    return /^base .+$/m.test(out);
  }, 60_000);
  return {
    url: out.match(/^ldap (\S+)$/m)[1],
    base: out.match(/^base (\S+)$/m)[1],
    stop: () => new Promise((resolve) => {
      if (exited !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

// A server config whose local administrator is "admin" with adminHash and
// whose directory is the test directory; groups names the role groups by
// their cn ("admins", "staff"), none for no group.
export function directoryConfig(directory, adminHash, { adminGroup, viewerGroup } = {}) {
  const groups = `ou=groups,${directory.base}`;
  return [
    'auth:',
    '  local_admin_user: "admin"',
    `  local_admin_password_hash: "${adminHash}"`,
    '  ldap:',
    `    url: "${directory.url}"`,
    `    base_dn: "${directory.base}"`,
    '    user_filter: "(uid=%s)"',
    ...(adminGroup ? [`    admin_group: "cn=${adminGroup},${groups}"`] : []),
    ...(viewerGroup ? [`    viewer_group: "cn=${viewerGroup},${groups}"`] : []),
    '    default_role: "none"',
  ];
}
