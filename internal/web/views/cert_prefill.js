// The edit form's prefill: puts the stored values from the island
// "quorvane-cert-prefill" into the enclosing form in a fixed order and
// sends the events the form's other scripts listen to, so the project
// defaults land first and every dependent part settles as after a choice by
// hand. The island is marked once used, so a second copy fills nothing twice.
(() => {
  const island = document.getElementById('quorvane-cert-prefill');
  if (!island || island.hasAttribute('data-prefilled')) return;
  island.setAttribute('data-prefilled', '');
  let v;
  try {
    v = JSON.parse(island.textContent || '');
  } catch (err) {
    return;
  }
  const f = island.closest('form');
  if (!f || v === null || typeof v !== 'object') return;
  // A group of radio buttons under one name has no events of its own.
  const fire = (el, type) => {
    if (typeof el.dispatchEvent === 'function') el.dispatchEvent(new Event(type, { bubbles: true }));
  };
  const named = (name) => f.elements.namedItem(name);
  const set = (name, value) => {
    const el = named(name);
    if (el && value !== null && value !== undefined) el.value = value;
  };
  const text = (value) => (value === null || value === undefined ? '' : value);

  const project = named('project_id');
  if (project) {
    project.value = text(v.project_id);
    fire(project, 'change');
  }
  for (const name of ['common_name', 'sans', 'account_email', 'ca', 'http_webroot', 'http_agent_id', 'eab_kid']) {
    set(name, v[name]);
  }
  const ca = named('ca');
  if (ca) fire(ca, 'change');
  const challenge = named('challenge');
  if (challenge) {
    challenge.value = text(v.challenge);
    fire(challenge, 'change');
  }
  const wildcard = f.querySelector('[data-wildcard]');
  if (wildcard && !wildcard.disabled) {
    wildcard.checked = v.wildcard === true;
    fire(wildcard, 'change');
  }
  const provider = f.querySelector('[data-dns-provider]');
  if (provider) {
    provider.value = text(v.dns_provider);
    fire(provider, 'input');
  }
  const cred = f.querySelector('[data-dns-cred]');
  if (cred && v.challenge === 'dns-01') {
    cred.value = text(v.dns_credential_id);
    fire(cred, 'change');
  }
})();
