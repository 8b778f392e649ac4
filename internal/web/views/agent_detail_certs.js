// The page's certificate lists hold only their preselected entry (or the
// placeholder) until first used; then they are filled from the page's one
// shared list, so the page does not repeat every certificate in every row.
// data-cert-list names which entries a list takes: "all" every one, CA
// certificates too; "templates" those marked as bulk set-up templates;
// otherwise every one but the CA certificates not preselected.
(function () {
  var shared = document.getElementById('agent-cert-options');
  if (!shared) return;

  function fill(select) {
    if (select.hasAttribute('data-cert-filled')) return;
    select.setAttribute('data-cert-filled', '');
    var preselect = select.getAttribute('data-cert-fill') || '';
    var list = select.getAttribute('data-cert-list') || '';
    var keep = select.value;
    var placeholder = null;
    Array.prototype.slice.call(select.options).forEach(function (option) {
      if (option.value === '' && preselect === '') {
        placeholder = option;
      } else {
        option.remove();
      }
    });
    var options = document.createDocumentFragment();
    Array.prototype.forEach.call(shared.content.children, function (entry) {
      if (list === 'templates') {
        if (!entry.hasAttribute('data-template')) return;
      } else if (list !== 'all' && entry.hasAttribute('data-ca') && entry.value !== preselect) {
        // A CA certificate is offered only where it is the preselected one.
        return;
      }
      var option = document.createElement('option');
      option.value = entry.value;
      option.textContent = entry.textContent;
      if (entry.value === preselect) {
        option.setAttribute('selected', '');
        option.selected = true;
      }
      options.appendChild(option);
    });
    select.appendChild(options);
    if (keep !== '') {
      select.value = keep;
    } else if (placeholder) {
      placeholder.selected = true;
    }
  }

  Array.prototype.forEach.call(document.querySelectorAll('select[data-cert-fill]'), function (select) {
    if (select.hasAttribute('data-cert-wired')) return;
    select.setAttribute('data-cert-wired', '');
    var once = function () {
      fill(select);
    };
    ['pointerdown', 'mousedown', 'touchstart', 'focus', 'keydown'].forEach(function (type) {
      select.addEventListener(type, once);
    });
  });
})();
