// The groups, a page at a time, with their member counts (GET /api/groups
// with q, limit and offset: the server finds and counts), each leading to
// the group's page and to the users list filtered by it.

import { call, explain } from './api.js';
import { byId, cell, count, el } from './dom.js';
import { groupNameProblem } from './group_name.js';
import { notify } from './notice.js';
import { Pager, fetchShown, totalOf } from './pager.js';
import { onSignOut } from './session.js';

const kPageSize = 50;
const kSearchDelayMilliseconds = 250;

let q = '';
let offset = 0;
let loading = 0;
let searchTimer = null;
let pager = null;

export function groupAddress(name) {
  return `#/group/${encodeURIComponent(name)}`;
}

export function membersText(n) {
  return n === 1 ? '1 member' : `${count(n)} members`;
}

function renderRows(groups) {
  const rows = groups.map((group) => el('tr', {},
    cell('Group', el('a', { href: groupAddress(group.name), text: group.name })),
    cell('Members', membersText(Number(group.member_count) || 0)),
    cell('In the users list', el('a', {
      href: `#/users?group=${encodeURIComponent(group.name)}`,
      'aria-label': `Show users of group ${group.name}`,
      text: 'Show users',
    }))));
  if (rows.length === 0) {
    const text = q ? 'No group name holds this text. Change or clear the search to see more.'
      : 'No groups yet: a group exists once a user is in it.';
    rows.push(el('tr', {}, el('td', { colspan: 3, class: 'empty', text })));
  }
  byId('groups-rows').replaceChildren(...rows);
}

async function fetchPage() {
  const params = new URLSearchParams({ q, limit: String(kPageSize), offset: String(offset) });
  const { data, headers } = await call('GET', `/api/groups?${params}`);
  const groups = Array.isArray(data) ? data : [];
  return { rows: groups, total: totalOf(headers, groups) };
}

async function load() {
  const ticket = ++loading;
  byId('groups-table').setAttribute('aria-busy', 'true');
  try {
    const page = await fetchShown(offset, kPageSize, (from) => {
      offset = from;
      return fetchPage();
    });
    if (ticket !== loading) return;
    renderRows(page.rows);
    pager.render({ offset, limit: kPageSize, total: page.total });
    byId('groups-count').textContent = page.total === 0 ? 'No groups shown.' : pager.range('Groups');
  } catch (error) {
    if (ticket === loading) notify(explain(error, 'Loading the groups'), 'error');
  } finally {
    if (ticket === loading) byId('groups-table').removeAttribute('aria-busy');
  }
}

// The search runs as the administrator types, once they pause.
function searchSoon() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    q = byId('groups-q').value.trim();
    offset = 0;
    load();
  }, kSearchDelayMilliseconds);
}

// A group exists while a user has it: a new one opens its page, where
// adding the first member creates it.
function newGroup(event) {
  event.preventDefault();
  const input = byId('groups-new-name');
  const name = input.value.trim();
  const problem = name ? groupNameProblem(name) : 'type the name of the new group';
  if (problem) {
    notify(`That group cannot be created: ${problem}.`, 'error');
    input.focus();
    return;
  }
  input.value = '';
  window.location.hash = groupAddress(name);
}

export function setUpGroupsView() {
  byId('groups-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(searchTimer);
    q = byId('groups-q').value.trim();
    offset = 0;
    load();
  });
  byId('groups-q').addEventListener('input', searchSoon);
  byId('groups-new').addEventListener('submit', newGroup);
  pager = new Pager('groups', (newOffset) => {
    offset = newOffset;
    return load();
  });
}

export const groupsView = {
  id: 'view-groups',
  nav: 'groups',
  async enter() {
    byId('groups-q').value = q;
    await load();
  },
  leave() {
    clearTimeout(searchTimer);
  },
};

onSignOut(() => {
  q = '';
  offset = 0;
  byId('groups-q').value = '';
  byId('groups-rows').replaceChildren();
  byId('groups-count').textContent = '';
});
