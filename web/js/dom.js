// Building the page from data: every text goes in as a text node or an
// attribute value, never as HTML, so a display name such as
// "<img src=x onerror=alert(1)>" shows as those characters.

export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing element #${id}`);
  return node;
}

// el('a', {href: '#/users', class: 'x'}, 'text', child): attributes by
// setAttribute, 'text' as textContent, on<event> as listeners; children are
// nodes or texts.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') node.textContent = String(value);
    else if (name === 'class') node.className = value;
    else if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child !== undefined && child !== null && child !== false) node.append(child);
  }
  return node;
}

// A table cell whose label shows beside the value on narrow screens.
export function cell(label, ...children) {
  return el('td', { 'data-label': label }, ...children);
}

// Counts with the reader's digit grouping: 3,000.
export function count(n) {
  return Number(n).toLocaleString('en');
}

// "1 user", "3,000 users".
export function usersText(n) {
  return n === 1 ? '1 user' : `${count(n)} users`;
}

// Shows text in the error under a field (the element `${input.id}-error`)
// and marks the field invalid for assistive technology; '' clears both.
// False when the field has no such element.
export function showFieldError(input, text) {
  const error = document.getElementById(`${input.id}-error`);
  if (!error) return false;
  error.textContent = text;
  error.hidden = !text;
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  return true;
}
