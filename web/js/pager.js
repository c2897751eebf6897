// The pager under a paged list (First, Previous, "Page N of M", Next, Last)
// and the line above it that says which rows show ("Users 1–50 of 3,000").
// The list keeps its offset; the pager asks it to go elsewhere.

import { byId, count, el } from './dom.js';

export class Pager {
  // prefix: the pager fills the <nav> `${prefix}-pager` with its parts, whose
  // ids are `${prefix}-first`, -prev, -page, -next, -last; onGo(offset)
  // shows the list from there.
  constructor(prefix, onGo) {
    this.prefix = prefix;
    this.offset = 0;
    this.limit = 50;
    this.total = 0;
    const button = (name, text) => el('button', { type: 'button', id: `${prefix}-${name}`, class: 'secondary', text });
    byId(`${prefix}-pager`).replaceChildren(button('first', 'First'), button('prev', 'Previous'),
      el('span', { id: `${prefix}-page` }), button('next', 'Next'), button('last', 'Last'));
    const go = (offset) => onGo(Math.max(0, offset));
    this.part('first').addEventListener('click', () => go(0));
    this.part('prev').addEventListener('click', () => go(this.offset - this.limit));
    this.part('next').addEventListener('click', () => go(this.offset + this.limit));
    this.part('last').addEventListener('click', () => go(this.lastOffset()));
  }

  part(name) {
    return byId(`${this.prefix}-${name}`);
  }

  lastOffset() {
    return Math.floor(Math.max(0, this.total - 1) / this.limit) * this.limit;
  }

  // The range shown, as "<noun> 1–50 of 3,000", or empty when nothing shows.
  range(noun) {
    if (this.total === 0) return '';
    const last = Math.min(this.offset + this.limit, this.total);
    return `${noun} ${count(this.offset + 1)}\u2013${count(last)} of ${count(this.total)}`;
  }

  render({ offset, limit, total }) {
    Object.assign(this, { offset, limit, total });
    const pages = Math.max(1, Math.ceil(total / limit));
    const page = Math.floor(offset / limit) + 1;
    const atEnd = Math.min(offset + limit, total) >= total;
    this.part('page').textContent = `Page ${count(page)} of ${count(pages)}`;
    this.part('first').disabled = offset === 0;
    this.part('prev').disabled = offset === 0;
    this.part('next').disabled = atEnd;
    this.part('last').disabled = atEnd;
  }
}

// The number a list's answer says match (X-Total-Count), or the rows it
// holds when it says none.
export function totalOf(headers, rows) {
  const text = headers.get('X-Total-Count');
  return text !== null && /^\d+$/.test(text) ? Number(text) : rows.length;
}
