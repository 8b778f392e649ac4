// Colour theme: runs in the head before the stylesheets, so the page paints
// in the stored theme at once. Exactly two themes; anything else is light.
(() => {
  const key = 'dorvik-theme';
  const oldKey = 'quorvane-theme';
  const root = document.documentElement;
  let stored = '';
  try {
    stored = localStorage.getItem(key) || '';
    const old = localStorage.getItem(oldKey);
    if (stored === '' && (old === 'light' || old === 'dark')) {
      stored = old;
      localStorage.setItem(key, old);
    }
    if (old !== null) localStorage.removeItem(oldKey);
  } catch (err) {
    // Storage is unavailable: keep what was read so far.
  }
  root.setAttribute('data-theme', stored === 'dark' ? 'dark' : 'light');

  const mark = () => {
    const current = root.getAttribute('data-theme');
    for (const opt of document.querySelectorAll('[data-theme-opt]')) {
      opt.setAttribute('aria-pressed', opt.getAttribute('data-theme-opt') === current ? 'true' : 'false');
    }
  };
  const setTheme = (theme) => {
    if (theme !== 'light' && theme !== 'dark') return;
    root.setAttribute('data-theme', theme);
    try {
      localStorage.setItem(key, theme);
    } catch (err) {
      // The choice holds for this page only.
    }
    mark();
  };
  window.dorvikToggleTheme = () => setTheme(root.getAttribute('data-theme') === 'dark' ? 'light' : 'dark');

  document.addEventListener('click', (ev) => {
    const opt = ev.target instanceof Element ? ev.target.closest('[data-theme-opt]') : null;
    if (!opt) return;
    setTheme(opt.getAttribute('data-theme-opt'));
    const menu = opt.closest('details[open]');
    if (menu) menu.open = false;
  });
  document.addEventListener('DOMContentLoaded', mark);
  document.addEventListener('htmx:afterSettle', mark);
})();
