// The groups with their members, each member leading to the user.

import { explain } from './api.js';
import { byId, count, el } from './dom.js';
import { loadGroups } from './groups.js';
import { notify } from './notice.js';
import { onSignOut } from './session.js';

let groups = [];

function render() {
  const q = byId('groups-q').value.trim().toLowerCase();
  const shown = q ? groups.filter((group) => String(group.name).toLowerCase().includes(q)) : groups;
  byId('groups-count').textContent = groups.length === 0
    ? 'No groups yet: a group exists once a user is in it.'
    : `${count(shown.length)} of ${count(groups.length)} groups`;
  byId('groups-list').replaceChildren(...shown.map((group) => {
    const members = group.members || [];
    return el('section', { class: 'group panel' },
      el('h2', {},
        el('a', { href: `#/users?group=${encodeURIComponent(group.name)}`, text: group.name }),
        el('span', { class: 'count', text: ` ${count(members.length)} member${members.length === 1 ? '' : 's'}` })),
      el('ul', { class: 'members' }, members.map((name) => el('li', {},
        el('a', { href: `#/user/${encodeURIComponent(name)}`, text: name })))));
  }));
}

export function setUpGroupsView() {
  byId('groups-filter').addEventListener('submit', (event) => event.preventDefault());
  byId('groups-q').addEventListener('input', render);
}

export const groupsView = {
  id: 'view-groups',
  nav: 'groups',
  async enter() {
    try {
      groups = await loadGroups({ fresh: true });
      render();
    } catch (error) {
      notify(explain(error, 'Loading the groups'), 'error');
    }
  },
  leave() {},
};

onSignOut(() => {
  groups = [];
  byId('groups-list').replaceChildren();
});
