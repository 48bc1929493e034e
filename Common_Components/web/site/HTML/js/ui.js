// Small helpers to build the pages' elements and forms.
import { t, label } from './texts.js';

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (v === true) node.setAttribute(k, '');
      else node.setAttribute(k, v);
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

let fieldCount = 0;

export function fieldId(key) {
  fieldCount += 1;
  return 'f-' + key.replace(/[^A-Za-z0-9_-]/g, '_') + '-' + fieldCount;
}

// One labelled field. spec: {key, type, options, label, readonly, hint,
// min, max, maxlength}; type: text, number, time, date, flag, select,
// password, readonly. Returns the row; the control carries data-key.
export function field(spec, value) {
  const id = fieldId(spec.key);
  const text = spec.label ?? label(spec.key);
  const v = value ?? '';
  let control;
  switch (spec.type) {
    case 'flag':
      control = el('input', { type: 'checkbox', id, 'data-key': spec.key, 'data-type': 'flag' });
      control.checked = v === '1' || v === true;
      if (spec.readonly) control.disabled = true;
      return el('div', { class: 'row check' }, control, el('label', { for: id }, text));
    case 'select': {
      control = el('select', { id, 'data-key': spec.key, disabled: spec.readonly });
      for (const [optValue, optText] of spec.options) {
        const o = el('option', { value: String(optValue) }, optText);
        if (String(optValue) === String(v)) o.selected = true;
        control.append(o);
      }
      // A stored value that no choice names is kept and shown as it is.
      if (v !== '' && ![...control.options].some((o) => o.value === String(v))) {
        const o = el('option', { value: String(v) }, String(v));
        o.selected = true;
        control.append(o);
      }
      break;
    }
    case 'readonly':
      return el('div', { class: 'row' }, el('span', { class: 'label', id }, text),
        el('output', { 'aria-labelledby': id, 'data-key': spec.key, 'data-type': 'readonly' }, v));
    default: {
      const attrs = { id, 'data-key': spec.key, value: v, autocomplete: 'off' };
      if (spec.type === 'time') Object.assign(attrs, { type: 'text', inputmode: 'numeric', pattern: '\\d{1,2}:\\d{2}(:\\d{2})?',
        placeholder: t('timeHint'), class: 'short' });
      else if (spec.type === 'date') Object.assign(attrs, { type: 'text', pattern: '\\d{4}/\\d{2}/\\d{2}', placeholder: t('dateHint'),
        class: 'short' });
      else if (spec.type === 'number') Object.assign(attrs, { type: 'number', min: spec.min ?? 0, max: spec.max, class: 'short' });
      else if (spec.type === 'password') Object.assign(attrs, { type: 'password', autocomplete: 'new-password' });
      else Object.assign(attrs, { type: 'text', maxlength: spec.maxlength ?? 64 });
      if (spec.hint) attrs.placeholder = spec.hint;
      if (spec.readonly) attrs.readonly = true;
      control = el('input', attrs);
    }
  }
  return el('div', { class: 'row' }, el('label', { for: id }, text), control);
}

export function fieldset(title, ...rows) {
  return el('fieldset', null, el('legend', null, title), ...rows);
}

// Reads every data-key control under a node into an object of texts.
export function readForm(node) {
  const out = {};
  for (const c of node.querySelectorAll('[data-key]')) {
    if (c.dataset.type === 'readonly') continue;
    const key = c.dataset.key;
    if (c.dataset.type === 'flag') out[key] = c.checked ? '1' : '0';
    else out[key] = c.value.trim();
  }
  return out;
}

export function options(list, from = 0) {
  return (list || []).map((text, i) => [i + from, text]);
}

export function message(node, text, kind) {
  node.textContent = text || '';
  node.className = 'message' + (kind ? ' ' + kind : '');
}

export function progressBar() {
  const bar = el('progress', { max: '100', value: '0', hidden: true });
  return {
    node: bar,
    set(fraction) {
      bar.hidden = false;
      bar.value = Math.round(fraction * 100);
    },
    hide() { bar.hidden = true; },
  };
}

// Cells carry their column's heading, shown beside them where a narrow
// screen draws each row as a card.
export function labelCells(headers, row) {
  [...row.children].forEach((cell, i) => {
    if (cell.tagName === 'TD' && headers[i] && !cell.dataset.label) cell.dataset.label = headers[i];
  });
  return row;
}

export function table(headers, rows, { className = '', stack = true, bodyId } = {}) {
  const body = el('tbody', { id: bodyId }, rows);
  for (const row of body.querySelectorAll('tr')) labelCells(headers, row);
  const node = el('div', { class: 'table-wrap' }, el('table', { class: [stack ? 'stack' : '', className].filter(Boolean).join(' ') },
    el('thead', null, el('tr', null, headers.map((h) => el('th', { scope: 'col' }, h)))), body));
  node.body = body;
  return node;
}

export function readFile(input) {
  return new Promise((resolve) => {
    const file = input.files && input.files[0];
    if (!file) return resolve(null);
    const reader = new FileReader();
    reader.onload = () => resolve({ name: file.name, data: new Uint8Array(reader.result) });
    reader.onerror = () => resolve(null);
    reader.readAsArrayBuffer(file);
  });
}
