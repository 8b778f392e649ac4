// Agents of the browser tests: each one enrols with a server started by
// startServer through its agent port, trusting the server's agent CA, and
// then calls the agent API as a real agent does, through the
// quorvane_e2e_agent tool. An agent's identity stays in its own folder under
// the server's folder, so it goes when the server is stopped.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const TOOL = process.env.QV_E2E_AGENT;

// "status N" and the body on the next line: { status, body, json }.
function answer(out) {
  const nl = out.indexOf('\n');
  const status = Number(/^status (\d+)$/.exec(out.slice(0, nl))?.[1]);
  if (!Number.isInteger(status)) throw new Error(`unexpected agent tool output: ${out}`);
  const body = out.slice(nl + 1).replace(/\n$/, '');
  let json = null;
  try { json = JSON.parse(body); } catch { /* not every answer is JSON */ }
  return { status, body, json };
}

export class TestAgent {
  constructor(dir, id) {
    this.dir = dir;
    this.id = id;
  }

  // Any call under the agent's path; body is sent as JSON (an object) or
  // as it is (a string).
  call(method, rest, body) {
    const args = ['call', this.dir, method, rest];
    if (body !== undefined) args.push(typeof body === 'string' ? body : JSON.stringify(body));
    return answer(execFileSync(TOOL, args, { encoding: 'utf8' }));
  }

  heartbeat(body = {}) { return this.call('POST', 'heartbeat', body); }
  inventory(report) { return this.call('POST', 'inventory', report); }
  tasks() { return this.call('GET', 'tasks'); }
  taskResult(taskID, body) { return this.call('POST', `tasks/${taskID}/result`, body); }
  removed(body) { return this.call('POST', 'removed', body); }
}

// Enrols one agent with srv (from startServer, whose agent section holds
// the enrolment token) and returns it; body is the enrolment body, such as
// { hostname: 'web1' }. Fails unless the server answers 201.
export function enrollAgent(srv, token, name, body = { hostname: name }) {
  if (!TOOL) throw new Error('QV_E2E_AGENT is not set (run the tests through ctest)');
  const dir = path.join(srv.dir, 'agents', name);
  const trust = path.join(srv.dataDir, 'agent-ca', 'ca-cert.pem');
  const out = execFileSync(TOOL, ['enroll', dir, `https://localhost:${srv.agentPort}`, trust, JSON.stringify(body)],
    { encoding: 'utf8', input: `${token}\n` });
  const got = answer(out);
  if (got.status !== 201) throw new Error(`enrol ${name}: ${got.status} ${got.body}`);
  return new TestAgent(dir, got.json.id);
}
