// The users selected in the users table and one action on all of them. The
// selection holds across pages and searches (a leavers' list is found name
// by name), or is every user the filters match ("Select all N matching",
// read a page of 1,000 at a time). The action is confirmed with the number
// of users, sent in batches of 1,000 (bulk.js) and its outcome shown per
// user, reset placeholders once (outcomes.js).

import { call, explain } from './api.js';
import { JobLost, actOnUsers } from './bulk.js';
import { confirmAction } from './dialog.js';
import { byId, count, usersText } from './dom.js';
import { groupList, groupNameProblem } from './group_name.js';
import { forgetGroups } from './groups.js';
import { notify } from './notice.js';
import { OutcomesPanel } from './outcomes.js';
import { totalOf } from './pager.js';
import { refreshSyncSoon } from './sync_state.js';

const kPageOfNames = 1000; // the most users one page of the list gives

// What each status says happened: done, or nothing to do. Every other
// status is a refusal, flagged in the outcome.
const kFine = new Set(['disabled', 'enabled', 'deleted', 'groups changed', 'password reset',
  'password reset (email failed)', 'unchanged']);

const kActions = {
  disable: {
    title: (n) => `Disable ${n}?`,
    text: 'Authelia refuses their logins and ends their sessions at their next request. '
      + 'Users already disabled stay as they are.',
    confirm: (n) => `Disable ${n}`,
    progress: 'Disabling users',
  },
  enable: {
    title: (n) => `Enable ${n}?`,
    text: 'They can sign in again; an expiry date they had is cleared.',
    confirm: (n) => `Enable ${n}`,
    progress: 'Enabling users',
  },
  add_groups: {
    title: (n, groups) => `Add ${n} to ${groupsText(groups)}?`,
    text: 'Each user gets the groups they lack, after the groups they have.',
    confirm: () => 'Add to groups',
    progress: 'Adding users to groups',
    takesGroups: true,
  },
  remove_groups: {
    title: (n, groups) => `Remove ${n} from ${groupsText(groups)}?`,
    text: 'Each user loses these groups; the users stay.',
    confirm: () => 'Remove from groups',
    progress: 'Removing users from groups',
    takesGroups: true,
  },
  reset_password: {
    title: (n) => `Reset the passwords of ${n}?`,
    text: 'Their current passwords stop working at once. New placeholder passwords are shown here once '
      + '(and mailed to them when mail is set up).',
    confirm: () => 'Reset passwords',
    progress: 'Resetting passwords',
  },
  delete: {
    title: (n) => `Delete ${n}?`,
    text: 'They are removed from Authelia\u2019s users file and can no longer sign in. This cannot be undone.',
    confirm: (n) => `Delete ${n}`,
    progress: 'Deleting users',
  },
};

const selected = new Set(); // usernames
let pageNames = []; // the usernames the table shows now
let host = null; // what the users table gives: {filterParams(), matches(), reload()}
let results = null;
let outcomes = [];
let lastRun = null; // {action, requested, error}
let running = false;
let selecting = 0; // a "select all" under way; changes to stop it
let active = false;
let session = 0;

function groupsText(groups) {
  return `${groups.length === 1 ? 'group' : 'groups'} ${groups.join(', ')}`;
}

// Up to five of the names, and how many more.
function someNames(names) {
  const shown = names.slice(0, 5);
  return names.length > shown.length ? `${shown.join(', ')} and ${count(names.length - shown.length)} more`
    : shown.join(', ');
}

export function isSelected(username) {
  return selected.has(username);
}

export function setSelected(username, on) {
  if (on) selected.add(username);
  else selected.delete(username);
  renderSelection();
}

// The table shows these usernames now.
export function showingPage(usernames) {
  pageNames = usernames;
  renderSelection();
}

function renderSelection() {
  const onPage = pageNames.filter((name) => selected.has(name)).length;
  const all = byId('users-select-page');
  all.checked = pageNames.length > 0 && onPage === pageNames.length;
  all.indeterminate = onPage > 0 && onPage < pageNames.length;
  all.disabled = pageNames.length === 0 || running;
  for (const box of document.querySelectorAll('#users-rows input[type=checkbox]')) {
    box.checked = selected.has(box.dataset.username);
    box.disabled = running;
  }
  if (selecting === 0) { // else the selection's progress shows
    const elsewhere = selected.size - onPage;
    byId('users-selected').textContent = selected.size === 0 ? 'No user selected.'
      : `${usersText(selected.size)} selected${elsewhere > 0 ? ` (${count(elsewhere)} not on this page)` : ''}.`;
  }
  const matches = host ? host.matches() : 0;
  const selectAll = byId('users-select-all');
  selectAll.textContent = `Select all ${count(matches)} matching`;
  selectAll.hidden = matches === 0;
  byId('users-select-none').disabled = selected.size === 0 || running;
  byId('users-apply').disabled = selected.size === 0 || running;
}

function selectPage(on) {
  for (const name of pageNames) {
    if (on) selected.add(name);
    else selected.delete(name);
  }
  renderSelection();
}

// Every user the table's filters match, a page of 1,000 at a time.
async function selectAllMatching() {
  const ticket = ++selecting;
  const button = byId('users-select-all');
  button.disabled = true;
  const base = host.filterParams();
  const found = [];
  try {
    for (let offset = 0; ; offset += kPageOfNames) {
      const params = new URLSearchParams(base);
      params.set('limit', String(kPageOfNames));
      params.set('offset', String(offset));
      const { data, headers } = await call('GET', `/api/users?${params}`);
      if (ticket !== selecting) return;
      const users = Array.isArray(data) ? data : [];
      found.push(...users.map((user) => user.username));
      const total = totalOf(headers, users);
      byId('users-selected').textContent = `Selecting: ${count(found.length)} of ${count(total)}\u2026`;
      if (users.length < kPageOfNames || found.length >= total) break;
    }
    for (const name of found) selected.add(name);
    notify(`Selected all ${usersText(found.length)} that match.`);
  } catch (error) {
    if (ticket === selecting) notify(explain(error, 'Selecting every matching user'), 'error');
  } finally {
    if (ticket === selecting) {
      selecting = 0;
      button.disabled = false;
      renderSelection();
    }
  }
}

function clearSelection() {
  selecting = 0;
  byId('users-select-all').disabled = false;
  selected.clear();
  renderSelection();
}

function showActionFields() {
  const action = byId('users-action').value;
  byId('users-action-groups-field').hidden = !kActions[action]?.takesGroups;
}

// The groups typed for a group action, or why they cannot be used.
function readGroups() {
  const groups = groupList(byId('users-action-groups').value);
  if (groups.length === 0) return { problem: 'type the groups, separated by ;' };
  const problem = groups.map(groupNameProblem).find(Boolean);
  return problem ? { problem } : { groups };
}

function progress(what, handled, total) {
  const bar = byId('users-progress-bar');
  bar.max = Math.max(total, 1);
  bar.value = handled;
  byId('users-progress-text').textContent = `${what}: ${count(handled)} of ${count(total)} handled`;
}

// "Of 1,500 users: 1,498 disabled, 2 unchanged.", then how it ended, if early.
function summary({ requested, error, action }) {
  const byStatus = new Map();
  for (const o of outcomes) byStatus.set(o.status, (byStatus.get(o.status) ?? 0) + 1);
  const parts = [`Of ${usersText(requested)}: ${[...byStatus].map(([status, n]) => `${count(n)} ${status}`).join(', ') || 'none handled'}.`];
  if (error) {
    const lost = action === 'reset_password'
      ? ' The new placeholder passwords of that batch are lost: reset those users\u2019 passwords again.' : '';
    parts.push(error instanceof JobLost
      ? `The action stopped: ${error.message}.${lost} Check the users list before trying again.`
      : `${explain(error, 'Changing the rest of the users')} Users not listed here were not sent.`);
  }
  return parts;
}

function renderResults() {
  byId('users-progress').hidden = true;
  results.show(outcomes, {
    title: lastRun.action === 'reset_password' ? 'Placeholder passwords' : 'Outcome of the action',
    summary: summary(lastRun).join(' '),
  });
}

async function run(action, usernames, groups) {
  running = true;
  const started = session;
  outcomes = [];
  results.forget();
  renderSelection();
  byId('users-progress').hidden = false;
  byId('users-progress-title').textContent = kActions[action].progress;
  byId('users-progress-title').focus();
  const result = await actOnUsers(action, usernames, groups,
    (handled, total) => progress(kActions[action].progress, handled, total));
  if (started !== session) return;
  running = false;
  outcomes = result.outcomes;
  lastRun = { action, requested: usernames.length, error: result.error };
  // Users the action reached leave the selection; those it did not stay for another try.
  for (const o of outcomes) selected.delete(o.username);
  // Deleted users leave their groups too.
  if (action === 'delete' || kActions[action].takesGroups) forgetGroups();
  refreshSyncSoon();
  byId('users-progress').hidden = true;
  if (!active) {
    notify('The action on the selected users finished: its outcome waits under \u201cUsers\u201d.',
      result.error ? 'error' : 'ok');
    return;
  }
  renderResults();
  notify(summary(lastRun)[0], result.error ? 'error' : 'ok');
  host.reload();
}

async function apply(event) {
  event.preventDefault();
  if (running || selected.size === 0) return;
  const action = byId('users-action').value;
  const kind = kActions[action];
  let groups = null;
  if (kind.takesGroups) {
    const read = readGroups();
    if (read.problem) {
      notify(`The users cannot be changed so: ${read.problem}.`, 'error');
      byId('users-action-groups').focus();
      return;
    }
    groups = read.groups;
  }
  const usernames = [...selected];
  const n = usersText(usernames.length);
  const confirmed = await confirmAction({
    title: kind.title(n, groups),
    text: `${kind.text} Selected: ${someNames(usernames)}.`,
    confirmLabel: kind.confirm(n),
  });
  if (confirmed) run(action, usernames, groups);
}

// The outcome of the last action, placeholder passwords and all, is gone.
function forgetOutcomes() {
  outcomes = [];
  lastRun = null;
  results?.forget();
}

// host: {filterParams(): the table's filters as URLSearchParams,
// matches(): how many users they match, reload(): reads the table again}.
export function setUpUsersActions(tableHost) {
  host = tableHost;
  results = new OutcomesPanel('users-results', {
    prefix: 'users',
    fileName: 'user-actions.csv',
    fileRows: (entries) => [['username', 'status', 'placeholder_password'],
      ...entries.map((o) => [o.username, o.status, o.placeholder_password ?? ''])],
    flagged: (o) => !kFine.has(o.status),
    onDone: () => {
      forgetOutcomes();
      byId('users-title').focus();
    },
  });
  byId('users-select-page').addEventListener('change', (event) => selectPage(event.target.checked));
  byId('users-select-all').addEventListener('click', selectAllMatching);
  byId('users-select-none').addEventListener('click', clearSelection);
  byId('users-action').addEventListener('change', showActionFields);
  byId('users-act').addEventListener('submit', apply);
  window.addEventListener('pagehide', forgetOutcomes);
}

export function enterUsersActions() {
  active = true;
  showActionFields();
  byId('users-progress').hidden = !running;
  if (!running && outcomes.length > 0 && lastRun) renderResults();
}

// Outcomes already shown are forgotten (their passwords with them); those
// of an action still running wait for the administrator to come back.
export function leaveUsersActions() {
  active = false;
  selecting = 0;
  byId('users-select-all').disabled = false;
  if (!running) forgetOutcomes();
}

// Sign-out: nothing stays, not even the outcome of an action still running.
export function forgetUsersActions() {
  session += 1;
  running = false;
  selecting = 0;
  selected.clear();
  pageNames = [];
  forgetOutcomes();
  byId('users-progress').hidden = true;
  byId('users-action-groups').value = '';
}
