// The credential form: a chosen provider shows its logo, opens the secrets
// and prefills them with its "KEY=" lines. The prefill mark means "still the prefill
// as written": once the user types, the text is theirs and stays.
(() => {
  let keysByCode = {};
  try {
    const el = document.getElementById('quorvane-dns-keys');
    const value = el ? JSON.parse(el.textContent || '') : null;
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) keysByCode = value;
  } catch (err) {
    keysByCode = {};
  }
  const keysOf = (code) => {
    const keys = Object.prototype.hasOwnProperty.call(keysByCode, code) ? keysByCode[code] : null;
    return Array.isArray(keys) ? keys.filter((k) => typeof k === 'string') : [];
  };

  const area = document.getElementById('cred_secrets');
  if (area) area.addEventListener('input', () => { delete area.dataset.autofilled; });

  // Logo and secrets belong to a chosen provider: the empty choice shows no
  // logo and takes no secrets.
  const showProvider = (code) => {
    const logo = document.getElementById('cred_logo');
    if (logo) {
      logo.classList.toggle('hidden', code === '');
      if (code !== '') logo.src = '/logo/' + encodeURIComponent(code);
    }
    if (area) area.disabled = code === '';
  };
  // A browser that restores the form's fields on going back restores the choice too.
  const select = document.getElementById('cred_provider');
  if (select) showProvider(select.value);

  window.quorvaneProviderChanged = (code) => {
    code = typeof code === 'string' ? code : '';
    showProvider(code);
    const secrets = document.getElementById('cred_secrets');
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
})();
