// Page-wide behaviour that pages switch on by markup alone: the certificate
// forms' hooks, forms sent by fetch, error popovers, the header menus and
// the settings dialog. Everything is delegated on the document; the set-up
// that reads the page runs again after every htmx settle.
(() => {
  const words = (text) => (text || '').split(/\s+/).filter((w) => w !== '');
  // Hidden by keeping its place where the box asks for it.
  const hide = (el, off) => el.classList.toggle(el.hasAttribute('data-keep-space') ? 'invisible' : 'hidden', off);
  const field = (form, name) => form.elements.namedItem(name);
  const fieldValue = (form, name) => {
    const el = field(form, name);
    return el && typeof el.value === 'string' ? el.value : '';
  };
  // Replaces the first "%s"; a function keeps "$" in the names literal.
  const fill = (text, value) => (text || '').replace('%s', () => value);

  // Certificate forms.
  const syncChallenge = (select) => {
    const form = select.form;
    if (!form) return;
    for (const el of form.querySelectorAll('[data-challenge-for]')) {
      el.classList.toggle('hidden', !words(el.getAttribute('data-challenge-for')).includes(select.value));
    }
  };
  const baseName = (form) => {
    let base = fieldValue(form, 'common_name').trim().toLowerCase();
    if (base.endsWith('.')) base = base.slice(0, -1);
    if (base.startsWith('*.')) base = base.slice(2);
    if (base.startsWith('www.')) base = base.slice(4);
    return base;
  };
  const syncNames = (form) => {
    const box = form.querySelector('[data-wildcard-names]');
    if (!box) return;
    const wildcard = form.querySelector('input[data-wildcard]');
    const base = baseName(form);
    if (!wildcard || !wildcard.checked || base === '') {
      hide(box, true);
      return;
    }
    // The names the wildcard covers, which the server drops from the list.
    const dropped = [];
    for (let entry of fieldValue(form, 'sans').split(',')) {
      entry = entry.trim().toLowerCase();
      if (entry.endsWith('.')) entry = entry.slice(0, -1);
      if (entry === '' || entry === base || entry === '*.' + base) continue;
      const dot = entry.indexOf('.');
      if (!entry.startsWith('*') && dot >= 0 && entry.slice(dot + 1) === base) dropped.push(entry);
    }
    const names = box.querySelector('[data-names]');
    if (names) names.textContent = fill(box.getAttribute('data-l-names'), '*.' + base + ', ' + base);
    const gone = box.querySelector('[data-dropped]');
    if (gone) {
      gone.textContent = dropped.length > 0 ? fill(box.getAttribute('data-l-dropped'), dropped.join(', ')) : '';
      gone.classList.toggle('hidden', dropped.length === 0);
    }
    hide(box, false);
  };
  const syncWildcard = (form) => {
    const wildcard = form.querySelector('input[data-wildcard]');
    if (!wildcard) return;
    const on = wildcard.checked;
    const sans = form.querySelector('[data-sans-field]');
    if (sans) {
      sans.classList.toggle('opacity-40', on);
      // Disabled fields are not sent.
      for (const input of sans.querySelectorAll('input, textarea')) input.disabled = on;
    }
    const select = form.querySelector('[data-challenge-select]');
    if (select) {
      for (const opt of select.options) opt.disabled = on && opt.value !== 'dns-01';
      if (on && select.value !== 'dns-01') {
        select.value = 'dns-01';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      }
    }
    syncNames(form);
  };
  const chosenCA = (form) => {
    const el = field(form, 'ca');
    let ca = el instanceof HTMLSelectElement ? el.value : '';
    const radio = form.querySelector('input[type="radio"][name="ca"]:checked');
    if (radio) ca = radio.value;
    return ca;
  };
  const syncCA = (form) => {
    const ca = chosenCA(form);
    for (const el of form.querySelectorAll('[data-ca-for]')) hide(el, !words(el.getAttribute('data-ca-for')).includes(ca));
  };
  document.addEventListener('input', (ev) => {
    const t = ev.target;
    if (t.form && (t.name === 'common_name' || t.name === 'sans')) syncNames(t.form);
  });
  document.addEventListener('change', (ev) => {
    const t = ev.target;
    if (!(t instanceof Element) || !t.form) return;
    if (t.hasAttribute('data-wildcard')) syncWildcard(t.form);
    if (t.hasAttribute('data-challenge-select')) syncChallenge(t);
    if (t.name === 'ca') syncCA(t.form);
  });
  // Honours a choice the browser restored.
  const initForms = () => {
    for (const select of document.querySelectorAll('[data-challenge-select]')) {
      if (!select.form) continue;
      syncChallenge(select);
      syncWildcard(select.form);
      syncCA(select.form);
    }
  };

  // Forms sent by fetch: htmx drops the 4xx answers of a boosted form, so a
  // rejected form would show nothing.
  window.quorvaneSubmit = async (form) => {
    const box = form.querySelector('[data-form-error]');
    const button = form.querySelector('button[type="submit"], input[type="submit"], button:not([type])');
    const data = new FormData(form);
    if (button) button.disabled = true;
    if (box) box.classList.add('hidden');
    for (const el of form.querySelectorAll('[data-field-error]')) {
      el.classList.add('hidden');
      el.textContent = '';
      const input = form.elements.namedItem(el.getAttribute('data-field-error'));
      if (input instanceof Element) input.removeAttribute('aria-invalid');
    }
    // A refusal that names a field is shown beside it; the field's event
    // lets a form of steps bring the field into view first.
    const showAt = (name, text) => {
      const place = name ? form.querySelector('[data-field-error="' + CSS.escape(name) + '"]') : null;
      const input = place ? form.elements.namedItem(name) : null;
      if (!place || !(input instanceof HTMLElement)) return false;
      place.textContent = text;
      place.classList.remove('hidden');
      input.setAttribute('aria-invalid', 'true');
      input.dispatchEvent(new CustomEvent('quorvane:field-error', { bubbles: true }));
      input.focus();
      if (button) button.disabled = false;
      return true;
    };
    const show = (text) => {
      if (box) {
        box.textContent = text;
        box.classList.remove('hidden');
      } else {
        window.alert(text);
      }
      if (button) button.disabled = false;
    };
    const body = form.enctype === 'multipart/form-data' ? data : new URLSearchParams(data);
    // While the form is on its way, and after it succeeded, live reloads
    // wait: one would replace the form under the answer, or ask for a page
    // the action has just removed; the page is being left anyway.
    window.quorvaneSubmitting = (window.quorvaneSubmitting || 0) + 1;
    let leaving = false;
    try {
      const res = await fetch(form.action, { method: 'POST', body, credentials: 'same-origin' });
      if (res.ok) {
        leaving = true;
        window.location.assign(res.url);
        return;
      }
      const text = (await res.text()).trim();
      if (text !== '' && showAt(res.headers.get('X-Quorvane-Field'), text)) return;
      show(text !== '' ? text : res.status + ' ' + res.statusText);
    } catch (err) {
      show(err && err.message ? err.message : String(err));
    } finally {
      if (!leaving) {
        window.quorvaneSubmitting -= 1;
        document.dispatchEvent(new CustomEvent('quorvane:submitted'));
      }
    }
  };
  // Capture phase: htmx listens on the boosted form itself, which comes
  // before any bubbling listener on the document.
  document.addEventListener('submit', (ev) => {
    const form = ev.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-fetch-submit')) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    window.quorvaneSubmit(form);
  }, true);

  // Error popovers: placed in window coordinates, as the table around them
  // scrolls and would clip them.
  document.addEventListener('toggle', (ev) => {
    const pop = ev.target;
    if (!(pop instanceof HTMLDetailsElement) || !pop.classList.contains('err-pop')) return;
    // A list row's containment (content-visibility) would hold the panel
    // inside the row: lifted while the popover is open.
    const row = pop.closest('tr');
    if (row) row.style.contentVisibility = pop.open ? 'visible' : '';
    if (!pop.open) return;
    const summary = pop.querySelector('summary');
    const panel = pop.querySelector('.err-pop-panel');
    if (!summary || !panel) return;
    const r = summary.getBoundingClientRect();
    panel.style.top = r.bottom + 6 + 'px';
    panel.style.left = Math.max(16, Math.min(r.left, window.innerWidth - panel.offsetWidth - 16)) + 'px';
  }, true);
  document.addEventListener('scroll', () => {
    for (const pop of document.querySelectorAll('details.err-pop[open]')) pop.open = false;
  }, true);

  // Header menus.
  document.addEventListener('click', (ev) => {
    for (const menu of document.querySelectorAll('details.user-menu[open]')) {
      if (!menu.contains(ev.target)) menu.open = false;
    }
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    for (const menu of document.querySelectorAll('details.user-menu[open]')) {
      menu.open = false;
      const summary = menu.querySelector('summary');
      if (summary) summary.focus();
    }
  });

  // Address buttons: inside a form with an address field they fill it in
  // (the server's own name), elsewhere they copy the address; without the
  // clipboard interface nothing happens.
  document.addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const button = ev.target.closest('button[data-url]');
    if (!button) return;
    const url = button.getAttribute('data-url') || '';
    const field = button.form ? button.form.elements.namedItem('base_url') : null;
    if (field instanceof HTMLInputElement) {
      field.value = url;
      field.focus();
      return;
    }
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(url).catch(() => {});
    }
  });

  // Settings dialog. Without the dialog or htmx the links are followed.
  const openSettings = (section) => {
    const dialog = document.getElementById('settings-dialog');
    if (!(dialog instanceof HTMLDialogElement) || !window.htmx) return false;
    if (!dialog.open) dialog.showModal();
    window.htmx.ajax('GET', '/settings?s=' + encodeURIComponent(section || ''), { target: '#set-body' });
    return true;
  };
  document.addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const close = ev.target.closest('[data-settings-close]');
    if (close) {
      const dialog = close.closest('dialog');
      if (dialog) dialog.close();
      return;
    }
    const link = ev.target.closest('[data-settings]');
    if (!link || ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    if (!openSettings(link.getAttribute('data-settings'))) return;
    ev.preventDefault();
    const menu = link.closest('details[open]');
    if (menu) menu.open = false;
  });
  document.addEventListener('close', (ev) => {
    if (ev.target instanceof HTMLDialogElement && ev.target.hasAttribute('data-standalone')) window.location.assign('/');
  }, true);
  // A settings address with a field's ID as its fragment (a link to the
  // setting that is missing) lands on that field: the dialog opened by
  // script would otherwise put the focus on its first control.
  const openStandalone = () => {
    for (const dialog of document.querySelectorAll('dialog[data-standalone]')) {
      if (dialog.open) continue;
      dialog.showModal();
      let id = '';
      try {
        id = decodeURIComponent(window.location.hash.slice(1));
      } catch (err) {
        id = '';
      }
      const field = id ? document.getElementById(id) : null;
      if (field && dialog.contains(field)) {
        field.scrollIntoView({ block: 'center' });
        field.focus();
      }
    }
  };

  // Certificate tables and the agent table: htmx sets up every link, form
  // and submit button its walk finds, several in each row, which on a long
  // list was most of the page's start-up. The walk leaves their bodies out,
  // and a row is handed to htmx the first time the pointer or the focus
  // reaches it. A click or submit that comes first (a script, assistive
  // technology) still finds it set up: these listeners run in the capture
  // phase, and a listener htmx adds to the target then is called when the
  // event gets there.
  //
  // htmx finds what to set up with one querySelectorAll on the root it
  // processes, right after announcing that root; that one query, on that
  // element alone, is answered by a walk that skips the bodies, as a query
  // of htmx's twenty selectors would look at every element of every row.
  // (Taking the bodies out of the tree for the walk instead would have the
  // browser style every row a second time.)
  const lazyBodies = '.stack-table.table-fixed > tbody, table:has(> tbody > tr > td [data-name-view]) > tbody';
  const notRoots = new Set(['A', 'FORM', 'BUTTON', 'INPUT', 'TR']);
  const skipBodies = (el) => (el.matches(lazyBodies) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT);
  // Right after that query htmx searches the same root for hx-on attributes
  // with one XPath expression, which would look at every element of every
  // row too; the rows carry none, so for that root the search is a walk
  // that leaves the bodies out as well.
  const hxOnRoots = new Set();
  const hxOnName = /^(data-)?hx-on[:-]/;
  const evaluateXPath = XPathExpression.prototype.evaluate;
  XPathExpression.prototype.evaluate = function (node, ...rest) {
    if (!hxOnRoots.delete(node)) return evaluateXPath.call(this, node, ...rest);
    const found = [];
    const walk = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT, skipBodies);
    for (let el = walk.nextNode(); el; el = walk.nextNode()) {
      if (el.getAttributeNames().some((name) => hxOnName.test(name))) found.push(el);
    }
    let next = 0;
    return { iterateNext: () => (next < found.length ? found[next++] : null) };
  };
  document.addEventListener('htmx:beforeProcessNode', (ev) => {
    const root = ev.target;
    if (!(root instanceof Element) || notRoots.has(root.tagName) || Object.hasOwn(root, 'querySelectorAll')) return;
    if (!root.querySelector(lazyBodies)) return;
    const restore = () => { delete root.querySelectorAll; };
    root.querySelectorAll = (selectors) => {
      restore();
      const found = [];
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT, skipBodies);
      for (let el = walk.nextNode(); el; el = walk.nextNode()) if (el.matches(selectors)) found.push(el);
      return found;
    };
    queueMicrotask(restore);
    hxOnRoots.add(root);
    queueMicrotask(() => hxOnRoots.delete(root));
  });
  // When the document has loaded, Chromium looks at every form of the page
  // once, and for a form in a row left unrendered (content-visibility) it
  // brings that row's styles up to date: on a list of 1,000 certificates
  // one task of most of a second after the load, during which the page
  // answers no input; on a list of agents, whose rename forms have a text
  // field, it looks closer still. So the forms of the rows beyond the first
  // two windows leave the document while it loads and come back in their
  // places right after the load event; a row the pointer or the focus
  // reaches first gets its own back at once. The rows are counted, not
  // measured, so that the page is laid out once, without those forms; a
  // row is at least 40 px high. A reload or a step back in the history may
  // land further down, so it keeps every form.
  const parkedForms = new Map();
  const parkForms = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    if (!nav || nav.type !== 'navigate') return;
    const near = Math.ceil((window.innerHeight * 2) / 40);
    const bodies = [...document.querySelectorAll(lazyBodies)];
    const far = new Set();
    let shown = 0;
    for (const body of bodies) {
      for (const row of body.children) {
        // A hidden task row goes with the row above it.
        if (!row.hidden) shown++;
        if (shown > near) far.add(row);
      }
    }
    if (far.size === 0) return;
    // What of a cell holds a form leaves whole: a row's action forms go
    // with the block around them, in one step. All places are taken before
    // anything leaves.
    for (const body of bodies) {
      for (const form of body.querySelectorAll('form')) {
        let part = form;
        while (part.parentElement && part.parentElement.tagName !== 'TD') part = part.parentElement;
        const row = part.parentElement && part.parentElement.parentElement;
        if (!far.has(row)) continue;
        const parked = parkedForms.get(row) || [];
        if (parked.length > 0 && parked[parked.length - 1][0] === part) continue;
        parked.push([part, part.parentNode, part.nextSibling]);
        parkedForms.set(row, parked);
      }
    }
    for (const parked of parkedForms.values()) for (const [part] of parked) part.remove();
  };
  // Last part first: each goes back before the sibling it had, which may be
  // the part after it.
  const returnForms = (row) => {
    const parked = parkedForms.get(row);
    if (!parked) return;
    parkedForms.delete(row);
    for (const [form, parent, next] of parked.reverse()) parent.insertBefore(form, next);
  };
  // A few rows a task, so that no task of their styles and layout is long.
  const returnAllForms = () => {
    for (const row of [...parkedForms.keys()].slice(0, 20)) returnForms(row);
    if (parkedForms.size > 0) setTimeout(returnAllForms, 0);
  };
  document.addEventListener('DOMContentLoaded', parkForms);
  window.addEventListener('load', () => setTimeout(returnAllForms, 0));

  const setUpRows = new WeakSet();
  const setUpRow = (ev) => {
    if (!(ev.target instanceof Element)) return;
    const row = ev.target.closest('tr');
    if (!row) return;
    returnForms(row);
    if (!window.htmx || setUpRows.has(row) || !row.parentElement || !row.parentElement.matches(lazyBodies)) return;
    setUpRows.add(row);
    window.htmx.process(row);
  };
  for (const type of ['pointerover', 'focusin', 'click', 'submit']) document.addEventListener(type, setUpRow, true);
  // Before a swap takes content away, htmx walks every element of it and
  // sends two events for each: after a reload of a list's main, most of a
  // second. The rows it never set up hold nothing of its own, so they leave
  // first; the old content goes in the same task, before anything is drawn.
  // (htmx also cleans up what hx-disable covers, which stays.)
  document.addEventListener('htmx:beforeCleanupElement', (ev) => {
    const gone = ev.target;
    if (!(gone instanceof Element) || notRoots.has(gone.tagName) || !window.htmx) return;
    if (gone.closest(window.htmx.config.disableSelector)) return;
    for (const body of gone.querySelectorAll(lazyBodies)) {
      body.replaceChildren(...[...body.children].filter((row) => setUpRows.has(row)));
    }
  });

  const init = () => {
    initForms();
    openStandalone();
  };
  document.addEventListener('DOMContentLoaded', init);
  document.addEventListener('htmx:afterSettle', init);
})();
