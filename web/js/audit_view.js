// The audit trail, newest first, a page at a time, optionally of one user.

import { call, explain } from './api.js';
import { byId, cell, count, el } from './dom.js';
import { notify } from './notice.js';
import { onSignOut } from './session.js';

const kPageSize = 50;
let offset = 0;
let user = '';
let nextOffset = null; // where the next page starts, when there is one
let previousOffsets = []; // the pages before this one, for "previous"

// The offset the server's Link to the next page names; a server cuts a page
// short when its rows are large, so the next page need not start kPageSize on.
function linkedOffset(headers) {
  const link = headers?.get('Link') || '';
  const next = /<([^>]*)>\s*;\s*rel="next"/.exec(link);
  if (!next) return null;
  const value = new URL(next[1], window.location.origin).searchParams.get('offset');
  return /^\d+$/.test(value || '') ? Number(value) : null;
}

function localTime(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text ?? '') : when.toLocaleString();
}

function render(entries) {
  byId('audit-rows').replaceChildren(...(entries.length === 0
    ? [el('tr', {}, el('td', { colspan: 6, class: 'empty', text: offset > 0 ? 'No older entries.' : 'Nothing recorded yet.' }))]
    : entries.map((entry) => el('tr', { class: entry.success === false ? 'invalid' : '' },
      cell('Time', localTime(entry.time)),
      cell('Who', entry.actor ?? ''),
      cell('Action', entry.action ?? ''),
      cell('User', entry.username
        ? el('a', { href: `#/user/${encodeURIComponent(entry.username)}`, text: entry.username }) : ''),
      cell('Outcome', entry.success === false ? 'failed' : 'done'),
      cell('Detail', entry.detail ?? '')))));
  const first = offset + 1;
  byId('audit-page').textContent = entries.length === 0 ? ''
    : `Entries ${count(first)}\u2013${count(offset + entries.length)}`;
  byId('audit-prev').disabled = offset === 0;
  byId('audit-next').disabled = nextOffset === null;
}

async function load() {
  const params = new URLSearchParams({ limit: String(kPageSize), offset: String(offset) });
  if (user) params.set('user', user);
  try {
    const { data, headers } = await call('GET', `/api/audit?${params}`);
    const entries = Array.isArray(data) ? data : [];
    // Without a Link (older servers), a full page may have more after it.
    nextOffset = linkedOffset(headers) ?? (entries.length === kPageSize ? offset + kPageSize : null);
    render(entries);
  } catch (error) {
    notify(explain(error, 'Loading the audit trail'), 'error');
  }
}

export function setUpAuditView() {
  byId('audit-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    user = byId('audit-user').value.trim();
    offset = 0;
    previousOffsets = [];
    load();
  });
  byId('audit-prev').addEventListener('click', () => {
    offset = previousOffsets.pop() ?? Math.max(0, offset - kPageSize);
    load();
  });
  byId('audit-next').addEventListener('click', () => {
    if (nextOffset === null) return;
    previousOffsets.push(offset);
    offset = nextOffset;
    load();
  });
}

export const auditView = {
  id: 'view-audit',
  nav: 'audit',
  async enter() {
    await load();
  },
  leave() {},
};

onSignOut(() => {
  offset = 0;
  user = '';
  nextOffset = null;
  previousOffsets = [];
  byId('audit-user').value = '';
  byId('audit-rows').replaceChildren();
});
