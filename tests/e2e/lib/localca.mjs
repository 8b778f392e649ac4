// The local CA of a running server as its tests set it up through curl.
import assert from 'node:assert/strict';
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
