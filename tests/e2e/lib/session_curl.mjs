// Requests to a running server as a signed-in user, through curl, and a
// browser signed in the same way.
import { spawnSync } from 'node:child_process';
import { launchBrowser } from './browser.mjs';

// curl(session, method, path, fields, options) against baseURL: { status,
// location, body }. fields are sent URL-encoded with the session's CSRF
// token unless options.csrf is false; options.out writes the body to a file.
export function sessionCurl(baseURL) {
  return (session, method, p, fields = null, { csrf = true, lang = 'en', out = null } = {}) => {
    const args = ['-s', '-o', out ?? '-', '-w', '\n%{http_code} %{redirect_url}', '-X', method,
      '-H', `Accept-Language: ${lang}`, '-b', `quorvane_session=${session.token}`];
    if (method === 'POST') {
      const all = { ...(csrf ? { csrf_token: session.csrf } : {}), ...(fields ?? {}) };
      for (const [k, v] of Object.entries(all)) args.push('--data-urlencode', `${k}=${v}`);
    }
    const res = spawnSync('curl', [...args, `${baseURL}${p}`], { encoding: 'utf8' });
    const text = res.stdout;
    const cut = text.lastIndexOf('\n');
    const [status, location] = text.slice(cut + 1).split(' ');
    return { status: Number(status), location: location ? new URL(location).pathname : '', body: text.slice(0, cut) };
  };
}

// The ID at the end of a redirect.
export const idOf = (res) => res.location.slice(res.location.lastIndexOf('/') + 1);

// A browser signed in as session in lang; the caller closes it.
export async function signedInBrowser(baseURL, session, lang = 'en') {
  const b = await launchBrowser({ baseURL, args: [`--lang=${lang}`] });
  await b.signIn('quorvane_session', session.token);
  await b.context.setExtraHTTPHeaders({ 'Accept-Language': lang });
  return b;
}
