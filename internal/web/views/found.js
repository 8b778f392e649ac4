// Found certificates: the page that lists them stores the keys it showed as
// seen; a badge elsewhere lights up for keys that have turned up since.
(() => {
  const key = 'quorvane.found.seen';
  const seenList = () => {
    try {
      return (localStorage.getItem(key) || '').split(' ');
    } catch (err) {
      return [];
    }
  };
  const scan = (root) => {
    if (!root || typeof root.querySelectorAll !== 'function') return;
    for (const el of root.querySelectorAll('[data-found-seen]')) {
      try {
        localStorage.setItem(key, el.getAttribute('data-found-seen'));
      } catch (err) {
        // Nothing is remembered without storage.
      }
    }
    const ownBadge = root instanceof Element && root.hasAttribute('data-found-open');
    const badges = ownBadge ? [root] : root.querySelectorAll('[data-found-open]');
    for (const badge of badges) {
      const seen = seenList();
      const keys = (badge.getAttribute('data-found-open') || '').split(' ');
      badge.classList.toggle('found-new', keys.some((k) => k !== '' && !seen.includes(k)));
    }
  };
  document.addEventListener('DOMContentLoaded', () => scan(document));
  document.addEventListener('htmx:load', (ev) => scan(ev.target));
})();
