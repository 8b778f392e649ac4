// What a page on a phone (390 px wide) must hold to, measured in the
// browser: nothing scrolls sideways, every control lies on the screen and
// inside its card (or its open dialog), a table row shows all its cells
// without a sideways scroll, no field is squeezed to a sliver, and boxes,
// radios and links are large enough to hit with a finger.
import assert from 'node:assert/strict';

export const PHONE = { width: 390, height: 844 };

// The smallest touch target and the narrowest field, in CSS pixels.
const TARGET = 24;
const NARROW_FIELD = 64;

// The problems of the page as it stands, as "what TAG#id.class 'text' box".
export function phoneProblems(page) {
  return page.evaluate(([target, narrowField]) => {
    const width = window.innerWidth;
    const problems = [];
    const name = (el) => {
      const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ').slice(0, 30);
      return `${el.tagName}${el.id ? `#${el.id}` : ''}.${String(el.className).trim().replace(/\s+/g, '.')} '${text}'`;
    };
    const box = (r) => `${Math.round(r.left)}..${Math.round(r.right)}x${Math.round(r.top)}..${Math.round(r.bottom)}`;
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return (r.width > 0 || r.height > 0) && el.checkVisibility({ visibilityProperty: true });
    };
    // The frame a control must stay in: its open dialog, else its card.
    const frameOf = (el) => el.closest('dialog[open]') ?? el.closest('.card');
    const outside = (r, f) => r.left < f.left - 0.5 || r.right > f.right + 0.5;
    const viewport = { left: 0, right: width };
    // An open modal dialog is all that can be used; the page behind it is inert.
    const root = document.querySelector('dialog:modal') ?? document;
    const within = (sel) => root.querySelectorAll(root === document ? sel : sel.replace(/^main /, ''));

    if (document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    }
    const controls = 'a[href], button, input:not([type="hidden"]), select, textarea, summary';
    for (const el of within(controls)) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (outside(r, viewport)) problems.push(`off screen: ${name(el)} ${box(r)}`);
      const frame = frameOf(el);
      if (frame && outside(r, frame.getBoundingClientRect())) problems.push(`outside its card: ${name(el)} ${box(r)}`);
    }
    // Nor text and badges, which a card would show cut or spilling over its edge.
    for (const el of within('.card *, dialog:modal *')) {
      if (el.closest('.overflow-x-auto, svg') || !shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && outside(r, frameOf(el).getBoundingClientRect())) problems.push(`beyond its card: ${name(el)} ${box(r)}`);
    }
    // A cell scrolled out of its table's box hides the row's status or
    // actions until the reader scrolls sideways.
    for (const td of within('main tbody td')) {
      if (!shown(td) || td.innerText.trim() === '') continue;
      const r = td.getBoundingClientRect();
      const frame = frameOf(td)?.getBoundingClientRect() ?? viewport;
      if (outside(r, frame) || outside(r, viewport)) problems.push(`cell beyond its card: ${name(td)} ${box(r)}`);
    }
    // Nor may a table's box scroll sideways to show the rest of a row.
    for (const scroller of within('main .overflow-x-auto:has(table)')) {
      if (shown(scroller) && scroller.scrollWidth > scroller.clientWidth + 1) {
        problems.push(`scrolls sideways: ${name(scroller.querySelector('table'))} ${scroller.scrollWidth} px in ${scroller.clientWidth}`);
      }
    }
    // A field too narrow for what it holds.
    for (const field of within('input:not([type="hidden"], [type="checkbox"], [type="radio"]), select, textarea')) {
      if (!shown(field) || field.matches('.sr-only')) continue;
      const r = field.getBoundingClientRect();
      if (r.width < narrowField) problems.push(`narrow field: ${name(field)} ${box(r)}`);
    }
    // A box or radio counts with the label that toggles it too.
    for (const input of within('input[type="checkbox"], input[type="radio"]')) {
      const hits = [input, input.closest('label'), ...input.labels].filter((el) => el && shown(el));
      if (hits.length === 0) continue;
      const big = hits.some((el) => {
        const r = el.getBoundingClientRect();
        return r.width >= target - 0.5 && r.height >= target - 0.5;
      });
      if (!big) problems.push(`small target: ${name(input)} ${box(input.getBoundingClientRect())}`);
    }
    // Each line of a link that wraps is a target of its own.
    for (const a of within('main a[href]')) {
      if (!shown(a)) continue;
      for (const r of a.getClientRects()) {
        if (r.width === 0) continue;
        if (r.height < target - 0.5) problems.push(`small target: ${name(a)} ${box(r)}`);
      }
    }
    return [...new Set(problems)];
  }, [TARGET, NARROW_FIELD]);
}

// Screenshots the page as name (look at it) and fails on its problems.
export async function expectPhoneFits(b, name) {
  await b.screenshot(`phone-${name}`);
  assert.deepEqual(await phoneProblems(b.page), [], name);
}
