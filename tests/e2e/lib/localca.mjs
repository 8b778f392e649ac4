// The local CA of a running server as its tests set it up through curl.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { idOf } from './session_curl.mjs';

// A root "<name> Root" and its TLS intermediate "<name> TLS CA", made by admin.
export function makeCA(curl, admin, name) {
  const root = idOf(curl(admin, 'POST', '/ca', { name: `${name} Root`, years: '5', key_type: 'ec256' }));
  const sub = idOf(curl(admin, 'POST', `/ca/${root}/intermediate`,
    { name: `${name} TLS CA`, purpose: 'tls-server', years: '3', key_type: 'ec256' }));
  return { root, sub };
}

// A 30-day TLS server certificate for name, issued by ca as the operator op.
export function issueLeaf(curl, op, ca, name) {
  const res = curl(op, 'POST', `/ca/${ca}/issue`, { names: name, days: '30', key_type: 'ec256', purpose: 'tls-server' });
  assert.equal(res.status, 303, res.body);
  return idOf(res);
}

// A root CA "cn" made by openssl in dir and imported with its key by admin
// at baseURL; returns its ID.
export function importRoot(baseURL, admin, dir, cn) {
  const key = path.join(dir, 'imported-root.key');
  const cert = path.join(dir, 'imported-root.pem');
  const conf = path.join(dir, 'imported-root.cnf');
  fs.writeFileSync(conf, '[req]\ndistinguished_name = dn\n[dn]\n[v3]\nbasicConstraints = critical,CA:TRUE\n' +
    'keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '3650', '-subj', `/CN=${cn}`, '-extensions', 'v3', '-config', conf],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  const pem = fs.readFileSync(cert, 'utf8') + fs.readFileSync(key, 'utf8');
  const out = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}',
    '-b', `quorvane_session=${admin.token}`, '-F', `csrf_token=${admin.csrf}`, '-F', `pem=${pem}`, '-F', 'password=',
    `${baseURL}/ca/import`], { encoding: 'utf8' });
  const [status, location] = out.split(' ');
  assert.equal(status, '303', out);
  return idOf({ location: new URL(location).pathname });
}
