// The groups and their members: from GET /api/groups, or gathered from the
// whole users list on a server without that route. Also feeds the group
// suggestions of every group field (the shared datalist).

import { ApiError, call } from './api.js';
import { capabilities } from './capabilities.js';
import { byId, el } from './dom.js';

const kFreshMilliseconds = 10000;
let cached = null; // {groups, at}

const naturalOrder = new Intl.Collator('en', { numeric: true }).compare;

export function gatherGroups(users) {
  const members = new Map();
  for (const user of users) {
    for (const group of user.groups || []) {
      if (!members.has(group)) members.set(group, []);
      members.get(group).push(user.username);
    }
  }
  return [...members.entries()]
    .map(([name, names]) => ({ name, members: names.sort(naturalOrder) }))
    .sort((a, b) => naturalOrder(a.name, b.name));
}

async function fetchGroups() {
  if (capabilities.groups !== false) {
    try {
      const { data } = await call('GET', '/api/groups');
      capabilities.groups = true;
      return Array.isArray(data) ? data : [];
    } catch (error) {
      if (!(error instanceof ApiError) || !error.missingRoute) throw error;
      capabilities.groups = false;
    }
  }
  const { data } = await call('GET', '/api/users');
  return gatherGroups(Array.isArray(data) ? data : []);
}

export async function loadGroups({ fresh = false } = {}) {
  if (!fresh && cached && Date.now() - cached.at < kFreshMilliseconds) return cached.groups;
  const groups = await fetchGroups();
  cached = { groups, at: Date.now() };
  const list = byId('group-suggestions');
  list.replaceChildren(...groups.map((group) => el('option', { value: group.name })));
  return groups;
}

export function forgetGroups() {
  cached = null;
  byId('group-suggestions').replaceChildren();
}
