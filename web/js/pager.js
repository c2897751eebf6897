// The pager under a paged list (First, Previous, "Page N of M", Next, Last)
// and the line above it that says which rows show ("Users 1–50 of 3,000").
// The list keeps its offset; the pager asks it to go elsewhere.

import { byId, count, el } from './dom.js';

// Where the last page of total rows starts.
function lastOffset(total, limit) {
  return Math.floor(Math.max(0, total - 1) / limit) * limit;
}

// One page of a list: fetchAt(from) reads the rows from offset from on, as
// {rows, total}. A page that comes back empty while the list is not (fewer
// rows than before, after deletions) gives way to the last page there is:
// fetchAt is called again with where that page starts.
export async function fetchShown(offset, limit, fetchAt) {
  const page = await fetchAt(offset);
  if (page.rows.length > 0 || offset <= 0 || page.total <= 0) return page;
  return fetchAt(lastOffset(page.total, limit));
}

export class Pager {
  // prefix: the pager fills the <nav> `${prefix}-pager` with its parts, whose
  // ids are `${prefix}-first`, -prev, -page, -next, -last; onGo(offset)
  // shows the list from there, whose top (the line `${prefix}-count` above
  // it) then scrolls into view. The focus stays on the pager's button, so
  // Enter again goes on.
  constructor(prefix, onGo) {
    this.prefix = prefix;
    this.offset = 0;
    this.limit = 50;
    this.total = 0;
    const button = (name, text) => el('button', { type: 'button', id: `${prefix}-${name}`, class: 'secondary', text });
    byId(`${prefix}-pager`).replaceChildren(button('first', 'First'), button('prev', 'Previous'),
      el('span', { id: `${prefix}-page` }), button('next', 'Next'), button('last', 'Last'));
    const go = async (offset) => {
      await onGo(Math.max(0, offset));
      byId(`${prefix}-count`).scrollIntoView({ block: 'nearest' });
    };
    this.part('first').addEventListener('click', () => go(0));
    this.part('prev').addEventListener('click', () => go(this.offset - this.limit));
    this.part('next').addEventListener('click', () => go(this.offset + this.limit));
    this.part('last').addEventListener('click', () => go(this.lastOffset()));
  }

  part(name) {
    return byId(`${this.prefix}-${name}`);
  }

  lastOffset() {
    return lastOffset(this.total, this.limit);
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
