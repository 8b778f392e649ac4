// Confirmation prompts: registered in the capture phase before any other
// script, so a declined form reaches neither htmx nor the fetch submit.
document.addEventListener('submit', (ev) => {
  const form = ev.target;
  const text = form instanceof HTMLFormElement ? form.getAttribute('data-confirm') : null;
  if (text && !window.confirm(text)) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }
}, true);
