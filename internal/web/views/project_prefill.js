// The project form's prefill: sets the stored DNS provider and credential
// from the island "quorvane-project-prefill" and sends the events the DNS
// fields' script listens to, provider first, so the credential list is
// narrowed before the stored credential is chosen. The island is marked once
// used, so a second copy sets nothing twice.
(() => {
  const island = document.getElementById('quorvane-project-prefill');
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
  const text = (value) => (typeof value === 'string' ? value : '');
  const fire = (el, type) => el.dispatchEvent(new Event(type, { bubbles: true }));

  const provider = f.querySelector('[data-dns-provider]');
  if (provider) {
    provider.value = text(v.dns_provider);
    fire(provider, 'input');
  }
  const cred = f.querySelector('[data-dns-cred]');
  if (cred) {
    cred.value = text(v.dns_credential_id);
    fire(cred, 'change');
  }
})();
