// The notifications page's form script in Chromium, on the page test host:
// type groups, name suggestion, presets, mail server kinds, address kinds
// and the paste field.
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
const choosePreset = (preset) => page().locator(`.ntf-seg label:has(input[value="${preset}"])`).click();
const checkedPreset = () => page().evaluate(() => document.querySelector('input[name="preset"]:checked')?.value);
const ticked = () => page().evaluate(() => [...document.querySelectorAll('input[name="event"]:checked')].map((b) => b.value));

test('a new form shows the e-mail group, disables the others and suggests the type name', async () => {
  await page().goto(url('/test/notify/new'));
  await assertOnlyGroup(page(), 'email');
  assert.equal(await value('#ntf-name'), 'E-mail (SMTP)');
  assert.equal(await shown('[data-ntf-events]'), true);
  assert.equal(await shown('#ntf-test-btn'), true);
  assert.equal(await shown('#ntf-test'), false, 'the empty result area is hidden');
  assert.equal(await shown('[data-ntf-auth]'), false);
});

test('each type tile shows its group, and the suggested name follows until the user types one', async (t) => {
  await page().goto(url('/test/notify/new'));
  for (const type of ['teams', 'telegram', 'webhook', 'prtg', 'email']) {
    await t.test(type, async () => {
      await chooseType(page(), type);
      await assertOnlyGroup(page(), type);
      assert.equal(await value('#ntf-name'), LABELS[type]);
      const prtg = type === 'prtg';
      assert.equal(await shown('[data-ntf-events]'), !prtg);
      assert.equal(await shown('#ntf-test-btn'), !prtg);
      assert.equal(await shown('#ntf-base-url'), !prtg);
      assert.equal(await shown('details[data-ntf-not]'), !prtg);
    });
  }
  await page().fill('#ntf-name', 'Operations');
  await chooseType(page(), 'teams');
  assert.equal(await value('#ntf-name'), 'Operations', 'a typed name stays');
  await page().fill('#ntf-name', '');
  await chooseType(page(), 'webhook');
  assert.equal(await value('#ntf-name'), 'Webhook', 'an emptied name takes the label again');
});

test('presets and ticks keep in step', async () => {
  await page().goto(url('/test/notify/new'));
  assert.equal(await checkedPreset(), 'problems');
  await page().locator('input[name="event"][value="crl_failed"]').click();
  assert.equal(await checkedPreset(), 'custom');
  await page().locator('input[name="event"][value="crl_failed"]').click();
  assert.equal(await checkedPreset(), 'problems');
  await choosePreset('all');
  assert.deepEqual(await ticked(), [...PROBLEMS, 'issued']);
  await page().locator('input[name="event"][value="issued"]').click();
  assert.equal(await checkedPreset(), 'problems');
  await page().locator('input[name="event"][value="issued"]').click();
  assert.equal(await checkedPreset(), 'all');
  await choosePreset('custom');
  assert.deepEqual(await ticked(), [...PROBLEMS, 'issued'], 'own choice changes nothing');
  await choosePreset('problems');
  assert.deepEqual(await ticked(), PROBLEMS);
  await page().locator('input[name="event"][value="expiring"]').click();
  await page().locator('input[name="event"][value="issued"]').click();
  assert.equal(await checkedPreset(), 'custom');
});

test('the mail server kind, encryption and sender fill in the usual values', async () => {
  await page().goto(url('/test/notify/new'));
  await page().fill('#ntf-email-host', 'relay.example.test');
  await page().selectOption('#ntf-email-provider', 'm365');
  assert.equal(await value('#ntf-email-host'), 'smtp.office365.com');
  assert.equal(await value('#ntf-email-port'), '587');
  assert.equal(await value('#ntf-email-tls'), 'starttls');
  assert.equal(await page().isChecked('#ntf-email-auth'), true);
  assert.equal(await shown('[data-ntf-m365]'), true);
  assert.equal(await shown('[data-ntf-auth]'), true);

  await page().fill('#ntf-email-host', 'relay.example.test');
  await page().selectOption('#ntf-email-provider', 'own');
  assert.equal(await value('#ntf-email-host'), 'relay.example.test', 'the address is kept');
  assert.equal(await value('#ntf-email-port'), '25');
  assert.equal(await value('#ntf-email-tls'), 'auto');
  assert.equal(await page().isChecked('#ntf-email-auth'), false);
  assert.equal(await shown('[data-ntf-m365]'), false);
  assert.equal(await shown('[data-ntf-auth]'), false);

  await page().selectOption('#ntf-email-provider', 'other');
  assert.equal(await value('#ntf-email-port'), '587');
  assert.equal(await shown('[data-ntf-auth]'), true);
  await page().locator('#ntf-email-auth').click();
  assert.equal(await shown('[data-ntf-auth]'), false, 'the sign-in block follows the box');
  await page().locator('#ntf-email-auth').click();

  await page().selectOption('#ntf-email-tls', 'implicit');
  assert.equal(await value('#ntf-email-port'), '465');
  await page().fill('#ntf-email-port', '');
  await page().selectOption('#ntf-email-tls', 'auto');
  assert.equal(await value('#ntf-email-port'), '25');
  await page().fill('#ntf-email-port', '2525');
  await page().selectOption('#ntf-email-tls', 'starttls');
  assert.equal(await value('#ntf-email-port'), '2525', 'a port of its own stays');

  await page().fill('#ntf-email-from', 'alerts@example.test');
  await page().press('#ntf-email-from', 'Tab');
  assert.equal(await value('#ntf-email-username'), 'alerts@example.test');
  await page().fill('#ntf-email-from', 'other@example.test');
  await page().press('#ntf-email-from', 'Tab');
  assert.equal(await value('#ntf-email-username'), 'alerts@example.test', 'a user name is not replaced');
});

test('a typed Teams address tells its kind', async (t) => {
  const cases = [
    { name: 'workflow', text: 'https://prod-07.westeurope.logic.azure.com:443/workflows/abc', cls: 'text-ok',
      note: 'Workflow address recognised.' },
    { name: 'power platform', text: 'https://default1.environment.api.powerplatform.com/powerautomate/x', cls: 'text-ok',
      note: 'Workflow address recognised.' },
    { name: 'connector', text: 'https://contoso.webhook.office.com/webhookb2/x', cls: 'text-warn',
      note: 'This is the address of an Office 365 connector. Microsoft is retiring these connectors, so a workflow is the better choice.' },
    { name: 'outlook', text: ' https://OUTLOOK.office.com/webhook/x ', cls: 'text-warn', note: /Office 365 connector/ },
    { name: 'elsewhere', text: 'https://example.org/x', cls: 'text-warn', note: /does not look like an address from Teams/ },
    { name: 'no address', text: 'not a url', cls: null },
    { name: 'empty', text: '', cls: null },
  ];
  await page().goto(url('/test/notify/teams'));
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page().fill('#ntf-teams-webhook_url', c.text);
      const note = page().locator('[data-ntf-teams-kind]');
      assert.equal(await note.isVisible(), c.cls !== null);
      if (c.cls === null) return;
      const classes = (await note.getAttribute('class')).split(' ');
      assert.ok(classes.includes(c.cls) && classes.includes('text-xs'), classes.join(' '));
      assert.equal(classes.includes(c.cls === 'text-ok' ? 'text-warn' : 'text-ok'), false);
      if (typeof c.note === 'string') assert.equal(await note.textContent(), c.note);
      else assert.match(await note.textContent(), c.note);
    });
  }
});

test('a typed webhook address picks its format', async (t) => {
  const cases = [
    { name: 'slack', text: 'https://hooks.slack.com/services/T/B/X', format: 'slack', label: 'Slack, Mattermost, Rocket.Chat' },
    { name: 'discord', text: 'https://discord.com/api/webhooks/1/x', format: 'discord', label: 'Discord' },
    { name: 'discord former domain', text: 'https://discordapp.com/api/webhooks/1/x', format: 'discord', label: 'Discord' },
    { name: 'discord subdomain', text: 'https://ptb.discord.com/api/webhooks/1/x', format: 'discord', label: 'Discord' },
    { name: 'discord other path', text: 'https://discord.com/channels/1', format: null },
    { name: 'google chat', text: 'https://chat.googleapis.com/v1/spaces/x/messages', format: 'gchat', label: 'Google Chat' },
    { name: 'ntfy service', text: 'https://ntfy.sh/topic', format: 'ntfy', label: 'ntfy' },
    { name: 'own ntfy', text: 'https://NTFY.example.org/topic', format: 'ntfy', label: 'ntfy' },
    { name: 'hooks path', text: 'https://chat.example.org/hooks/abc', format: 'slack', label: 'Slack, Mattermost, Rocket.Chat' },
    { name: 'other host', text: 'https://receiver.example.org/notify', format: null },
    { name: 'not an address', text: 'hooks.slack.com/services', format: null },
  ];
  await page().goto(url('/test/notify/webhook'));
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page().selectOption('#ntf-webhook-format', 'slack');
      await page().fill('#ntf-webhook-url', c.text);
      const note = page().locator('[data-ntf-format-note]');
      if (c.format === null) {
        assert.equal(await value('#ntf-webhook-format'), 'slack', 'the stored choice stays');
        assert.equal(await note.isVisible(), false);
        return;
      }
      assert.equal(await value('#ntf-webhook-format'), c.format);
      assert.equal(await note.isVisible(), true);
      assert.equal(await note.textContent(), `${c.label} recognised by the address.`);
    });
  }
});

test('the paste field sorts a text into the right type and field', async (t) => {
  const token = '123456:' + 'AbC-dEf_0123456789abcdefghijklmn';
  const cases = [
    { name: 'bare bot token', text: token, type: 'telegram', field: '#ntf-telegram-bot_token', want: token },
    { name: 'five digits are no token', text: '12345:' + 'a'.repeat(30), type: null },
    { name: 'short token part', text: '123456:' + 'a'.repeat(29), type: null },
    { name: 'token inside a Bot API address', text: `see https://api.telegram.org/bot987:xyz-_Q/getUpdates now`, type: 'telegram',
      field: '#ntf-telegram-bot_token', want: '987:xyz-_Q' },
    { name: 'e-mail address', text: '  ops@example.com ', type: 'email', field: '#ntf-email-to', want: 'ops@example.com' },
    { name: 'blank is no e-mail address', text: 'ops @example.com', type: null },
    { name: 'two @ are no e-mail address', text: 'a@b@example.com', type: null },
    { name: 'teams connector', text: 'https://contoso.webhook.office.com/webhookb2/x', type: 'teams',
      field: '#ntf-teams-webhook_url', want: 'https://contoso.webhook.office.com/webhookb2/x', note: 'text-warn' },
    { name: 'teams workflow', text: 'https://prod-07.westeurope.logic.azure.com:443/workflows/abc', type: 'teams',
      field: '#ntf-teams-webhook_url', want: 'https://prod-07.westeurope.logic.azure.com:443/workflows/abc', note: 'text-ok' },
    { name: 'slack', text: 'https://hooks.slack.com/services/T/B/X', type: 'webhook', field: '#ntf-webhook-url',
      want: 'https://hooks.slack.com/services/T/B/X', format: 'slack' },
    { name: 'plain http address', text: 'http://receiver.example.org/in', type: 'webhook', field: '#ntf-webhook-url',
      want: 'http://receiver.example.org/in', format: 'generic' },
    { name: 'javascript text', text: 'javascript:alert(document.domain)', type: null },
    { name: 'line breaks', text: 'first line\nsecond line\nhttps://x.example', type: null },
    { name: '100 KB', text: 'x@'.repeat(51200), type: null },
    { name: 'other text', text: 'hello', type: null },
  ];
  await page().goto(url('/test/notify/new'));
  for (const c of cases) {
    await t.test(c.name, async () => {
      // Back to the new form's start: e-mail, and the name suggested again.
      await page().evaluate(() => {
        const form = document.getElementById('ntf-form');
        form.reset();
        form.querySelector('input[name="type"][value="email"]').dispatchEvent(new Event('change', { bubbles: true }));
      });
      const before = await page().evaluate(() => [...document.querySelectorAll('#ntf-form input:not([type=hidden]):not([type=radio]):not([type=checkbox]), #ntf-form textarea')]
        .filter((e) => e.id !== 'ntf-paste').map((e) => [e.id, e.value]));
      await page().evaluate((text) => {
        const paste = document.getElementById('ntf-paste');
        paste.value = text;
        paste.dispatchEvent(new Event('change', { bubbles: true }));
      }, c.text);
      const after = await page().evaluate(() => [...document.querySelectorAll('#ntf-form input:not([type=hidden]):not([type=radio]):not([type=checkbox]), #ntf-form textarea')]
        .filter((e) => e.id !== 'ntf-paste').map((e) => [e.id, e.value]));
      const checkedType = await page().evaluate(() => document.querySelector('input[name="type"]:checked').value);
      if (c.type === null) {
        assert.equal(checkedType, 'email');
        assert.equal(await value('#ntf-paste'), c.text.replace(/\n/g, ''), 'the text stays');
        assert.deepEqual(after, before, 'no field is filled');
        return;
      }
      assert.equal(checkedType, c.type);
      await assertOnlyGroup(page(), c.type);
      assert.equal(await value(c.field), c.want);
      assert.equal(await value('#ntf-paste'), '', 'the paste field is emptied');
      assert.equal(await value('#ntf-name'), LABELS[c.type]);
      const changed = after.filter(([id, v], i) => v !== before[i][1]).map(([id]) => id).filter((id) => id !== 'ntf-name');
      assert.deepEqual(changed, [c.field.slice(1)], 'only the one field is filled');
      if (c.note) {
        const cls = await page().getAttribute('[data-ntf-teams-kind]', 'class');
        assert.ok(cls.split(' ').includes(c.note), cls);
        assert.equal(await shown('[data-ntf-teams-kind]'), true);
      }
      if (c.format) {
        assert.equal(await value('#ntf-webhook-format'), c.format);
        assert.equal(await shown('[data-ntf-format-note]'), c.format !== 'generic');
      }
    });
  }
});

test('a real paste is sorted once the text has arrived', async () => {
  await env.b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.host.baseURL });
  try {
    await page().goto(url('/test/notify/new'));
    await page().evaluate(() => navigator.clipboard.writeText('https://hooks.slack.com/services/T/B/X'));
    await page().focus('#ntf-paste');
    await page().keyboard.press('Control+V');
    await waitUntil('the paste to be sorted', async () => (await value('#ntf-webhook-url')) !== '');
    assert.equal(await value('#ntf-webhook-url'), 'https://hooks.slack.com/services/T/B/X');
    assert.equal(await value('#ntf-paste'), '');
    assert.equal(await value('#ntf-webhook-format'), 'slack');
  } finally {
    await env.b.context.clearPermissions();
  }
});
