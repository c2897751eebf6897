// The users table: search, group, state, dormancy and expiry filters,
// paging. Each page is one request with q, group, disabled, dormant_days,
// expiring_within_days, limit and offset; the server counts the matches (X-Total-Count). Each row has a
// checkbox for the actions on many users (users_actions.js).

import { call, explain } from './api.js';
import { downloadText } from './copy.js';
import { byId, cell, el } from './dom.js';
import { expiryText } from './expiry.js';
import { loadGroups } from './groups.js';
import { notify } from './notice.js';
import { Pager, fetchShown, totalOf } from './pager.js';
import { onSignOut } from './session.js';
import {
  enterUsersActions, forgetUsersActions, isSelected, leaveUsersActions, setSelected, setUpUsersActions, showingPage,
} from './users_actions.js';

const filters = { q: '', group: '', disabled: '', dormant: '', expiring: '', limit: 50 };
let offset = 0;
let total = 0;
let loading = 0;
let pager = null;

// The filters shown, as the list's query parameters (no paging).
function filterParams() {
  const params = new URLSearchParams();
  if (filters.q) params.set('q', filters.q);
  if (filters.group) params.set('group', filters.group);
  if (filters.disabled) params.set('disabled', filters.disabled);
  if (filters.dormant) params.set('dormant_days', filters.dormant);
  if (filters.expiring) params.set('expiring_within_days', filters.expiring);
  return params;
}

function queryText() {
  const params = filterParams();
  params.set('limit', String(filters.limit));
  params.set('offset', String(offset));
  return params.toString();
}

// One page of users, and the number of matches.
async function fetchPage() {
  const { data, headers } = await call('GET', `/api/users?${queryText()}`);
  const users = Array.isArray(data) ? data : [];
  return { rows: users, total: totalOf(headers, users) };
}

function renderRows(users) {
  const rows = users.map((user) => el('tr', {},
    cell('Select', el('input', {
      type: 'checkbox', 'data-username': user.username, 'aria-label': `Select ${user.username}`,
      checked: isSelected(user.username),
      onchange: (event) => setSelected(user.username, event.target.checked),
    })),
    cell('Username', el('a', { href: `#/user/${encodeURIComponent(user.username)}`, text: user.username })),
    cell('Display name', user.display_name ?? ''),
    cell('E-mail', user.email ?? ''),
    cell('Groups', (user.groups || []).join(', ')),
    cell('State', user.disabled ? el('span', { class: 'badge off', text: 'Disabled' }) : 'Enabled'),
    cell('Expires', user.expires_at ? expiryText(user.expires_at) : '')));
  if (rows.length === 0) {
    const text = filters.q || filters.group || filters.disabled || filters.dormant || filters.expiring
      ? 'No user matches. Change or clear the search to see more.'
      : 'No users yet. Add some under \u201cAdd users\u201d.';
    rows.push(el('tr', {}, el('td', { colspan: 7, class: 'empty', text })));
  }
  byId('users-rows').replaceChildren(...rows);
  showingPage(users.map((user) => user.username));
}

function renderPaging() {
  pager.render({ offset, limit: filters.limit, total });
  byId('users-count').textContent = total === 0 ? 'No users shown.' : pager.range('Users');
}

async function load() {
  const ticket = ++loading;
  byId('users-table').setAttribute('aria-busy', 'true');
  try {
    const page = await fetchShown(offset, filters.limit, (from) => {
      offset = from;
      return fetchPage();
    });
    if (ticket !== loading) return;
    total = page.total;
    renderRows(page.rows);
    renderPaging();
  } catch (error) {
    if (ticket === loading) notify(explain(error, 'Loading the users'), 'error');
  } finally {
    if (ticket === loading) byId('users-table').removeAttribute('aria-busy');
  }
}

async function fillGroupChoices() {
  const select = byId('users-group');
  try {
    const groups = await loadGroups();
    const names = groups.map((group) => group.name);
    if (filters.group && !names.includes(filters.group)) names.unshift(filters.group);
    select.replaceChildren(el('option', { value: '', text: 'Any group' }),
      ...names.map((name) => el('option', { value: name, text: name })));
    select.value = filters.group;
  } catch {
    // The group filter still offers "Any group"; the list itself reports errors.
  }
}

// Every user the filters in the form match, as the server writes the CSV
// file (all pages, spreadsheet-safe cells). Reading the body drops its byte
// order mark, which the saved file needs again.
async function exportCsv() {
  readFilters();
  const params = filterParams();
  params.set('format', 'csv');
  const button = byId('users-export');
  button.disabled = true;
  try {
    const { text } = await call('GET', `/api/users?${params}`);
    downloadText('users.csv', text.startsWith('\uFEFF') ? text : `\uFEFF${text}`);
    notify('Saved users.csv with every user the filters match.');
  } catch (error) {
    notify(explain(error, 'Exporting the users'), 'error');
  } finally {
    button.disabled = false;
  }
}

// The dormancy the field asks for: a whole number of days the server takes,
// or nothing (an empty or impossible value shows every user).
function dormantDays(text) {
  const days = text.trim();
  return /^[0-9]{1,5}$/.test(days) && Number(days) >= 1 && Number(days) <= 36500 ? String(Number(days)) : '';
}

// The expiry window the field asks for: 0 to 3650 days, or nothing.
function expiringDays(text) {
  const days = text.trim();
  return /^[0-9]{1,4}$/.test(days) && Number(days) <= 3650 ? String(Number(days)) : '';
}

function readFilters() {
  filters.q = byId('users-q').value.trim();
  filters.group = byId('users-group').value;
  filters.disabled = byId('users-disabled').value;
  filters.dormant = dormantDays(byId('users-dormant').value);
  filters.expiring = expiringDays(byId('users-expiring').value);
  filters.limit = Number(byId('users-limit').value) || 50;
}

function writeFilters() {
  byId('users-q').value = filters.q;
  byId('users-group').value = filters.group;
  byId('users-disabled').value = filters.disabled;
  byId('users-dormant').value = filters.dormant;
  byId('users-expiring').value = filters.expiring;
  byId('users-limit').value = String(filters.limit);
}

export function setUpUsersView() {
  byId('users-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    readFilters();
    offset = 0;
    load();
  });
  byId('users-clear').addEventListener('click', () => {
    Object.assign(filters, { q: '', group: '', disabled: '', dormant: '', expiring: '' });
    writeFilters();
    offset = 0;
    load();
  });
  for (const id of ['users-group', 'users-disabled', 'users-dormant', 'users-expiring', 'users-limit']) {
    byId(id).addEventListener('change', () => {
      readFilters();
      offset = 0;
      load();
    });
  }
  byId('users-export').addEventListener('click', exportCsv);
  pager = new Pager('users', (newOffset) => {
    offset = newOffset;
    return load();
  });
  setUpUsersActions({ filterParams, matches: () => total, reload: load });
}

export const usersView = {
  id: 'view-users',
  nav: 'users',
  async enter(_argument, params) {
    if (params.has('group')) {
      Object.assign(filters, { q: '', disabled: '', dormant: '', expiring: '', group: params.get('group') });
      offset = 0;
    }
    writeFilters();
    enterUsersActions();
    await load();
    await fillGroupChoices();
  },
  leave() {
    leaveUsersActions();
  },
};

// Forget everything read with the token (on sign-out).
onSignOut(() => {
  Object.assign(filters, { q: '', group: '', disabled: '', dormant: '', expiring: '', limit: 50 });
  offset = 0;
  total = 0;
  byId('users-rows').replaceChildren();
  forgetUsersActions();
});
