// The first-certificate wizard: one step of the form at a time, each
// step's required fields checked before the next, the review built from
// the form, and one background submission at the end. Each copy wires the
// wizards not wired yet.
(() => {
  const wire = (root) => {
    root.setAttribute('data-wizard-wired', '');
    const form = root.querySelector('form');
    if (!form) return;
    const steps = Array.from(root.querySelectorAll('[data-step]'));
    const badges = Array.from(root.querySelectorAll('[data-step-badge]'));
    const back = root.querySelector('[data-wizard-back]');
    const next = root.querySelector('[data-wizard-next]');
    const submit = root.querySelector('[data-wizard-submit]');
    const summary = root.querySelector('[data-wizard-summary]');
    const errorBox = root.querySelector('[data-form-error]');
    const cred = root.querySelector('[data-dns-cred]');
    let current = 0;

    const show = (el, on) => {
      if (el) el.classList.toggle('hidden', !on);
    };
    const field = (name) => {
      const el = form.elements.namedItem(name);
      return el instanceof Element ? el : null;
    };
    const value = (name) => {
      const el = field(name);
      return el && typeof el.value === 'string' ? el.value : '';
    };
    const optionText = (name) => {
      const el = field(name);
      if (!(el instanceof HTMLSelectElement) || el.selectedIndex < 0) return '';
      return el.options[el.selectedIndex].text;
    };

    const addRow = (key, text) => {
      const term = document.createElement('dt');
      term.className = 'text-slate-400';
      term.textContent = summary.getAttribute('data-l-' + key) || '';
      const desc = document.createElement('dd');
      desc.textContent = text === '' ? '\u2014' : text;
      summary.append(term, desc);
    };
    const buildSummary = () => {
      if (!summary) return;
      summary.replaceChildren();
      addRow('domain', value('common_name'));
      addRow('sans', value('sans'));
      const ca = form.querySelector('input[name="ca"]:checked');
      let caText = '';
      if (ca) {
        const card = ca.closest('label') || ca.parentElement;
        const name = card ? card.querySelector('[data-ca-name]') : null;
        const hint = card ? card.querySelector('[data-ca-hint]') : null;
        caText = (name ? name.textContent : '') + ' \u2013 ' + (hint ? hint.textContent : '');
      }
      addRow('ca', caText);
      addRow('challenge', optionText('challenge'));
      const wildcard = form.querySelector('[data-wildcard]');
      const yes = wildcard && wildcard.checked && !wildcard.disabled;
      addRow('wildcard', summary.getAttribute(yes ? 'data-l-yes' : 'data-l-no') || '');
      addRow('key', optionText('key_type'));
      const challenge = value('challenge');
      if (challenge === 'dns-01') {
        addRow('dns', value('dns_provider'));
        if (cred) {
          let text = cred.selectedIndex >= 0 ? cred.options[cred.selectedIndex].text : '';
          if (cred.value === 'new') text += ': ' + (value('new_cred_name').trim() || value('dns_provider'));
          addRow('cred', text);
        }
      }
      if (challenge.startsWith('http-01-')) addRow('webroot', value('http_webroot'));
    };

    const showStep = () => {
      steps.forEach((step, i) => show(step, i === current));
      badges.forEach((badge, i) => {
        badge.classList.toggle('bg-accent/10', i === current);
        badge.classList.toggle('text-accent', i === current);
      });
      const last = current === steps.length - 1;
      show(back, current !== 0);
      show(next, !last);
      show(submit, last);
      show(errorBox, false);
      if (last) buildSummary();
    };
    // The first invalid required field ends the test; with messages the
    // browser shows its own at the field.
    const valid = (index, messages) => {
      for (const el of steps[index].querySelectorAll('input[required], select[required]')) {
        if (!(messages ? el.reportValidity() : el.checkValidity())) return false;
      }
      return true;
    };

    if (next) {
      next.addEventListener('click', () => {
        if (current >= steps.length - 1 || !valid(current, true)) return;
        current++;
        showStep();
      });
    }
    if (back) {
      back.addEventListener('click', () => {
        if (current === 0) return;
        current--;
        showStep();
      });
    }
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      for (let i = 0; i < steps.length; i++) {
        if (valid(i, false)) continue;
        current = i;
        showStep();
        valid(i, true);
        return;
      }
      window.quorvaneSubmit(form);
    });
    // A refused field is shown on its own step.
    form.addEventListener('quorvane:field-error', (ev) => {
      const at = steps.findIndex((step) => step.contains(ev.target));
      if (at < 0 || at === current) return;
      current = at;
      showStep();
    });
    if (steps.length > 0) showStep();
  };

  for (const root of document.querySelectorAll('[data-wizard]')) {
    if (!root.hasAttribute('data-wizard-wired')) wire(root);
  }
})();
