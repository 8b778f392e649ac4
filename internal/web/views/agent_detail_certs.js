// The page's certificate pickers. The page carries no list of certificates:
// a picker asks data-cert-source for the ones whose names hold what was
// typed (the first ones while nothing is), with data-cert-list naming which
// it offers and data-cert-selected the certificate it started with. The
// hidden field posts the chosen certificate's ID; leaving the box without a
// pick puts the chosen name back, so what is shown is what is posted, except
// in a box whose text is posted too: it keeps what was typed.
(function () {
  var delay = 150;
  // Answers by address, shared by the page's pickers; the oldest go first.
  var answers = new Map();
  var keep = 64;
  var serial = 0;

  function ask(url) {
    var kept = answers.get(url);
    if (kept) return kept;
    var answer = fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } }).then(function (res) {
      if (!res.ok) throw new Error('certificate options: status ' + res.status);
      return res.json();
    });
    answer.catch(function () {
      answers.delete(url);
    });
    if (answers.size >= keep) answers.delete(answers.keys().next().value);
    answers.set(url, answer);
    return answer;
  }

  function wire(picker) {
    var input = picker.querySelector('[data-cert-query]');
    var field = picker.querySelector('[data-cert-value]');
    var list = picker.querySelector('[data-cert-options]');
    if (!input || !field || !list) return;
    // A picker wired by an earlier copy of this script may still be there.
    do {
      serial++;
    } while (document.getElementById('cert-options-' + serial));
    list.id = 'cert-options-' + serial;
    input.setAttribute('aria-controls', list.id);
    var chosen = input.value;
    var typed = false;
    var entries = [];
    var active = -1;
    var asked = 0;
    var timer = 0;
    // Enter came before the answer to what was typed: that answer's first
    // match is the pick.
    var takeFirst = false;
    // The list shows the answer to the text as it stands.
    var fresh = false;

    function shown() {
      return !list.classList.contains('hidden');
    }
    function address() {
      var params = new URLSearchParams();
      params.set('list', picker.getAttribute('data-cert-list') || '');
      var selected = picker.getAttribute('data-cert-selected') || '';
      if (selected !== '') params.set('selected', selected);
      var q = typed ? input.value.trim() : '';
      if (q !== '') params.set('q', q);
      return picker.getAttribute('data-cert-source') + '?' + params.toString();
    }
    function highlight(index) {
      var items = list.querySelectorAll('[data-cert-option]');
      items.forEach(function (item, i) {
        item.classList.toggle('is-active', i === index);
        item.setAttribute('aria-selected', i === index ? 'true' : 'false');
      });
      active = index;
      if (index >= 0 && items[index]) {
        input.setAttribute('aria-activedescendant', items[index].id);
        items[index].scrollIntoView({ block: 'nearest' });
      } else {
        input.removeAttribute('aria-activedescendant');
      }
    }
    function note(text) {
      var line = document.createElement('div');
      line.className = 'combo-empty';
      line.setAttribute('role', 'option');
      line.setAttribute('aria-disabled', 'true');
      line.textContent = text;
      list.appendChild(line);
    }
    function render(answer) {
      entries = Array.isArray(answer.options)
        ? answer.options.filter(function (o) {
            return o && typeof o.value === 'string' && typeof o.label === 'string';
          })
        : [];
      list.replaceChildren();
      var current = -1;
      entries.forEach(function (entry, i) {
        var item = document.createElement('div');
        item.className = 'combo-item';
        item.id = list.id + '-' + i;
        item.setAttribute('role', 'option');
        item.setAttribute('aria-selected', 'false');
        item.setAttribute('data-cert-option', entry.value);
        item.textContent = entry.label;
        item.addEventListener('mousedown', function () {
          pick(entry);
        });
        list.appendChild(item);
        if (entry.value === field.value) current = i;
      });
      if (entries.length === 0) note(picker.getAttribute('data-cert-none') || '\u2013');
      if (answer.more === true) note(picker.getAttribute('data-cert-more') || '\u2026');
      fresh = true;
      highlight(typed ? (entries.length > 0 ? 0 : -1) : current);
      if (takeFirst && entries.length > 0) pick(entries[0]);
      takeFirst = false;
    }
    function load() {
      window.clearTimeout(timer);
      timer = 0;
      var n = ++asked;
      ask(address()).then(
        function (answer) {
          if (n === asked && shown()) render(answer);
        },
        function () {
          if (n === asked && shown()) render({ options: [] });
        }
      );
    }
    function open() {
      if (shown()) return;
      list.classList.remove('hidden');
      input.setAttribute('aria-expanded', 'true');
      load();
    }
    function close() {
      window.clearTimeout(timer);
      timer = 0;
      takeFirst = false;
      asked++;
      fresh = false;
      list.classList.add('hidden');
      list.replaceChildren();
      entries = [];
      active = -1;
      input.setAttribute('aria-expanded', 'false');
      input.removeAttribute('aria-activedescendant');
      typed = false;
      input.value = chosen;
    }
    function pick(entry) {
      var changed = field.value !== entry.value;
      field.value = entry.value;
      chosen = entry.label;
      close();
      if (changed) field.dispatchEvent(new Event('change', { bubbles: true }));
    }
    function move(step) {
      if (!shown()) {
        open();
        return;
      }
      if (entries.length === 0) return;
      highlight(active < 0 && step < 0 ? entries.length - 1 : (active + step + entries.length) % entries.length);
    }

    // Keeps the focus in the box, so no blur closes the list before a pick.
    list.addEventListener('mousedown', function (ev) {
      ev.preventDefault();
    });
    // The chosen name is marked on entering the box, as a list would let
    // typing search afresh; the click that gave the focus keeps the mark.
    var entering = false;
    input.addEventListener('focus', function () {
      input.select();
      entering = true;
      open();
    });
    input.addEventListener('mouseup', function (ev) {
      if (entering) ev.preventDefault();
      entering = false;
    });
    input.addEventListener('click', open);
    input.addEventListener('blur', function () {
      entering = false;
      // A box whose text is posted keeps a name typed without a pick: the
      // server takes the certificate of that name, or says there is none,
      // rather than the one chosen before.
      if (typed && input.name) {
        var text = input.value.trim();
        var same = entries.filter(function (e) {
          return e.label.toLowerCase() === text.toLowerCase();
        });
        if (same.length > 0) {
          pick(same[0]);
          return;
        }
        if (text !== '' && text !== chosen) {
          field.value = '';
          chosen = input.value;
        }
      }
      close();
    });
    input.addEventListener('input', function () {
      typed = true;
      fresh = false;
      if (!shown()) {
        list.classList.remove('hidden');
        input.setAttribute('aria-expanded', 'true');
      }
      window.clearTimeout(timer);
      timer = window.setTimeout(load, delay);
    });
    input.addEventListener('keydown', function (ev) {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        move(ev.key === 'ArrowDown' ? 1 : -1);
      } else if (ev.key === 'Enter' && shown() && (active >= 0 || typed)) {
        // A pick, not the form's submission; with nothing marked yet the
        // first match is taken, once the answer to the text has come.
        ev.preventDefault();
        if (!fresh) {
          takeFirst = true;
          if (timer !== 0) load();
          return;
        }
        var entry = entries[active >= 0 ? active : 0];
        if (entry) pick(entry);
      } else if (ev.key === 'Escape' && shown()) {
        ev.preventDefault();
        close();
      }
    });
  }

  Array.prototype.forEach.call(document.querySelectorAll('[data-cert-picker]'), function (picker) {
    if (picker.hasAttribute('data-cert-wired')) return;
    picker.setAttribute('data-cert-wired', '');
    wire(picker);
  });
})();
