// Helpers of the notifications page tests: the state of the channel form
// and the fields the test host's stand-ins saw.
import assert from 'node:assert/strict';

export const TYPES = ['email', 'teams', 'telegram', 'webhook', 'prtg'];
export const LABELS = { email: 'E-mail (SMTP)', teams: 'Microsoft Teams', telegram: 'Telegram', webhook: 'Webhook', prtg: 'PRTG' };
export const PROBLEMS = ['renew_failed', 'deploy_failed', 'expiring', 'crl_failed', 'agent_offline', 'update_failed'];

// The fields the last request to a stand-in carried ("test", "chats", "save", "delete").
export const lastFields = async (env, route) => (await fetch(env.url(`/test/notify/last?route=${route}`))).json();

// Per group: whether it is hidden and how many of its controls are enabled and in all.
const groups = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-ntf-type]')].map((g) => {
  const controls = [...g.querySelectorAll('input, select, textarea')];
  return [g.dataset.ntfType, { hidden: g.hidden, shown: g.checkVisibility(), enabled: controls.filter((c) => !c.disabled).length,
    total: controls.length }];
})));

// Only the group of type shows and has its controls enabled.
export async function assertOnlyGroup(page, type) {
  const state = await groups(page);
  assert.deepEqual(Object.keys(state), TYPES);
  for (const t of TYPES) {
    const g = state[t];
    if (t === type) {
      assert.equal(g.hidden || !g.shown, false, `${t} shown`);
      assert.equal(g.enabled, g.total, `${t} enabled`);
    } else {
      assert.equal(g.hidden && !g.shown, true, `${t} hidden`);
      assert.equal(g.enabled, 0, `${t} disabled`);
    }
  }
}

export const chooseType = (page, type) => page.locator(`label.ntf-type-tile:has(input[value="${type}"])`).click();
// The names with a dot: the fields of the type groups.
export const typeKeys = (fields) => Object.keys(fields).filter((k) => k.includes('.'));
