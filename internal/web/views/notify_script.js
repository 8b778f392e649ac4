// The channel form follows the user's choices: the chosen type's group
// shows and only its inputs are sent, presets and ticks keep in step, mail
// server kinds fill in their usual values, addresses tell their kind, and a
// pasted address, bot token or e-mail address lands in the right field.
// Every text it shows comes from the form's data attributes.
(() => {
  // The outside services, recognised by the host names of their addresses.
  const hosts = {
    m365Smtp: 'smtp.office365.com',
    teamsConnectors: 'webhook.office.com',
    teamsOutlook: 'outlook.office.com',
    teamsWorkflows: ['logic.azure.com', 'powerplatform.com', 'powerautomate.com'],
    slack: 'hooks.slack.com',
    discord: 'discord.com',
    discordFormer: 'discordapp.com',
    gchat: 'chat.googleapis.com',
    ntfy: 'ntfy.sh',
    telegramAPI: 'api.telegram.org',
  };

  const form = document.getElementById('ntf-form');
  if (!form) return;

  const byKey = (key) => document.getElementById('ntf-' + key.replace(/\./g, '-'));
  const under = (host, domain) => host === domain || host.endsWith('.' + domain);
  // Replaces the first "%s"; a function keeps "$" in the value literal.
  const fill = (text, value) => (text || '').replace('%s', () => value);
  const parseURL = (text) => {
    try {
      return new URL(text.trim());
    } catch (err) {
      return null;
    }
  };
  const radio = (name, value) =>
    [...form.querySelectorAll('input[type="radio"]')].find((r) => r.name === name && r.value === value);

  // The type and its group.
  const currentType = () => {
    const checked = form.querySelector('input[name="type"]:checked');
    return checked ? checked.value : form.getAttribute('data-type') || '';
  };
  const suggestName = () => {
    const checked = form.querySelector('input[name="type"]:checked');
    const name = document.getElementById('ntf-name');
    if (!checked || !name) return;
    if (name.value !== '' && name.value !== name.dataset.suggested) return;
    const label = checked.getAttribute('data-label') || '';
    name.value = label;
    name.dataset.suggested = label;
  };
  const showType = () => {
    const type = currentType();
    for (const group of form.querySelectorAll('[data-ntf-type]')) {
      const off = group.getAttribute('data-ntf-type') !== type;
      group.hidden = off;
      for (const el of group.querySelectorAll('input, select, textarea')) el.disabled = off;
    }
    for (const el of form.querySelectorAll('[data-ntf-not]')) el.hidden = el.getAttribute('data-ntf-not') === type;
    // The event boxes stay enabled: they are sent with every type.
    const events = form.querySelector('[data-ntf-events]');
    if (events) events.hidden = type === 'prtg';
    const test = document.getElementById('ntf-test-btn');
    if (test) test.hidden = type === 'prtg';
    suggestName();
  };
  const becomeType = (type) => {
    const r = radio('type', type);
    if (r) r.checked = true;
    showType();
  };

  // Presets and ticks.
  const eventBoxes = () => [...form.querySelectorAll('input[type="checkbox"][name="event"]')];
  const applyPreset = (preset) => {
    if (preset === 'all') {
      for (const box of eventBoxes()) box.checked = true;
    } else if (preset === 'problems') {
      for (const box of eventBoxes()) box.checked = box.hasAttribute('data-problem');
    }
  };
  const syncPreset = () => {
    const boxes = eventBoxes();
    const others = boxes.filter((b) => !b.hasAttribute('data-problem'));
    let preset = 'custom';
    if (boxes.filter((b) => b.hasAttribute('data-problem')).every((b) => b.checked)) {
      if (others.every((b) => b.checked)) preset = 'all';
      else if (others.every((b) => !b.checked)) preset = 'problems';
    }
    const r = radio('preset', preset);
    if (r) r.checked = true;
  };

  // The mail server.
  const mailKinds = {
    m365: { host: hosts.m365Smtp, port: '587', tls: 'starttls', auth: true },
    own: { port: '25', tls: 'auto', auth: false },
    other: { port: '587', tls: 'starttls', auth: true },
  };
  const tlsPorts = { starttls: '587', implicit: '465', auto: '25' };
  const showAuth = () => {
    const auth = byKey('email.auth');
    const block = form.querySelector('[data-ntf-auth]');
    if (auth && block) block.hidden = !auth.checked;
  };
  const chooseMailKind = (kind) => {
    const usual = mailKinds[kind];
    if (usual) {
      const set = (key, value) => {
        const el = byKey(key);
        if (el) el.value = value;
      };
      if (usual.host) set('email.host', usual.host);
      set('email.port', usual.port);
      set('email.tls', usual.tls);
      const auth = byKey('email.auth');
      if (auth) auth.checked = usual.auth;
    }
    const hint = form.querySelector('[data-ntf-m365]');
    if (hint) hint.hidden = kind !== 'm365';
    showAuth();
  };
  const chooseTLS = (tls) => {
    const port = byKey('email.port');
    if (!port || !tlsPorts[tls]) return;
    if (['', '25', '465', '587'].includes(port.value.trim())) port.value = tlsPorts[tls];
  };
  const senderChanged = () => {
    const from = byKey('email.from');
    const user = byKey('email.username');
    if (from && user && user.value === '') user.value = from.value;
  };

  // The kind of a Teams address.
  const teamsKind = (text) => {
    const url = parseURL(text);
    if (!url) return '';
    const host = url.hostname.toLowerCase();
    if (under(host, hosts.teamsConnectors) || host === hosts.teamsOutlook) return 'connector';
    if (hosts.teamsWorkflows.some((d) => under(host, d))) return 'workflow';
    return 'unknown';
  };
  const showTeamsKind = () => {
    const input = byKey('teams.webhook_url');
    const note = form.querySelector('[data-ntf-teams-kind]');
    if (!input || !note) return;
    const kind = teamsKind(input.value);
    note.classList.remove('text-ok', 'text-warn');
    note.hidden = kind === '';
    if (kind === '') {
      note.textContent = '';
      return;
    }
    note.textContent = form.getAttribute('data-msg-' + kind) || '';
    note.classList.add('text-xs', kind === 'workflow' ? 'text-ok' : 'text-warn');
  };

  // The format of a webhook address.
  const webhookFormat = (text) => {
    const url = parseURL(text);
    if (!url) return '';
    const host = url.hostname.toLowerCase();
    const path = url.pathname;
    if (host === hosts.slack) return 'slack';
    const discord = host === hosts.discord || host === hosts.discordFormer || host.endsWith('.' + hosts.discord);
    if (discord && path.startsWith('/api/webhooks/')) return 'discord';
    if (host === hosts.gchat) return 'gchat';
    if (host === hosts.ntfy || host.startsWith('ntfy.')) return 'ntfy';
    if (path.startsWith('/hooks/')) return 'slack';
    return '';
  };
  const pickFormat = () => {
    const input = byKey('webhook.url');
    if (!input) return;
    const select = byKey('webhook.format');
    const note = form.querySelector('[data-ntf-format-note]');
    const format = webhookFormat(input.value);
    const option = select ? [...select.options].find((o) => o.value === format) : undefined;
    if (format === '' || !option) {
      if (note) {
        note.hidden = true;
        note.textContent = '';
      }
      return;
    }
    select.value = format;
    if (note) {
      note.textContent = fill(form.getAttribute('data-msg-format'), option.textContent);
      note.hidden = false;
    }
  };

  // The copy buttons: the button text comes back after a moment.
  const copyShown = new WeakMap();
  const copy = async (button) => {
    const input = document.getElementById(button.getAttribute('data-ntf-copy') || '');
    if (!input) return;
    input.select();
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(input.value);
        ok = true;
      } else {
        ok = document.execCommand('copy');
      }
    } catch (err) {
      ok = false;
    }
    const span = button.querySelector('span');
    if (!ok || !span) return;
    const shown = copyShown.get(button);
    if (shown) clearTimeout(shown.timer);
    const text = shown ? shown.text : span.textContent;
    span.textContent = button.getAttribute('data-copied') || text;
    const timer = setTimeout(() => {
      span.textContent = text;
      copyShown.delete(button);
    }, 1500);
    copyShown.set(button, { text, timer });
  };

  // The paste field: a bot token, an e-mail address, a Teams address or
  // another web address, first match; anything else stays where it is.
  const escapeRE = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const tokenInURL = new RegExp(escapeRE(hosts.telegramAPI) + '/bot(\\d+:[A-Za-z0-9_-]+)', 'i');
  const bareToken = /^\d{6,}:[A-Za-z0-9_-]{30,}$/;
  // Checked without a regular expression, so a long text costs one pass.
  const isMailAddress = (text) => {
    if (/[\s/]/.test(text)) return false;
    const parts = text.split('@');
    if (parts.length !== 2 || parts[0] === '') return false;
    return parts[1].slice(1, -1).includes('.');
  };
  const putInto = (key, text) => {
    const el = byKey(key);
    if (el) el.value = text;
  };
  const sortPaste = () => {
    const paste = document.getElementById('ntf-paste');
    if (!paste) return;
    const text = paste.value.trim();
    if (text === '') return;
    const found = text.match(tokenInURL);
    const token = found ? found[1] : bareToken.test(text) ? text : '';
    if (token !== '') {
      becomeType('telegram');
      putInto('telegram.bot_token', token);
    } else if (isMailAddress(text)) {
      becomeType('email');
      putInto('email.to', text);
    } else if (['workflow', 'connector'].includes(teamsKind(text))) {
      becomeType('teams');
      putInto('teams.webhook_url', text);
      showTeamsKind();
    } else if (/^https?:\/\//i.test(text)) {
      becomeType('webhook');
      putInto('webhook.url', text);
      pickFormat();
    } else {
      return;
    }
    paste.value = '';
  };

  const is = (el, key) => el === byKey(key);
  form.addEventListener('change', (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLElement)) return;
    if (t.getAttribute('name') === 'type') showType();
    else if (t.getAttribute('name') === 'preset') applyPreset(t.value);
    else if (t.getAttribute('name') === 'event') syncPreset();
    else if (is(t, 'email.provider')) chooseMailKind(t.value);
    else if (is(t, 'email.auth')) showAuth();
    else if (is(t, 'email.tls')) chooseTLS(t.value);
    else if (is(t, 'email.from')) senderChanged();
    else if (t.id === 'ntf-paste') sortPaste();
  });
  form.addEventListener('input', (ev) => {
    if (is(ev.target, 'teams.webhook_url')) showTeamsKind();
    else if (is(ev.target, 'webhook.url')) pickFormat();
  });
  form.addEventListener('paste', (ev) => {
    if (ev.target instanceof HTMLElement && ev.target.id === 'ntf-paste') setTimeout(sortPaste, 0);
  });
  // Delegated, so chat buttons that the search loads later work too.
  form.addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const copyButton = ev.target.closest('[data-ntf-copy]');
    if (copyButton && form.contains(copyButton)) {
      copy(copyButton);
      return;
    }
    const chat = ev.target.closest('[data-chat-id]');
    if (!chat || !form.contains(chat)) return;
    putInto('telegram.chat_id', chat.getAttribute('data-chat-id') || '');
    putInto('telegram.chat_name', chat.getAttribute('data-chat-name') || '');
  });

  showType();
})();
