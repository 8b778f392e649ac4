// The notifications page's requests in Chromium, on the page test host: what
// a save, the test button, the chat search and the delete form send, the
// fragments swapped in, the copy button and the channel list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePagesHost } from './lib/host.mjs';
import { waitUntil } from './lib/server.mjs';
import { TYPES, LABELS, PROBLEMS, lastFields, assertOnlyGroup, chooseType, typeKeys } from './lib/notify.mjs';

const env = usePagesHost({ user: 'ann', role: 'admin' });
const url = (p) => env.url(p);
const page = () => env.page;
const value = (sel) => page().inputValue(sel);
const shown = (sel) => page().locator(sel).isVisible();
// Saves the form (the host answers its address as an echo) and gives the fields it carried.
const save = async () => {
  await page().locator('#ntf-form button[type="submit"]').click();
  await page().locator('#echoed').waitFor();
  return lastFields(env, 'save');
};

test('a save sends only the chosen group, the general inputs and the event boxes', async (t) => {
  const cases = [
    { type: 'prtg', keys: ['prtg.domains', 'prtg.error_days', 'prtg.pull_key', 'prtg.warn_days'] },
    { type: 'email', keys: ['email.from', 'email.host', 'email.password', 'email.port', 'email.provider', 'email.tls',
      'email.to', 'email.username'] },
    { type: 'telegram', keys: ['telegram.bot_token', 'telegram.chat_id', 'telegram.chat_name'] },
  ];
  for (const c of cases) {
    await t.test(c.type, async () => {
      await page().goto(url('/test/notify/new'));
      await chooseType(page(), c.type);
      const fields = await save();
      assert.deepEqual(typeKeys(fields).sort(), c.keys);
      assert.deepEqual(fields.type, [c.type]);
      assert.deepEqual(fields.event, PROBLEMS, 'the event boxes go along, also for PRTG');
      assert.deepEqual(fields.preset, ['problems']);
      assert.deepEqual(fields.name, [LABELS[c.type]]);
      for (const k of ['csrf_token', 'id', 'language', 'base_url', 'subject_template', 'body_template', 'enabled']) {
        assert.ok(k in fields, k);
      }
    });
  }
});

test('a saved channel takes its type from the form, keeps its name and has no paste field', async (t) => {
  for (const type of TYPES) {
    await t.test(type, async () => {
      await page().goto(url(`/test/notify/${type}`));
      await assertOnlyGroup(page(), type);
      assert.equal(await value('#ntf-name'), `Saved ${type}`);
      assert.equal(await page().locator('#ntf-paste').count(), 0);
      assert.equal(await page().locator('input[name="type"][type="radio"]').count(), 0);
    });
  }
  await page().goto(url('/test/notify/prtg'));
  assert.equal(await shown('section[data-ntf-type="prtg"] .text-warn'), false, 'pull mode has no legacy box');
  const fields = await save();
  assert.deepEqual(fields.type, ['prtg']);
  assert.deepEqual(fields.event, [...PROBLEMS, 'issued'], 'the hidden event boxes are still sent');
  await page().goto(url('/test/notify/prtg-push'));
  assert.equal(await shown('section[data-ntf-type="prtg"] .text-warn'), true);
});

test('the copy button copies the pull address and shows its note for a moment', async () => {
  await env.b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.host.baseURL });
  try {
    await page().goto(url('/test/notify/prtg'));
    const label = page().locator('[data-ntf-copy] span');
    assert.equal(await label.textContent(), 'Copy');
    await page().locator('[data-ntf-copy]').click();
    await waitUntil('the copied note', async () => (await label.textContent()) === 'Copied');
    assert.equal(await page().evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1/prtg/pullkey0123');
    await waitUntil('the button text to come back', async () => (await label.textContent()) === 'Copy');
  } finally {
    await env.b.context.clearPermissions();
  }
});

test('without the clipboard interface the copy command is used', async () => {
  const p = await env.b.context.newPage();
  try {
    await p.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
      const native = document.execCommand.bind(document);
      window.__copied = [];
      document.execCommand = (cmd, ...rest) => {
        const input = document.getElementById('ntf-prtg-pull-url');
        window.__copied.push([cmd, input.value.slice(input.selectionStart, input.selectionEnd)]);
        return native(cmd, ...rest);
      };
    });
    await p.goto(url('/test/notify/prtg'));
    await p.locator('[data-ntf-copy]').click();
    await waitUntil('the copied note', async () => (await p.locator('[data-ntf-copy] span').textContent()) === 'Copied');
    assert.deepEqual(await p.evaluate(() => window.__copied), [['copy', 'http://127.0.0.1/prtg/pullkey0123']]);
  } finally {
    await p.close();
  }
});

test('the test button swaps its answer into the result area and shows the busy mark meanwhile', async (t) => {
  const cases = [
    { name: 'success', fill: null, want: /Test message handed to the mail server/, cls: 'text-ok', detail: false },
    { name: 'failure', fill: 'fail here', want: /The test failed\./, cls: 'text-crit', detail: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page().goto(url('/test/notify/new'));
      if (c.fill) await page().fill('#ntf-name', c.fill);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let seen = 0;
      await page().route('**/notifications/test', async (route) => {
        seen += 1;
        await held;
        await route.continue();
      });
      try {
        await page().locator('#ntf-test-btn').click();
        await waitUntil('the held request', () => seen === 1);
        await page().locator('#ntf-test-busy').waitFor({ state: 'visible' });
        assert.equal(await shown('#ntf-test'), false);
        release();
        await page().locator('#ntf-test > div').waitFor();
        await page().locator('#ntf-test-busy').waitFor({ state: 'hidden' });
      } finally {
        release();
        await page().unroute('**/notifications/test');
      }
      const box = page().locator('#ntf-test > div');
      assert.match(await box.textContent(), c.want);
      assert.ok((await box.getAttribute('class')).split(' ').includes(c.cls));
      assert.equal((await box.textContent()).includes('dial tcp 127.0.0.1:25: <refused> & "gone"'), c.detail);
      assert.equal(await page().locator('#ntf-test script, #ntf-test b').count(), 0);
      const fields = await lastFields(env, 'test');
      assert.deepEqual([...new Set(typeKeys(fields).map((k) => k.split('.')[0]))], ['email'], 'only the chosen group is sent');
    });
  }
});

test('the chat search lists the chats and a click fills in the exact title', async () => {
  const dialogs = [];
  const onDialog = (d) => { dialogs.push(d.message()); d.dismiss(); };
  page().on('dialog', onDialog);
  await page().goto(url('/test/notify/new'));
  await chooseType(page(), 'telegram');
  await page().fill('#ntf-telegram-bot_token', 'some-token');
  await page().locator('button[hx-post="/notifications/telegram/chats"]').click();
  await page().locator('#ntf-chats button.ntf-chat').first().waitFor();
  assert.match(await page().locator('#ntf-chats').textContent(), /Bot Alerts \(@alerts_bot\) found\./);
  const fields = await lastFields(env, 'chats');
  assert.deepEqual(fields['telegram.bot_token'], ['some-token']);
  assert.deepEqual([...new Set(typeKeys(fields).map((k) => k.split('.')[0]))], ['telegram']);

  const titles = ['<img src=x onerror=alert(1)> "Ops" & \'Dev\'', 'Ann </script><script>alert(2)</script>', 'News ${x} %s $&'];
  const ids = ['-1001', '42', '-1002'];
  for (let i = 0; i < titles.length; i++) {
    await page().locator('#ntf-chats button.ntf-chat').nth(i).click();
    assert.equal(await value('#ntf-telegram-chat_id'), ids[i]);
    assert.equal(await value('#ntf-telegram-chat_name'), titles[i]);
  }
  // A click on the text inside a button counts as a click on the button.
  await page().locator('#ntf-chats button.ntf-chat').first().locator('span').first().click();
  assert.equal(await value('#ntf-telegram-chat_id'), '-1001');
  assert.equal(await page().locator('#ntf-chats img').count(), 0);
  assert.deepEqual(dialogs, []);
  page().off('dialog', onDialog);

  await page().fill('#ntf-telegram-bot_token', 'none');
  await page().locator('button[hx-post="/notifications/telegram/chats"]').click();
  await waitUntil('the empty answer', async () => /has not heard from any chat yet/.test(await page().locator('#ntf-chats').textContent()));
  assert.equal(await page().locator('#ntf-chats button').count(), 0);

  await page().fill('#ntf-telegram-bot_token', 'bad');
  await page().locator('button[hx-post="/notifications/telegram/chats"]').click();
  await waitUntil('the refusal', async () => /bot token is not valid/.test(await page().locator('#ntf-chats').textContent()));
  assert.equal(await page().locator('#ntf-chats .text-crit').count(), 1);
  assert.match(await page().locator('#ntf-chats').textContent(), /401 Unauthorized/);
});

test('the channel list shows every state and the saved channel highlighted', async () => {
  await page().goto(url('/test/notify/telegram'));
  const states = await page().locator('.ntf-state').allTextContents();
  assert.equal(states.length, 6);
  assert.equal(states[0], 'paused');
  assert.match(states[1], /^last delivery failed \(2026-03-02 \d\d:30\)$/);
  assert.match(states[2], /^last fetched 2026-03-01 \d\d:05$/);
  assert.match(states[3], /^last sent 2026-03-01 \d\d:05$/);
  assert.deepEqual(states.slice(4), ['not fetched yet', 'nothing sent yet']);
  assert.equal(await page().getAttribute('.ntf-state.text-crit', 'title'), 'dial tcp: connection refused "<x>"');
  assert.equal(await page().locator('a.ntf-target-sel').textContent().then((s) => s.includes('Never sent')), true);
  assert.equal(await page().locator('a.ntf-add-sel').count(), 0);
  await page().goto(url('/test/notify/new'));
  assert.equal(await page().locator('a.ntf-add-sel').count(), 1);
  assert.equal(await page().locator('a.ntf-target-sel').count(), 0);
});

test('the delete form asks first and sends nothing when declined', async () => {
  await page().goto(url('/test/notify/email'));
  const before = await lastFields(env, 'delete');
  const token = await page().inputValue('form[action$="/delete"] input[name="csrf_token"]');
  const del = page().locator('form[action$="/delete"] button[type="submit"]');
  const prompts = [];
  page().once('dialog', async (d) => { prompts.push(d.message()); await d.dismiss(); });
  await del.click();
  await waitUntil('the prompt', () => prompts.length === 1);
  assert.deepEqual(prompts, ['Delete this target?']);
  assert.deepEqual(await lastFields(env, 'delete'), before, 'nothing sent');
  page().once('dialog', (d) => d.accept());
  await del.click();
  await page().locator('#echoed').waitFor();
  assert.ok(token);
  assert.deepEqual(await lastFields(env, 'delete'), { csrf_token: [token] }, 'only its own token');
});
