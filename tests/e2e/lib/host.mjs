// One page test host and one browser for a whole test file: started before
// its first test, checked after each (no stray requests, no unannounced
// errors) and ended after the last.
import { before, after, afterEach } from 'node:test';
import { launchBrowser, probeLiveEvents } from './browser.mjs';
import { startPagesHost } from './server.mjs';

export const SESSION_COOKIE = 'quorvane_session';

// options.user and options.role sign the browser in; options.probe counts
// live events and htmx requests in every page (probeLiveEvents);
// options.setUp(env) runs last, before the first test.
export function usePagesHost(options = {}) {
  const env = { url: (p) => env.host.baseURL + p };
  before(async () => {
    env.host = await startPagesHost();
    env.b = await launchBrowser({ baseURL: env.host.baseURL });
    env.page = env.b.page;
    if (options.probe) await env.b.context.addInitScript(probeLiveEvents);
    if (options.user) await env.b.signIn(SESSION_COOKIE, env.host.session(options.user, options.role).token);
    if (options.setUp) await options.setUp(env);
  });
  after(async () => {
    await env.b?.close();
    await env.host?.stop();
  });
  afterEach(() => env.b.check());
  return env;
}
