// One group: its members a page at a time (the users list filtered by the
// group, so each row shows who the member is), adding members with the
// users that match what is typed suggested, removing them, renaming the
// group on every member (merging into a group of that name, after asking)
// and deleting it (after asking, with the number of users it touches).

import { apiPath, call, explain, groupPath } from './api.js';
import { confirmAction } from './dialog.js';
import { byId, cell, count, el, usersText } from './dom.js';
import { groupNameProblem } from './group_name.js';
import { forgetGroups } from './groups.js';
import { groupAddress, membersText } from './groups_view.js';
import { notify } from './notice.js';
import { Pager, fetchShown, totalOf } from './pager.js';
import { refreshSyncSoon } from './sync_state.js';

const kPageSize = 50;
const kSuggestions = 10;
const kSuggestDelayMilliseconds = 150;

let name = ''; // the group shown
let offset = 0;
let total = 0;
let loading = 0;
let busy = false;
let suggesting = 0;
let suggestTimer = null;
let pager = null;

// One page of the users that have the group, and how many have it.
async function fetchMembers(group, from, limit) {
  const params = new URLSearchParams({ group, limit: String(limit), offset: String(from) });
  const { data, headers } = await call('GET', `/api/users?${params}`);
  const users = Array.isArray(data) ? data : [];
  return { rows: users, total: totalOf(headers, users) };
}

async function memberCount(group) {
  return (await fetchMembers(group, 0, 1)).total;
}

function renderRows(users) {
  const rows = users.map((user) => el('tr', {},
    cell('Username', el('a', { href: `#/user/${encodeURIComponent(user.username)}`, text: user.username })),
    cell('Display name', user.display_name ?? ''),
    cell('E-mail', user.email ?? ''),
    cell('State', user.disabled ? el('span', { class: 'badge off', text: 'Disabled' }) : 'Enabled'),
    cell('Membership', el('button', {
      type: 'button', class: 'link', text: 'Remove',
      'aria-label': `Remove ${user.username} from group ${name}`,
      onclick: () => removeMember(user.username),
    }))));
  if (rows.length === 0) {
    rows.push(el('tr', {}, el('td', {
      colspan: 5, class: 'empty',
      text: `No user is in group ${name} yet: add a member to create it.`,
    })));
  }
  byId('group-rows').replaceChildren(...rows);
}

function renderCount() {
  byId('group-count').textContent = total === 0 ? 'No members.'
    : total > kPageSize ? pager.range('Members') : membersText(total);
  // Renaming and deleting need members to act on.
  byId('group-manage').hidden = total === 0;
}

async function load() {
  const ticket = ++loading;
  const group = name;
  byId('group-table').setAttribute('aria-busy', 'true');
  try {
    const page = await fetchShown(offset, kPageSize, (from) => {
      offset = from;
      return fetchMembers(group, from, kPageSize);
    });
    if (ticket !== loading) return;
    total = page.total;
    renderRows(page.rows);
    pager.render({ offset, limit: kPageSize, total });
    renderCount();
  } catch (error) {
    if (ticket === loading) notify(explain(error, `Loading the members of group ${group}`), 'error');
  } finally {
    if (ticket === loading) byId('group-table').removeAttribute('aria-busy');
  }
}

// Runs one change of the group; the outcome is told, then the list read again.
async function change(what, action, outcome) {
  if (busy) return false;
  busy = true;
  try {
    const result = await action();
    forgetGroups();
    refreshSyncSoon();
    notify(outcome(result));
    return true;
  } catch (error) {
    notify(explain(error, what), 'error');
    return false;
  } finally {
    busy = false;
  }
}

// The users whose username, display name or e-mail holds what was typed,
// from the users list's search, as the field's suggestions.
async function suggest() {
  const text = byId('group-new-member').value.trim();
  const ticket = ++suggesting;
  const list = byId('member-suggestions');
  if (!text) {
    list.replaceChildren();
    return;
  }
  try {
    const params = new URLSearchParams({ q: text, limit: String(kSuggestions) });
    const { data } = await call('GET', `/api/users?${params}`);
    if (ticket !== suggesting) return;
    const users = Array.isArray(data) ? data : [];
    list.replaceChildren(...users.map((user) => el('option', {
      value: user.username, label: [user.display_name, user.email].filter(Boolean).join(' \u00b7 '),
    })));
  } catch {
    // No suggestions: the field still takes a username typed in full.
  }
}

function suggestSoon() {
  clearTimeout(suggestTimer);
  suggestTimer = setTimeout(suggest, kSuggestDelayMilliseconds);
}

async function addMember(event) {
  event.preventDefault();
  const input = byId('group-new-member');
  const username = input.value.trim();
  if (!username) {
    notify('Type the username of the user to add, or pick one of the suggestions.', 'error');
    input.focus();
    return;
  }
  const group = name;
  const added = await change(`Adding ${username} to group ${group}`,
    () => call('POST', groupPath(group, '/members'), { body: { usernames: [username] } }),
    () => `Added ${username} to group ${group}.`);
  if (!added) return;
  input.value = '';
  byId('member-suggestions').replaceChildren();
  input.focus();
  await load();
}

async function removeMember(username) {
  const group = name;
  const removed = await change(`Removing ${username} from group ${group}`,
    () => call('DELETE', apiPath('/api/groups/', ['name', group], '/members/', ['username', username])),
    () => `Removed ${username} from group ${group}.`);
  if (!removed) return;
  await load();
  byId('group-new-member').focus();
}

function membersOf(n) {
  return n === 1 ? 'its 1 member' : `its ${count(n)} members`;
}

// Renaming to a name another group has merges the two, once the
// administrator has seen how many users each holds.
async function rename(event) {
  event.preventDefault();
  const input = byId('group-new-name');
  const newName = input.value.trim();
  const group = name;
  const problem = newName ? groupNameProblem(newName) : 'type the new name first';
  if (problem) {
    notify(`Group ${group} cannot be renamed so: ${problem}.`, 'error');
    input.focus();
    return;
  }
  if (newName === group) {
    notify(`Nothing to rename: the group is already called ${group}.`);
    return;
  }
  let body = { name: newName };
  try {
    const [ours, theirs] = await Promise.all([memberCount(group), memberCount(newName)]);
    if (theirs > 0) {
      const merge = await confirmAction({
        title: `Merge group ${group} into ${newName}?`,
        text: `Group ${newName} exists already, with ${membersText(theirs)}. `
          + `Merging gives ${membersOf(ours)} group ${newName} instead of ${group}; users in both keep `
          + `${newName} once. Group ${group} is gone afterwards.`,
        confirmLabel: `Merge into ${newName}`,
      });
      if (!merge) return;
      body = { name: newName, merge: true };
    }
  } catch (error) {
    notify(explain(error, `Renaming group ${group}`), 'error');
    return;
  }
  const renamed = await change(`Renaming group ${group}`, () => call('PATCH', groupPath(group), { body }),
    ({ data }) => {
      const members = Array.isArray(data?.members) ? data.members.length : 0;
      window.location.hash = groupAddress(newName);
      return body.merge
        ? `Merged group ${group} into ${newName}: it now has ${membersText(members)}.`
        : `Renamed group ${group} to ${newName} on ${membersOf(members)}.`;
    });
  if (renamed) input.value = '';
}

async function deleteGroup() {
  const group = name;
  let touched;
  try {
    touched = await memberCount(group);
  } catch (error) {
    notify(explain(error, `Deleting group ${group}`), 'error');
    return;
  }
  const confirmed = await confirmAction({
    title: `Delete group ${group}?`,
    text: `Group ${group} is taken from ${touched === 1 ? 'the 1 user' : `all ${count(touched)} users`} `
      + 'that have it; the users themselves stay. This cannot be undone.',
    confirmLabel: `Delete group ${group}`,
  });
  if (!confirmed) return;
  await change(`Deleting group ${group}`, () => call('DELETE', groupPath(group)), ({ data }) => {
    window.location.hash = '#/groups';
    const users = Number(data?.users) || touched;
    return `Deleted group ${group}: taken from ${usersText(users)}.`;
  });
}

export function setUpGroupView() {
  byId('group-add').addEventListener('submit', addMember);
  byId('group-new-member').addEventListener('input', suggestSoon);
  byId('group-rename').addEventListener('submit', rename);
  byId('group-delete').addEventListener('click', deleteGroup);
  pager = new Pager('group', (newOffset) => {
    offset = newOffset;
    return load();
  });
}

export const groupView = {
  id: 'view-group',
  nav: 'groups',
  title: (argument) => `Group ${argument}`,
  async enter(group) {
    name = group;
    offset = 0;
    total = 0;
    byId('group-title').textContent = `Group ${group}`;
    byId('group-count').textContent = '';
    byId('group-new-name').value = '';
    byId('group-new-member').value = '';
    byId('member-suggestions').replaceChildren();
    byId('group-delete').textContent = `Delete group ${group}\u2026`;
    byId('group-rows').replaceChildren();
    await load();
  },
  leave() {
    clearTimeout(suggestTimer);
    suggesting += 1;
    loading += 1;
    name = '';
    byId('group-rows').replaceChildren();
    byId('member-suggestions').replaceChildren();
  },
};
