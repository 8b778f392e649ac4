// The update card against the real release feed: the feed-test server,
// copied into a folder of its own and run as "service run" under the
// stand-in systemctl, checks the signed feed that nginx serves on
// https://localhost:8443 (trusted through the run's CA), installs the newer
// release over its own program and restarts into it, while the card polls
// until the new version answers; once in English, then in German. A feed
// that announces the next major version shows the card's notice and the
// header's banner, which an administrator's dismissal hides across reloads
// until a higher major is announced.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { writeServerConfig } from './lib/config.mjs';
import { createSession, queryDatabase, waitUntil } from './lib/server.mjs';
import { alive, standInService } from './lib/service.mjs';
import { signedInBrowser } from './lib/session_curl.mjs';

const NS = process.env.QV_SELFUPDATE_E2E_DIR;
const TOOL = process.env.QV_E2E_FEED;

// version::Display: "v1.0.15.195+c74531c" shows as "v1.0.15-c74531c".
const display = (v) => v.replace(/^(v\d+\.\d+\.\d+)\.\d+\+([0-9a-f]+)$/, '$1-$2');

const TEXTS = {
  en: {
    check: 'Check now',
    install: 'Install now',
    available: (v) => `Version ${display(v)} is available.`,
    restarting: (v) => `Version ${display(v)} is installed; the service is restarting ...`,
    done: (v) => `Updated to version ${display(v)}.`,
    nextMajor: (v, from, to) => `Quorvane ${v} has been released. Moving from ${from}.x to ${to}.x is an upgrade of its own`,
    dismiss: 'Dismiss',
  },
  de: {
    check: 'Jetzt prüfen',
    install: 'Jetzt installieren',
    available: (v) => `Version ${display(v)} ist verfügbar.`,
    restarting: (v) => `Version ${display(v)} ist installiert; der Dienst startet neu …`,
    done: (v) => `Auf Version ${display(v)} aktualisiert.`,
    nextMajor: (v, from, to) => `Quorvane ${v} ist erschienen. Der Wechsel von ${from}.x auf ${to}.x ist ein eigenes Upgrade`,
    dismiss: 'Ausblenden',
  },
};

let versions = null;
let feed = null;
let feedAnswers = null;
let service = null;
let install = null;
let admin = null;

// Publishes version as the channel's release; nextMajor, when given, is
// announced beside it.
async function publish(version, nextMajor = '') {
  feed.stdin.write(`publish ${version}${nextMajor ? ` ${nextMajor}` : ''}\n`);
  const { value } = await feedAnswers.next();
  assert.equal(value, 'ok', `publish ${version}`);
}

// What the service runs told, for a failure's message.
const told = () => [service?.output() ?? '',
  fs.existsSync(path.join(install.dataDir, 'service.log')) ? fs.readFileSync(path.join(install.dataDir, 'service.log'), 'utf8') : '']
  .join('\n').split('\n').slice(-60).join('\n');

// Runs steps with a browser signed in as the administrator in lang; a
// failure carries the end of what the service told.
async function asAdmin(lang, steps) {
  const b = await signedInBrowser(install.baseURL, admin, lang);
  try {
    await steps(b);
    b.check();
  } catch (err) {
    err.message += `\n${told()}`;
    throw err;
  } finally {
    await b.close();
  }
}

async function serving() {
  try {
    const res = await fetch(`${install.baseURL}/api/info`);
    return res.status === 200 ? (await res.json()).version : '';
  } catch {
    return '';
  }
}

before(async () => {
  assert.ok(NS && TOOL, 'runs inside the feed namespace (run it through ctest)');
  const made = execFileSync(TOOL, ['programs', path.join(NS, 'programs')], { encoding: 'utf8' });
  versions = Object.fromEntries(made.trim().split('\n').map((l) => l.split(' ')));
  feed = spawn(TOOL, ['feed', path.join(NS, 'programs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  feedAnswers = readline.createInterface({ input: feed.stdout })[Symbol.asyncIterator]();
  assert.equal((await feedAnswers.next()).value, 'ready');

  const dir = path.join(NS, 'install');
  fs.mkdirSync(dir);
  const program = path.join(dir, 'quorvane-server');
  fs.copyFileSync(path.join(NS, 'programs', versions.v1), program);
  fs.chmodSync(program, 0o755);
  // "notify": only the card installs.
  const written = await writeServerConfig(dir, { config: ['update:', '  mode: "notify"'] });
  install = { ...written, program, baseURL: `http://127.0.0.1:${written.port}` };
  // The namespace's own unit folder stands over /etc/systemd/system.
  service = standInService({ dir, program, configPath: written.configPath, units: path.join(NS, 'units') });
  await service.launch();
  await waitUntil('the service to answer', async () => (await serving()) === versions.v1, 90_000);
  admin = createSession(install.dbPath, 'ann', 'admin');
}, { timeout: 300_000 });

after(async () => {
  await service?.stop();
  if (feed && feed.exitCode === null) {
    // Closing its input stops nginx; wait until it has.
    const ended = new Promise((resolve) => feed.once('exit', resolve));
    feed.stdin.end();
    await ended;
  }
});

test('"check now" finds the newer release, the install replaces the program and the card follows the restart',
  { timeout: 600_000 }, async () => {
    const steps = [{ lang: 'en', to: versions.v2 }, { lang: 'de', to: versions.v3 }];
    for (const { lang, to } of steps) {
      const texts = TEXTS[lang];
      await publish(to);
      await asAdmin(lang, async (b) => {
        // The polls that meet no server while it restarts fail.
        b.allowConsoleError(/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|Failed to load resource|htmx:sendError|htmx:afterRequest/);
        const page = b.page;
        await page.goto(`${install.baseURL}/settings?s=update`);
        const panel = page.locator('#update-panel');
        await panel.getByRole('button', { name: texts.check }).click();
        await panel.getByText(texts.available(to)).waitFor({ timeout: 60_000 });
        await b.screenshot(`update-available-${lang}`);

        const first = service.pid();
        page.once('dialog', (d) => d.accept());
        await panel.getByRole('button', { name: texts.install }).click();
        // The answer comes once the whole program is downloaded and swapped in.
        const note = panel.locator('div[hx-get]');
        await note.waitFor({ timeout: 240_000 });
        assert.equal((await note.innerText()).trim(), texts.restarting(to));
        assert.equal(await note.getAttribute('hx-get'), `/settings/update/status?expect=${encodeURIComponent(to)}`);
        await b.screenshot(`update-restarting-${lang}`);

        await panel.locator('.upd-note-ok', { hasText: texts.done(to) }).waitFor({ timeout: 240_000 });
        assert.equal(await panel.locator('[hx-get]').count(), 0, 'nothing left to poll');
        await b.screenshot(`update-done-${lang}`);
        assert.equal(await serving(), to);
        assert.ok(service.pid() !== first && !alive(first), 'a new process serves');
        assert.equal(execFileSync(install.program, ['version'], { encoding: 'utf8' }).split(' ')[1], to,
          'the program file is the new release');
      });
    }
    assert.equal(service.systemctlLog().match(/^restart quorvane-server(\.service)?$/gm)?.length, 2, service.systemctlLog());
    assert.deepEqual(
      queryDatabase(install.dbPath, "SELECT actor || '|' || target || '|' || detail FROM audit_log WHERE action = 'self_update' ORDER BY rowid"),
      [`ann|quorvane-server|${display(versions.v1)} -> ${display(versions.v2)}`,
        `ann|quorvane-server|${display(versions.v2)} -> ${display(versions.v3)}`],
      'one entry per install');
  });

test('a next major version shows in the card and the banner; dismissed, the banner stays away until a higher major',
  { timeout: 300_000 }, async () => {
    const current = await serving();
    assert.ok(current, 'the service answers');
    const major = Number(/^v(\d+)\./.exec(current)[1]);
    const banner = (page) => page.locator('main div:has(> form[action="/settings/update/dismiss"])');
    const check = async (page, lang) => {
      await page.goto(`${install.baseURL}/settings?s=update`);
      const panel = page.locator('#update-panel');
      await panel.getByRole('button', { name: TEXTS[lang].check }).click();
      return panel;
    };
    for (const [lang, next] of [['en', major + 1], ['de', major + 2]]) {
      const texts = TEXTS[lang];
      await publish(current, `v${next}.0.0`);
      await asAdmin(lang, async (b) => {
        const page = b.page;
        const panel = await check(page, lang);
        await panel.locator('.upd-note-warn', { hasText: texts.nextMajor(`${next}.0.0`, major, next) }).waitFor({ timeout: 60_000 });
        await b.screenshot(`update-next-major-card-${lang}`);

        await page.goto(`${install.baseURL}/`);
        assert.ok((await banner(page).innerText()).includes(texts.nextMajor(`${next}.0.0`, major, next)));
        assert.equal(await banner(page).locator('input[name="major"]').inputValue(), String(next));
        await b.screenshot(`update-next-major-banner-${lang}`);
        // The page is already at "/": wait for the answer the dismissal redirects to.
        const [back] = await Promise.all([
          page.waitForResponse((r) => r.request().redirectedFrom()?.url() === `${install.baseURL}/settings/update/dismiss`),
          banner(page).getByRole('button', { name: texts.dismiss }).click(),
        ]);
        assert.equal(back.url(), `${install.baseURL}/`, 'back where it was dismissed');
        await page.waitForLoadState();
        assert.deepEqual(queryDatabase(install.dbPath, "SELECT value FROM app_settings WHERE key = 'update_dismissed_major'"),
          [String(next)]);
        for (const p of ['/', '/certificates']) {
          await page.goto(`${install.baseURL}${p}`);
          assert.equal(await banner(page).count(), 0, `${p}: the banner stays dismissed`);
        }
        await page.reload();
        assert.equal(await banner(page).count(), 0, 'also after a reload');
        // The card keeps its notice.
        await page.goto(`${install.baseURL}/settings?s=update`);
        await page.locator('#update-panel .upd-note-warn', { hasText: `${next}.0.0` }).waitFor();
      });
    }
  });
