// The rename toggle of the agent list: the pencil shows its row's name form
// with the text selected; cancel resets the form and shows the name again.
// One listener on the document serves every row, also the rows of a live
// reload; the page's script runs again on a reload or a boosted navigation,
// and only its first run adds it.
(() => {
  if (window.quorvaneRenameToggle) return;
  window.quorvaneRenameToggle = true;
  document.addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const button = ev.target.closest('[data-rename], [data-rename-cancel]');
    const cell = button && button.closest('td');
    const view = cell && cell.querySelector('[data-name-view]');
    const form = cell && cell.querySelector('[data-name-edit]');
    if (!view || !form) return;
    if (button.hasAttribute('data-rename')) {
      view.classList.add('hidden');
      form.classList.remove('hidden');
      const field = form.querySelector('input[name="name"]');
      if (field) {
        field.focus();
        field.select();
      }
      return;
    }
    form.classList.add('hidden');
    form.reset();
    view.classList.remove('hidden');
  });
})();
// The installation form shows the fields of the chosen platform; hidden
// fields keep their values and are posted with the form.
(() => {
  const form = document.querySelector('[data-install]');
  if (!form || form.hasAttribute('data-install-wired')) return;
  form.setAttribute('data-install-wired', '');
  const platform = form.querySelector('[data-install-platform]');
  const port = form.querySelector('[data-install-port]');
  const https = form.querySelector('[data-install-https]');
  const sync = () => {
    const chosen = platform ? platform.value : 'linux';
    for (const el of form.querySelectorAll('[data-install-for]')) {
      el.classList.toggle('hidden', el.getAttribute('data-install-for') !== chosen);
    }
    if (port) port.placeholder = chosen === 'windows' ? (https && https.checked ? '5986' : '5985') : '22';
  };
  sync();
  if (platform) platform.addEventListener('change', sync);
  if (https) https.addEventListener('change', sync);
})();
// The enrolment card's copy button. Browsers offer the clipboard interface
// only to secure pages; on a plain-HTTP address the button selects the
// configuration, so the keyboard's copy takes it, and says so.
(() => {
  for (const button of document.querySelectorAll('[data-enroll-copy]')) {
    if (button.hasAttribute('data-copy-wired')) continue;
    button.setAttribute('data-copy-wired', '');
    const box = button.closest('[data-enroll-config]');
    const text = box && box.querySelector('[data-enroll-yaml]');
    const note = box && box.querySelector('[data-enroll-copy-note]');
    if (!text || !note) continue;
    const selectText = () => {
      const range = document.createRange();
      range.selectNodeContents(text);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      note.textContent = button.getAttribute('data-selected') || '';
    };
    button.addEventListener('click', () => {
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
        selectText();
        return;
      }
      navigator.clipboard.writeText(text.textContent).then(
        () => {
          note.textContent = button.getAttribute('data-copied') || '';
        },
        selectText
      );
    });
  }
})();
