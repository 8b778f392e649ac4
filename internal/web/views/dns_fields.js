// DNS provider blocks: a searchable provider box, the credential choice that
// follows the provider, and the secrets prefill of a new credential. Every
// copy of this script wires the blocks not wired yet; all of them read the
// page's first data islands.
(() => {
  const island = (id, isValid, empty) => {
    const el = document.getElementById(id);
    if (!el) return empty;
    try {
      const value = JSON.parse(el.textContent || '');
      return isValid(value) ? value : empty;
    } catch (err) {
      return empty;
    }
  };
  const keysByCode = island('quorvane-dns-fields-keys', (v) => v !== null && typeof v === 'object' && !Array.isArray(v), {});
  const providers = island('quorvane-dns-providers', Array.isArray, [])
    .filter((p) => p !== null && typeof p === 'object' && typeof p.c === 'string')
    .map((p) => ({ code: p.c, name: typeof p.n === 'string' ? p.n : p.c, popular: p.p === true }));
  const codes = new Set(providers.map((p) => p.code));
  const keysOf = (code) => {
    const keys = Object.prototype.hasOwnProperty.call(keysByCode, code) ? keysByCode[code] : null;
    return Array.isArray(keys) ? keys.filter((k) => typeof k === 'string') : [];
  };
  const logoURL = (code) => '/logo/' + encodeURIComponent(code);
  const maxEntries = 60;

  const rank = (p, query) => {
    if (query === '') return p.popular ? 0 : 1;
    const code = p.code.toLowerCase();
    const name = p.name.toLowerCase();
    if (code === query) return 0;
    if (code.startsWith(query) || name.startsWith(query)) return 1;
    if (code.includes(query) || name.includes(query)) return 2;
    return -1;
  };
  const ranked = (text) => {
    const query = text.trim().toLowerCase();
    const found = [];
    for (const p of providers) {
      const r = rank(p, query);
      if (r >= 0) found.push({ p, r });
    }
    found.sort((a, b) => a.r - b.r || a.p.name.localeCompare(b.p.name));
    return found.slice(0, maxEntries).map((f) => f.p);
  };

  const wire = (block) => {
    const input = block.querySelector('[data-dns-provider]');
    const list = block.querySelector('[data-dns-list]');
    if (!input || !list) return;
    const logo = block.querySelector('[data-dns-logo]');
    const select = block.querySelector('[data-dns-cred]');
    const newBox = block.querySelector('[data-new-cred]');
    const secrets = block.querySelector('[data-new-cred-secrets]');
    const nameInput = block.querySelector('[data-new-cred-name]');
    let byHand = false;
    let typing = false;
    let entries = [];
    let active = -1;

    const shown = () => !list.classList.contains('hidden');
    const highlight = (index) => {
      const items = list.querySelectorAll('[data-code]');
      items.forEach((item, i) => {
        item.classList.toggle('is-active', i === index);
        item.setAttribute('aria-selected', i === index ? 'true' : 'false');
      });
      active = index;
      if (index >= 0 && items[index]) items[index].scrollIntoView({ block: 'nearest' });
    };
    const render = () => {
      entries = ranked(codes.has(input.value) && !typing ? '' : input.value);
      list.replaceChildren();
      if (entries.length === 0) {
        const none = document.createElement('div');
        none.className = 'combo-empty';
        none.setAttribute('role', 'option');
        none.setAttribute('aria-disabled', 'true');
        none.textContent = '\u2013';
        list.appendChild(none);
      }
      for (const p of entries) {
        const item = document.createElement('div');
        item.className = 'combo-item';
        item.setAttribute('role', 'option');
        item.setAttribute('aria-selected', 'false');
        item.dataset.code = p.code;
        const left = document.createElement('span');
        left.className = 'flex min-w-0 items-center gap-2';
        const img = document.createElement('img');
        img.src = logoURL(p.code);
        img.alt = '';
        img.loading = 'lazy';
        img.width = 18;
        img.height = 18;
        img.className = 'h-[18px] w-[18px] shrink-0';
        const name = document.createElement('span');
        name.className = 'truncate';
        name.textContent = p.name;
        left.append(img, name);
        const code = document.createElement('span');
        code.className = 'combo-code';
        code.textContent = p.code;
        item.append(left, code);
        item.addEventListener('mousedown', () => pick(p.code));
        list.appendChild(item);
      }
      active = -1;
    };
    const open = () => {
      render();
      list.classList.remove('hidden');
      input.setAttribute('aria-expanded', 'true');
    };
    const close = () => {
      list.classList.add('hidden');
      input.setAttribute('aria-expanded', 'false');
      typing = false;
    };
    const pick = (code) => {
      input.value = code;
      close();
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    const move = (step) => {
      if (!shown()) open();
      if (entries.length === 0) return;
      highlight(active < 0 && step < 0 ? entries.length - 1 : (active + step + entries.length) % entries.length);
    };

    const syncCredential = () => {
      if (newBox && select) newBox.classList.toggle('hidden', select.value !== 'new');
    };
    const syncCredentialChoice = (code) => {
      if (!select) return;
      let first = null;
      for (const opt of select.options) {
        if (!opt.hasAttribute('data-provider')) continue;
        const fits = code === '' || opt.getAttribute('data-provider') === code;
        opt.hidden = !fits;
        opt.disabled = !fits;
        if (fits && first === null) first = opt;
      }
      const chosen = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
      if (chosen && !chosen.disabled && byHand) return;
      if (first) {
        select.value = first.value;
      } else if (Array.from(select.options).some((o) => o.value === 'new')) {
        select.value = 'new';
      } else {
        select.value = '';
      }
    };
    const syncSecrets = (code) => {
      if (!secrets) return;
      if (secrets.value.trim() !== '' && secrets.dataset.autofilled !== '1') return;
      const keys = keysOf(code);
      secrets.value = keys.map((k) => k + '=').join('\n');
      if (keys.length > 0) {
        secrets.dataset.autofilled = '1';
      } else {
        delete secrets.dataset.autofilled;
      }
    };
    const syncProvider = () => {
      const code = input.value.trim();
      if (logo) logo.src = code === '' ? '/logo/manual' : logoURL(code);
      syncCredentialChoice(code);
      syncSecrets(code);
      if (nameInput) nameInput.placeholder = code === '' ? 'hetzner' : code;
      syncCredential();
    };

    // Keeps the focus in the input, so no blur closes the list before a pick.
    list.addEventListener('mousedown', (ev) => ev.preventDefault());
    input.addEventListener('focus', open);
    input.addEventListener('click', open);
    input.addEventListener('blur', close);
    input.addEventListener('input', (ev) => {
      // Only a real keystroke opens the list; a pick or another script's
      // event only syncs.
      if (ev.isTrusted) {
        typing = true;
        open();
      }
      syncProvider();
    });
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        move(ev.key === 'ArrowDown' ? 1 : -1);
      } else if (ev.key === 'Enter' && shown() && active >= 0 && entries[active]) {
        ev.preventDefault();
        pick(entries[active].code);
      } else if (ev.key === 'Escape' && shown()) {
        ev.preventDefault();
        close();
      }
    });
    if (select) {
      select.addEventListener('change', () => {
        byHand = true;
        syncCredential();
      });
    }
    syncProvider();
  };

  for (const block of document.querySelectorAll('[data-dns-fields]')) {
    if (block.hasAttribute('data-dns-wired')) continue;
    block.setAttribute('data-dns-wired', '');
    wire(block);
  }
})();
