// A deployment task that fails in the server's own pass, for the problem
// report tests: a certificate imported by an operator and a server "file"
// task whose folder lies below a plain file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { queryDatabase, waitUntil } from './server.mjs';

// The server's loop runs every 30 s; a pass may just have begun.
const passWait = 75_000;

// A certificate for cn with its key, imported by op through curl; its ID.
// dir keeps the key pair.
export function importCertificate(srv, curl, op, dir, cn) {
  const pair = path.join(dir, cn);
  fs.mkdirSync(pair);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '30', '-subj', `/CN=${cn}`, '-keyout', path.join(pair, 'k.pem'), '-out', path.join(pair, 'c.pem')],
  { stdio: 'ignore' });
  const pem = fs.readFileSync(path.join(pair, 'c.pem'), 'utf8') + fs.readFileSync(path.join(pair, 'k.pem'), 'utf8');
  const res = curl(op, 'POST', '/certificates/import', { pem });
  assert.equal(res.status, 303, res.body);
  const [id] = queryDatabase(srv.dbPath, `SELECT id FROM certificates WHERE common_name = '${cn}'`);
  assert.ok(id, 'the certificate is stored');
  return id;
}

// A server file task of the certificate certID, its configuration config
// plus a path below a plain file in dir, once the server's pass has
// recorded its failure; its ID.
export async function failedFileTask(srv, curl, op, dir, certID, config = {}) {
  const blocker = path.join(dir, `blocker-${certID}`);
  fs.writeFileSync(blocker, 'a plain file where a folder should be\n');
  const added = curl(op, 'POST', `/certificates/${certID}/tasks`, {
    type: 'file', agent_id: 'server', config: JSON.stringify({ ...config, path: path.join(blocker, 'site') }),
  });
  assert.equal(added.status, 303, added.body);
  const [taskID] = queryDatabase(srv.dbPath, `SELECT id FROM deployment_tasks WHERE certificate_id = '${certID}'`);
  await waitUntil('the pass records the failure', () =>
    queryDatabase(srv.dbPath, `SELECT last_deploy_error FROM deployment_tasks WHERE id = '${taskID}'`)[0], passWait);
  return taskID;
}
