// What the local CA pages say about states, against the built
// quorvane-server on loopback: each download of a CA page saved by Chromium
// as the server sends it; a revoked certificate that is not issued anew
// shown revoked on its page and in the tree, with a notice after the
// revocation, in English and German; the tree drawn by its stylesheet rules
// (computed styles, hover, the node's chevron) with screenshots in both
// themes; the certificate import marking Local CA; a root's list when the
// revocation lists are switched on. Every outbound request of the server
// goes to a proxy on a closed loopback port.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sessionCurl, signedInBrowser } from './lib/session_curl.mjs';
import { freePort, startServer } from './lib/server.mjs';
import { issueLeaf, makeCA as makeLocalCA } from './lib/localca.mjs';

let srv = null;
let b = null;
let work = null;
let admin = null;
let op = null;
let viewer = null;
before(async () => {
  srv = await startServer({ deadProxy: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-castates-'));
  admin = srv.session('ann', 'admin');
  op = srv.session('otto', 'operator');
  viewer = srv.session('vera', 'viewer');
});
after(async () => {
  await b?.close();
  await srv?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});
afterEach(async () => {
  b?.check();
  await b?.close();
  b = null;
});

const url = (p) => `${srv.baseURL}${p}`;
const curl = (...args) => sessionCurl(srv.baseURL)(...args);
const makeCA = (name) => makeLocalCA(curl, admin, name);
const issue = (ca, name) => issueLeaf(curl, op, ca, name);

async function signedIn(session, lang = 'en') {
  b = await signedInBrowser(srv.baseURL, session, lang);
  return b.page;
}

test('each download of a CA page is saved as the server sends it, and the page stays', async () => {
  const { root, sub } = makeCA('Files');
  const leaf = issue(sub, 'leaf.files.example');
  // A revocation signs the intermediate's list, so its page offers it.
  assert.equal(curl(op, 'POST', `/certificates/${leaf}/revoke`, { reason: '1' }).status, 303);
  const page = await signedIn(viewer);
  const want = { cer: 'der', pem: 'pem', chain: 'chain', crl: 'der' };
  for (const [ca, formats] of [[sub, ['cer', 'pem', 'chain', 'crl']], [root, ['cer', 'pem']]]) {
    await page.goto(url(`/ca/${ca}`));
    const links = page.locator('main a[download]');
    assert.equal(await links.count(), formats.length);
    for (const format of formats) {
      const href = `/ca/${ca}/download/${format}`;
      const expected = path.join(work, `${ca}-${format}.curl`);
      assert.equal(curl(viewer, 'GET', href, null, { out: expected }).status, 200);
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator(`main a[download][href="${href}"]`).click()]);
      const saved = fs.readFileSync(await download.path());
      assert.deepEqual(saved, fs.readFileSync(expected), `${format}: the saved file is the server's`);
      const text = saved.toString('latin1');
      if (want[format] === 'der') assert.equal(saved[0], 0x30, `${format}: DER`);
      if (want[format] === 'pem') assert.equal((text.match(/-----BEGIN CERTIFICATE-----/g) ?? []).length, 1, format);
      if (want[format] === 'chain') assert.equal((text.match(/-----BEGIN CERTIFICATE-----/g) ?? []).length, 2, format);
      assert.equal(page.url(), url(`/ca/${ca}`), `${format}: the page stays`);
      assert.equal(await links.count(), formats.length, `${format}: the page keeps its content`);
    }
  }
});

const TEXTS = {
  en: {
    notice: 'Certificate revoked. It is on the revocation list and is no longer renewed.',
    reissued: 'Certificate revoked. A new one is issued in the background.',
    source: 'Local CA (revoked, no longer renewed)', expires: '(revoked)', badge: 'revoked', right: 'no longer renewed',
    auto: 'Renewed automatically', sourceLabel: 'Source', expiresLabel: 'Expires',
  },
  de: {
    notice: 'Zertifikat widerrufen. Es steht auf der Sperrliste und wird nicht mehr erneuert.',
    reissued: 'Zertifikat widerrufen. Ein neues wird im Hintergrund ausgestellt.',
    source: 'Lokale CA (widerrufen, wird nicht mehr erneuert)', expires: '(widerrufen)', badge: 'widerrufen',
    right: 'wird nicht mehr erneuert', auto: 'Wird automatisch erneuert', sourceLabel: 'Quelle', expiresLabel: 'Läuft ab',
  },
};

for (const lang of ['en', 'de']) {
  test(`a revocation ends on a notice; the certificate then says revoked on its page and in the tree (${lang})`, async () => {
    const t = TEXTS[lang];
    const { sub } = makeCA(`States ${lang}`);
    const gone = issue(sub, `gone.states-${lang}.example`);
    const kept = issue(sub, `kept.states-${lang}.example`);
    const again = issue(sub, `again.states-${lang}.example`);
    const page = await signedIn(op, lang);
    const revoke = async (id, reissue) => {
      await page.goto(url('/certificates'));
      await page.goto(url(`/certificates/${id}#revoke`));
      const dialog = page.locator('#revoke-dialog[open]');
      await dialog.waitFor();
      await dialog.locator('input[name="reason"][value="4"]').check();
      if (!reissue) await dialog.locator('input[name="reissue"]').uncheck();
      await Promise.all([page.waitForURL(/notice=revoked/), dialog.locator('button[type="submit"]').click()]);
    };
    const notices = () => page.locator('main [data-notice][role="status"]').allInnerTexts();

    await revoke(gone, false);
    assert.equal(new URL(page.url()).pathname, `/certificates/${gone}`);
    assert.deepEqual(await notices(), [t.notice]);
    const meta = (label) => page.locator(`main dl dt:text-is("${label}")`).locator('xpath=following-sibling::dd[1]');
    assert.equal(await meta(t.sourceLabel).innerText(), t.source);
    assert.equal(await meta(t.expiresLabel).locator('span').nth(1).innerText(), t.expires);
    await b.screenshot(`localca-revoked-detail-${lang}`);
    await page.reload();
    assert.deepEqual(await notices(), [t.notice], 'the notice belongs to the address');
    await page.goto(url(`/certificates/${gone}`));
    assert.deepEqual(await notices(), [], 'no notice without the action');

    await revoke(again, true);
    assert.deepEqual(await notices(), [t.reissued]);

    await page.goto(url('/ca'));
    const row = (name) => page.locator('.ca-tree-row', { has: page.locator(`a:text-is("${name}")`) });
    const revoked = row(`gone.states-${lang}.example`);
    assert.equal(await revoked.locator('span.text-crit').innerText(), t.badge);
    assert.equal(await revoked.getByText(t.auto).count(), 0, 'not renewed automatically');
    assert.equal(await revoked.getByText(t.right).count(), 1);
    assert.equal(await row(`kept.states-${lang}.example`).getByText(t.auto).count(), 1);
    assert.equal(await row(`kept.states-${lang}.example`).getByText(t.right).count(), 0);
    await b.screenshot(`localca-revoked-tree-${lang}`);
  });
}

test('the tree is drawn by its rules: wrapping rows at both ends, guide lines beside each item, hover and chevron', async () => {
  const root = curl(admin, 'POST', '/ca', { name: 'Drawn Root', years: '5', key_type: 'ec256' }).location.split('/').pop();
  const sub = curl(admin, 'POST', `/ca/${root}/intermediate`, { name: 'Drawn TLS CA', purpose: 'tls-server', years: '3', key_type: 'ec256' })
    .location.split('/').pop();
  assert.equal(curl(admin, 'POST', `/ca/${root}/intermediate`, { name: 'Drawn VPN CA', purpose: 'tls-client', years: '3', key_type: 'ec256' }).status, 303);
  for (const name of ['a.drawn.example', 'b.drawn.example']) issue(sub, name);
  for (const theme of ['light', 'dark']) {
    const page = await signedIn(op);
    await page.addInitScript((v) => localStorage.setItem('dorvik-theme', v), theme);
    await page.goto(url('/ca'));
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    const card = page.locator('section', { has: page.locator('a:text-is("Drawn Root")') });
    const styles = await card.evaluate((section) => {
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      const px = (v) => `${v * rem}px`;
      const st = (el, pseudo) => getComputedStyle(el, pseudo);
      const top = section.querySelector('ul.ca-tree');
      const nested = top.querySelector('ul.ca-tree');
      const items = [...top.children, ...nested.children];
      const last = top.lastElementChild;
      const row = nested.querySelector('.ca-tree-row');
      const summary = top.querySelector('details.ca-tree-node > summary');
      const probe = document.createElement('div');
      probe.style.background = 'var(--surface-2)';
      probe.style.borderColor = 'var(--border-strong)';
      probe.style.borderStyle = 'solid';
      document.body.append(probe);
      const tokens = { surface2: st(probe).backgroundColor, border: st(probe).borderTopColor };
      probe.remove();
      return {
        want: { indent: px(0.6), item: px(1.4), line: px(0.45), tick: px(1.2), tickWidth: px(0.75), rowMin: px(2.4),
          padY: px(0.35), padX: px(0.5), gapY: px(0.5), gapX: px(0.75), ...tokens },
        list: [st(top).listStyleType, st(top).marginLeft, st(top).paddingLeft, st(nested).marginLeft],
        items: items.map((li) => [li.tagName, st(li).paddingLeft, st(li, '::before').left, st(li, '::before').borderLeftWidth,
          st(li, '::before').borderLeftColor, st(li, '::after').top, st(li, '::after').width, st(li, '::after').borderTopWidth]),
        lastLine: st(last, '::before').height,
        firstLine: [st(items[0], '::before').top, items[0].getBoundingClientRect().height, parseFloat(st(items[0], '::before').height)],
        row: [st(row).display, st(row).flexWrap, st(row).justifyContent, st(row).alignItems, st(row).rowGap, st(row).columnGap,
          st(row).minHeight, st(row).paddingTop, st(row).paddingLeft, st(row).borderTopLeftRadius],
        radius: getComputedStyle(document.documentElement).getPropertyValue('--r-sm').trim(),
        summary: [st(summary).cursor, st(summary).listStyleType, summary.classList.contains('ca-tree-row')],
        chevron: st(summary.querySelector('.ca-tree-chevron')).transitionDuration,
      };
    });
    const w = styles.want;
    assert.deepEqual(styles.list, ['none', '0px', '0px', w.indent]);
    assert.equal(styles.items.length, 4, 'two intermediate CAs in the root list, two certificates below one');
    for (const item of styles.items) assert.deepEqual(item, ['LI', w.item, w.line, '1px', w.border, w.tick, w.tickWidth, '1px']);
    // A used height is laid out in 1/64 px.
    assert.ok(Math.abs(parseFloat(styles.lastLine) - parseFloat(w.tick)) < 0.05, `the last item's line ends at its tick: ${styles.lastLine}`);
    assert.equal(styles.firstLine[0], '0px');
    assert.ok(Math.abs(styles.firstLine[2] - styles.firstLine[1]) < 1, 'a line over the item\'s full height');
    assert.deepEqual(styles.row, ['flex', 'wrap', 'space-between', 'center', w.gapY, w.gapX, w.rowMin, w.padY, w.padX, styles.radius]);
    assert.deepEqual(styles.summary, ['pointer', 'none', true]);
    assert.equal(styles.chevron, '0.15s');

    // The rows of the open node are pushed to both ends: the expiry ends at the row's right padding.
    const leafRow = card.locator('.ca-tree-row', { has: page.locator('a:text-is("a.drawn.example")') });
    const [rowBox, lastBox] = await Promise.all([leafRow.boundingBox(), leafRow.locator('> div').last().boundingBox()]);
    assert.ok(Math.abs(rowBox.x + rowBox.width - parseFloat(w.padX) - (lastBox.x + lastBox.width)) < 1, 'pushed to the right end');
    const background = () => leafRow.evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.notEqual(await background(), w.surface2);
    await leafRow.hover();
    assert.equal(await background(), w.surface2, 'the second surface under the pointer');

    const node = card.locator('details.ca-tree-node');
    const chevron = node.locator('> summary .ca-tree-chevron');
    // The computed rotation as whole degrees, once its transition has ended.
    const handle = await chevron.elementHandle();
    const degrees = (deg) => page.waitForFunction(([el, want]) => {
      const t = getComputedStyle(el).transform;
      const m = new DOMMatrix(t === 'none' ? undefined : t);
      return Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI) === want;
    }, [handle, deg]);
    assert.notEqual(await node.getAttribute('open'), null, 'open at two certificates');
    await page.mouse.move(0, 0);
    await b.screenshot(`localca-tree-drawn-${theme}`);
    await degrees(90);
    await node.locator('> summary').click({ position: { x: 4, y: 4 } });
    assert.equal(await node.getAttribute('open'), null);
    await degrees(0);
    b.check();
    await b.close();
    b = null;
  }
});

test('the certificate import of the local CA marks Local CA; a root\'s list says what is so once the lists are on', async () => {
  const { root } = makeCA('Served');
  const page = await signedIn(admin);
  await page.goto(url('/ca/certificates/import'));
  assert.deepEqual(await page.locator('nav a[aria-current="page"]').evaluateAll((as) => [...new Set(as.map((a) => a.getAttribute('href')))]), ['/ca']);

  await page.goto(url(`/ca/${root}`));
  const panel = page.locator('#crl');
  assert.equal(await panel.locator('h2 + span').innerText(), 'Off');
  await panel.getByText('No revocation list yet. It comes once the revocation lists are switched on.').waitFor();
  const port = String(await freePort());
  const on = curl(admin, 'POST', '/settings/crl', { enabled: '1', base_url: `http://127.0.0.1:${port}`, port });
  assert.equal(on.status, 303, on.body);
  await page.goto(url(`/ca/${root}`));
  const badge = await panel.locator('h2 + span').innerText();
  assert.ok(['not signed yet', 'current'].includes(badge), badge);
  assert.equal(await panel.getByText('once the revocation lists are switched on').count(), 0, 'not "Off" while the lists are served');
  await b.screenshot('localca-root-served-en');
});
