// The project select of the forms: the chosen project offers its DNS
// credential in the credential select and takes over its provider,
// credential, CA and account e-mail, as if the operator had chosen them.
// Every copy reads the page's first island and wires the selects not wired
// yet, so a copy brought in by a partial update wires nothing twice.
(() => {
  const projects = new Map();
  const island = document.getElementById('quorvane-projects');
  if (island) {
    try {
      const list = JSON.parse(island.textContent || '');
      if (Array.isArray(list)) {
        for (const p of list) {
          if (p !== null && typeof p === 'object' && typeof p.id === 'string') projects.set(p.id, p);
        }
      }
    } catch (err) {
      // An unreadable island: every choice behaves as "No project".
    }
  }
  const text = (value) => (typeof value === 'string' ? value : '');
  const fire = (el, type) => el.dispatchEvent(new Event(type, { bubbles: true }));

  const wire = (select) => {
    select.dataset.wired = '1';
    const scope = select.form || document;
    const apply = (takeOver) => {
      const project = projects.has(select.value) ? projects.get(select.value) : null;
      const cred = scope.querySelector('[data-dns-cred]');
      const choice = scope.querySelector('option[data-project-option]');
      const provider = scope.querySelector('[data-dns-provider]');
      const hasDNS = project !== null && text(project.dns_provider) !== '' && text(project.dns_credential_id) !== '';
      if (choice) {
        choice.hidden = !hasDNS;
        choice.disabled = !hasDNS;
        const label = select.getAttribute('data-l-cred') || '';
        choice.textContent = hasDNS ? label + ': ' + (text(project.dns_credential) || text(project.dns_provider)) : label;
        if (!hasDNS && cred && cred.value === 'project') {
          cred.value = '';
          fire(cred, 'change');
        }
      }
      if (!takeOver || project === null) return;
      if (hasDNS) {
        if (provider) {
          provider.value = text(project.dns_provider);
          fire(provider, 'input');
        }
        if (cred) {
          cred.value = 'project';
          fire(cred, 'change');
        }
      }
      const ca = text(project.ca);
      if (ca !== '') {
        for (const el of scope.querySelectorAll('[name="ca"]')) {
          if (el instanceof HTMLSelectElement) {
            el.value = ca;
            fire(el, 'change');
          } else if (el instanceof HTMLInputElement && el.value === ca) {
            el.checked = true;
            fire(el, 'change');
          }
        }
      }
      const email = scope.querySelector('[name="account_email"]');
      if (text(project.account_email) !== '' && email && email.value === '') email.value = project.account_email;
    };
    let applied = false;
    select.addEventListener('change', () => {
      applied = true;
      apply(true);
    });
    // The fields a project takes over stand after the select, so while the
    // page is still being parsed the first run waits until they are there;
    // a change before then (the edit form's prefill) has already applied it.
    const first = () => {
      if (!applied) apply(select.value !== '');
    };
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', first, { once: true });
    } else {
      first();
    }
  };

  for (const select of document.querySelectorAll('select[data-project-select]')) {
    if (select.dataset.wired !== '1') wire(select);
  }
})();
