// Live refresh: one event stream per document (boosted navigation keeps the
// document, so the stream survives page changes). A burst of events gives
// one reload of main, 500 ms after its first event.
window.addEventListener('load', () => {
  if (typeof window.EventSource !== 'function') return;
  const source = new EventSource('/events');
  let timer = null;
  let waiting = false;
  const reload = () => {
    timer = null;
    // A form sent by fetch is on its way: its answer decides what is shown.
    if (window.quorvaneSubmitting > 0) {
      waiting = true;
      return;
    }
    // Someone is typing: reloading would throw the input away. The next
    // event schedules a new reload.
    const focused = document.activeElement;
    const main = document.querySelector('main');
    if (focused && main && main.contains(focused) && ['INPUT', 'TEXTAREA', 'SELECT'].includes(focused.tagName)) return;
    if (!window.htmx) return;
    // The whole main is replaced: swapping into it would nest a second main.
    window.htmx.ajax('GET', window.location.pathname + window.location.search,
      { target: 'main', select: 'main', swap: 'outerHTML' });
  };
  const schedule = () => {
    if (timer === null) timer = setTimeout(reload, 500);
  };
  for (const name of ['certificates', 'agents', 'changed']) source.addEventListener(name, schedule);
  // A refused form leaves the page as it was: the reload it held back follows.
  document.addEventListener('quorvane:submitted', () => {
    if (!waiting) return;
    waiting = false;
    schedule();
  });
});
