// The deploy picker: cards, run mode, the settings of the chosen type and
// the preset of a suggested or edited task; on submit the settings go as
// one JSON field "config". Each copy wires the pickers not wired yet.
(() => {
  const wire = (root) => {
    root.setAttribute('data-picker-wired', '');
    const cards = Array.from(root.querySelectorAll('[data-card]'));
    const formBox = root.querySelector('[data-picker-form]');
    const form = root.querySelector('[data-form-el]');
    const typeInput = root.querySelector('[data-form-type]');
    const title = root.querySelector('[data-form-title]');
    const logo = root.querySelector('[data-form-logo]');
    const fieldSets = Array.from(root.querySelectorAll('[data-fields]'));
    const radios = Array.from(root.querySelectorAll('[data-mode]'));
    let mode = root.getAttribute('data-default-mode') || 'agent';
    let chosen = null;
    let quiet = false;

    const show = (el, on) => el.classList.toggle('hidden', !on);
    const usable = (card) => (mode === 'server' ? card.hasAttribute('data-server') : card.hasAttribute('data-agent-ok'));
    const fieldsOf = (type) => fieldSets.find((f) => f.getAttribute('data-fields') === type) || null;
    const drop = () => {
      chosen = null;
      if (typeInput) typeInput.value = '';
      if (formBox) show(formBox, false);
    };

    const applyMode = () => {
      for (const r of radios) r.checked = r.value === mode;
      for (const hint of root.querySelectorAll('[data-mode-hint]')) show(hint, hint.getAttribute('data-mode-hint') === mode);
      for (const box of root.querySelectorAll('[data-exec]')) {
        const on = box.getAttribute('data-exec') === mode;
        show(box, on);
        // Only the visible executor choice is posted as agent_id.
        for (const input of box.querySelectorAll('input, select')) input.disabled = !on;
      }
      for (const card of cards) {
        const ok = usable(card);
        card.classList.toggle('opacity-40', !ok);
        card.classList.toggle('cursor-not-allowed', !ok);
        card.setAttribute('aria-disabled', ok ? 'false' : 'true');
        if (ok) {
          card.removeAttribute('title');
        } else {
          card.setAttribute('title', root.getAttribute(mode === 'server' ? 'data-msg-agent-only' : 'data-msg-no-agent') || '');
        }
      }
      if (chosen !== null) {
        const card = cards.find((c) => c.getAttribute('data-card') === chosen);
        if (!card || !usable(card)) drop();
      }
    };

    const choose = (type, label, logoCode) => {
      chosen = type;
      if (typeInput) typeInput.value = type;
      if (title) title.textContent = label;
      if (logo) logo.setAttribute('src', '/logo/' + logoCode);
      for (const set of fieldSets) {
        const on = set.getAttribute('data-fields') === type;
        show(set, on);
        for (const control of set.querySelectorAll('[data-cfg]')) control.disabled = !on;
      }
      if (!formBox) return;
      show(formBox, true);
      if (!quiet) formBox.scrollIntoView({ behavior: 'smooth', block: 'start' });
    };

    for (const r of radios) {
      r.addEventListener('change', () => {
        if (!r.checked) return;
        mode = r.value;
        applyMode();
      });
    }
    for (const card of cards) {
      card.addEventListener('click', () => {
        if (!usable(card)) return;
        const type = card.getAttribute('data-card');
        const labelEl = card.querySelector('[data-card-label]');
        const img = card.querySelector('img');
        const src = img ? img.getAttribute('src') || '' : '';
        const at = src.indexOf('/logo/');
        choose(type, labelEl ? labelEl.textContent : type, img && at >= 0 ? src.slice(at + '/logo/'.length) : type);
      });
    }
    applyMode();

    const presetEl = document.getElementById('deploy-preset');
    if (presetEl) {
      let preset = null;
      try {
        preset = JSON.parse(presetEl.textContent || '');
      } catch (err) {
        preset = null;
      }
      if (preset !== null && typeof preset === 'object' && !Array.isArray(preset)) {
        const card = cards.find((c) => c.getAttribute('data-card') === preset.type) || null;
        if (card && typeof preset.agent === 'string' && preset.agent !== '') {
          mode = 'agent';
          applyMode();
        }
        // A task the server runs wins over a named agent.
        if (card && preset.server === true) {
          mode = 'server';
          applyMode();
        }
        if (card && usable(card)) {
          quiet = true;
          card.click();
          quiet = false;
          const set = fieldsOf(preset.type);
          const config = preset.config !== null && typeof preset.config === 'object' ? preset.config : {};
          if (set) {
            for (const control of set.querySelectorAll('[data-cfg]')) {
              const key = control.getAttribute('data-cfg');
              if (Object.prototype.hasOwnProperty.call(config, key) && typeof config[key] === 'string') control.value = config[key];
            }
          }
          for (const box of root.querySelectorAll('[data-exec="agent"]')) {
            for (const input of box.querySelectorAll('input[name="agent_id"], select[name="agent_id"]')) {
              if (input instanceof HTMLSelectElement) {
                for (const opt of input.options) opt.selected = opt.value === preset.agent;
              } else {
                input.checked = input.value === preset.agent;
              }
            }
          }
          if (root.hasAttribute('data-edit')) {
            for (const grid of root.querySelectorAll('[data-picker-cards]')) show(grid, false);
          }
        } else if (typeof preset.type === 'string' && preset.type !== '') {
          for (const note of root.querySelectorAll('[data-preset-unusable]')) show(note, true);
          const more = root.querySelector('details');
          if (more) more.open = true;
        }
      }
    }

    if (!form) return;
    // Capture phase: the config field must be in place before the boosted
    // navigation reads the form, whichever listener came first.
    form.addEventListener('submit', (ev) => {
      if (chosen === null) {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        return;
      }
      const config = {};
      const set = fieldsOf(chosen);
      if (set) {
        for (const control of set.querySelectorAll('[data-cfg]')) {
          if (control.value !== '') config[control.getAttribute('data-cfg')] = control.value;
        }
      }
      let field = form.querySelector('input[name="config"]');
      if (!field) {
        field = document.createElement('input');
        field.type = 'hidden';
        field.name = 'config';
        form.appendChild(field);
      }
      field.value = JSON.stringify(config);
    }, true);
  };

  for (const root of document.querySelectorAll('[data-picker]')) {
    if (!root.hasAttribute('data-picker-wired')) wire(root);
  }
})();
