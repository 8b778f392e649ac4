// The bulk set-up form: the running count on the submit button, the
// select-all box and the template choice dimmed while no ticked site needs
// a new domain. The rows' boxes belong to the form through form="bulk-setup".
(function () {
  var form = document.querySelector('[data-bulk-form]');
  if (!form || form.hasAttribute('data-bulk-wired')) return;
  form.setAttribute('data-bulk-wired', '');
  var boxes = Array.prototype.filter.call(document.getElementsByTagName('input'), function (el) {
    return el.getAttribute('form') === 'bulk-setup' && el.name === 'app';
  });
  var all = form.querySelector('[data-bulk-all]');
  var submit = form.querySelector('[data-bulk-submit]');
  var count = form.querySelector('[data-bulk-count]');
  var template = form.querySelector('[data-bulk-template]');

  function sync() {
    var checked = 0;
    var creates = false;
    boxes.forEach(function (box) {
      if (!box.checked) return;
      checked++;
      if (box.getAttribute('data-bulk') === 'create') creates = true;
    });
    if (count) count.textContent = '(' + checked + ')';
    if (submit) submit.disabled = checked === 0;
    if (all) {
      all.checked = boxes.length > 0 && checked === boxes.length;
      all.indeterminate = checked > 0 && checked < boxes.length;
    }
    if (template) template.classList.toggle('opacity-50', !creates);
  }

  if (all) {
    all.addEventListener('change', function () {
      boxes.forEach(function (box) {
        box.checked = all.checked;
      });
      sync();
    });
  }
  boxes.forEach(function (box) {
    box.addEventListener('change', sync);
  });
  sync();
})();
