// The names of the groups, from GET /api/groups in its short form (names
// and member counts: the members themselves are not needed here, and would
// weigh as much as every user's groups). Feeds the group suggestions of
// every group field (the shared datalist) and the users list's group filter.

import { call } from './api.js';
import { byId, el } from './dom.js';
import { onSignOut } from './session.js';

const kFreshMilliseconds = 10000;
let cached = null; // {groups, at}

async function fetchGroups() {
  const { data } = await call('GET', '/api/groups?q=');
  return Array.isArray(data) ? data : [];
}

export async function loadGroups({ fresh = false } = {}) {
  if (!fresh && cached && Date.now() - cached.at < kFreshMilliseconds) return cached.groups;
  const groups = await fetchGroups();
  cached = { groups, at: Date.now() };
  const list = byId('group-suggestions');
  list.replaceChildren(...groups.map((group) => el('option', { value: group.name })));
  return groups;
}

// Read again after a change that can add or remove a group.
export function forgetGroups() {
  cached = null;
  byId('group-suggestions').replaceChildren();
}

onSignOut(forgetGroups);
