// Adding users: one by a form, many by CSV (pasted or read from a file)
// with a preview that flags what the server would refuse (the page's own
// checks, then the server's dry run: existing users, Authelia's rules); then the creation
// with a progress bar, and the placeholder passwords, shown once: they live
// only in this module's memory and on the screen, and are forgotten when the
// administrator leaves this view or the page. A username deleted before is
// given to someone new only after the administrator said yes to it.

import { explain } from './api.js';
import { JobLost, checkUsers, createUsers } from './bulk.js';
import { userProblems, usersFromCsv } from './csv.js';
import { confirmAction } from './dialog.js';
import { byId, cell, count, el } from './dom.js';
import { expiryText, rfc3339FromLocalInput } from './expiry.js';
import { groupList } from './group_name.js';
import { forgetGroups, loadGroups } from './groups.js';
import { notify } from './notice.js';
import { OutcomesPanel } from './outcomes.js';
import { onSignOut } from './session.js';
import { refreshSyncSoon } from './sync_state.js';

const kMaxFileBytes = 8 * 1024 * 1024;
const kWouldBeCreated = 'would be created';
// The refusal of a recently deleted username (QUORVANE_USERNAME_REUSE_DAYS):
// not a problem to correct, but a question for the administrator.
const kRecentlyDeleted = 'username recently deleted:';
// The dry run's refusal by the rules (Authelia's, the expiry's).
const kValidationFailed = 'validation failed:';

let preview = []; // the users of the last preview
let outcomes = []; // the server's entry per user, with placeholder passwords
let lastRun = { error: null, requested: 0 }; // how the last creation ended
let running = false;
let active = false;
let session = 0; // changes at sign-out: a creation still running then keeps nothing
let results = null; // the panel of the outcomes

function showStep(step) {
  byId('add-input').hidden = step !== 'input';
  byId('add-preview').hidden = step !== 'preview';
  byId('add-progress').hidden = step !== 'progress';
  byId('add-results').hidden = step !== 'results';
  const heading = { preview: 'add-preview-title', progress: 'add-progress-title', results: 'add-results-title' }[step];
  if (heading) byId(heading).focus();
}

function forgetResults() {
  outcomes = [];
  results?.forget();
}

function renderPreview() {
  const ready = preview.filter((user) => user.problems.length === 0);
  const flagged = preview.length - ready.length;
  // Flagged lines first: they are the ones to act on.
  const ordered = [...preview.filter((user) => user.problems.length > 0), ...ready];
  // The expiry column only for a CSV that has one.
  const withExpiry = preview.some((user) => user.expires_at);
  byId('add-preview-expires').hidden = !withExpiry;
  byId('add-preview-rows').replaceChildren(...ordered.map((user) => el('tr',
    { class: user.problems.length ? 'invalid' : '' },
    cell('Line', String(user.line)),
    cell('Username', user.username),
    cell('Display name', user.display_name),
    cell('E-mail', user.email),
    cell('Groups', user.groups.join(', ')),
    withExpiry ? cell('Expires', user.expires_at ? expiryText(user.expires_at) : '') : null,
    cell('Check', user.problems.length
      ? el('span', { class: 'problem', text: user.problems.join('; ') })
      : el('span', { class: 'ok', text: user.deletedOn ? `ready; username deleted on ${user.deletedOn}` : 'ready' })))));
  const parts = [`${count(ready.length)} of ${count(preview.length)} users ready.`];
  if (flagged) {
    parts.push(`${count(flagged)} flagged line${flagged === 1 ? ' is' : 's are'} not sent: `
      + 'correct them in the CSV and preview again, or create the ready ones now.');
  }
  byId('add-preview-summary').textContent = parts.join(' ');
  const send = byId('add-send');
  send.disabled = ready.length === 0;
  send.textContent = ready.length === 1 ? 'Create 1 user' : `Create ${count(ready.length)} users`;
}

// The lines the page finds nothing against are asked of the server too (a
// dry run): it flags existing users and what Authelia itself would refuse.
async function checkWithServer(users) {
  const ready = users.filter((user) => user.problems.length === 0);
  if (ready.length === 0) return;
  byId('add-preview-summary').textContent = 'Checking the users with the server…';
  byId('add-send').disabled = true;
  try {
    const checks = await checkUsers(ready);
    ready.forEach((user, i) => {
      const { status, deletedOn } = checks[i];
      user.deletedOn = deletedOn;
      const askFirst = deletedOn && status.startsWith(kRecentlyDeleted);
      if (status !== kWouldBeCreated && !askFirst) user.problems.push(status);
    });
  } catch (error) {
    notify(explain(error, 'Checking the users with the server'), 'error');
  }
}

async function previewCsv(event) {
  event?.preventDefault();
  const text = byId('add-csv-text').value;
  const users = usersFromCsv(text);
  if (users.length === 0) {
    notify('There is nothing to preview: paste CSV lines or choose a CSV file first.', 'error');
    byId('add-csv-text').focus();
    return;
  }
  preview = users;
  byId('add-preview-rows').replaceChildren();
  showStep('preview');
  await checkWithServer(users);
  if (preview === users) renderPreview();
}

async function readFile() {
  const file = byId('add-csv-file').files[0];
  if (!file) return;
  if (file.size > kMaxFileBytes) {
    notify(`The file ${file.name} is larger than 8 MiB: split it into smaller files.`, 'error');
    return;
  }
  try {
    byId('add-csv-text').value = await file.text();
    previewCsv();
  } catch {
    notify(`The file ${file.name} could not be read: choose it again, or paste its text.`, 'error');
  }
}

function progress(handled, total) {
  const bar = byId('add-progress-bar');
  bar.max = Math.max(total, 1);
  bar.value = handled;
  byId('add-progress-text').textContent = `Creating users: ${count(handled)} of ${count(total)} handled`;
}

function renderResults(error, requested) {
  const created = outcomes.filter((o) => o.placeholder_password);
  const parts = [`Created ${count(created.length)} of ${count(requested)} users.`];
  if (created.length < outcomes.length) parts.push('The others were refused: their outcome says why.');
  if (error) {
    const why = error instanceof JobLost
      ? `Creating the users stopped: ${error.message}. The placeholder passwords of that batch are lost: `
        + 'check the users list, reset the password of those that were created, and add the missing ones again.'
      : `${explain(error, 'Creating the rest of the users')} Users not listed here were not sent.`;
    parts.push(why);
  }
  showStep('results');
  results.show(outcomes, { title: 'Placeholder passwords', summary: parts.join(' ') });
  notify(parts[0], error ? 'error' : 'ok');
}

async function create(users) {
  if (running) return;
  running = true;
  forgetResults();
  showStep('progress');
  const started = session;
  const result = await createUsers(users, progress);
  running = false;
  if (started !== session) return;
  outcomes = result.outcomes;
  lastRun = { error: result.error, requested: users.length };
  forgetGroups();
  refreshSyncSoon();
  if (!active && outcomes.length > 0) {
    notify(`The users are created: their placeholder passwords wait under \u201cAdd users\u201d.`);
    return;
  }
  renderResults(lastRun.error, lastRun.requested);
}

// Usernames deleted before go to new users only when the administrator says
// so, whatever the server's setting: a new user inherits what Authelia kept
// under the name (its OpenID Connect subject). The users to create, those
// names marked for re-use; none when the administrator cancels.
async function confirmReuse(users) {
  const reused = users.filter((user) => user.deletedOn);
  if (reused.length === 0) return users;
  const one = reused.length === 1;
  const named = reused.slice(0, 10).map((user) => `${user.username} (deleted on ${user.deletedOn})`);
  if (reused.length > 10) named.push(`${count(reused.length - 10)} more`);
  const confirmed = await confirmAction({
    title: one ? `Re-use the deleted username ${reused[0].username}?` : `Re-use ${count(reused.length)} deleted usernames?`,
    text: `${one ? 'This username was' : 'These usernames were'} deleted before: ${named.join(', ')}. `
      + `A new user given ${one ? 'it' : 'one of them'} inherits what Authelia kept under the name, `
      + 'such as the OpenID Connect subject that applications know the old user by. '
      + 'Cancel creates no one.',
    confirmLabel: one ? `Re-use ${reused[0].username}` : `Re-use ${count(reused.length)} usernames`,
  });
  if (!confirmed) return null;
  return users.map((user) => (user.deletedOn ? { ...user, reuse: true } : user));
}

async function createAsking(users) {
  const confirmed = await confirmReuse(users);
  if (confirmed) create(confirmed);
  return confirmed !== null;
}

async function createOne(event) {
  event.preventDefault();
  const user = {
    username: byId('add-username').value.trim(),
    display_name: byId('add-display-name').value.trim(),
    email: byId('add-email').value.trim(),
    groups: groupList(byId('add-groups').value),
  };
  const problems = userProblems(user);
  const expires = byId('add-expires').value;
  if (expires) {
    user.expires_at = rfc3339FromLocalInput(expires);
    if (!user.expires_at) problems.push('the expiry is not a whole date and time');
  }
  const error = byId('add-one-error');
  error.hidden = problems.length === 0;
  error.textContent = problems.length ? `Correct this first: ${problems.join('; ')}.` : '';
  if (problems.length) return;
  let status;
  try {
    [{ status, deletedOn: user.deletedOn }] = await checkUsers([user]);
  } catch (err) {
    notify(explain(err, 'Checking the user with the server'), 'error');
    return;
  }
  // What the page does not check itself, such as an expiry already past.
  if (status.startsWith(kValidationFailed)) {
    error.hidden = false;
    error.textContent = `The server refused this user: ${status}.`;
    return;
  }
  if (!(await createAsking([user]))) return;
  for (const id of ['add-username', 'add-display-name', 'add-email', 'add-groups', 'add-expires']) byId(id).value = '';
}

export function setUpAddView() {
  byId('add-one').addEventListener('submit', createOne);
  byId('add-csv').addEventListener('submit', previewCsv);
  byId('add-csv-file').addEventListener('change', readFile);
  byId('add-cancel').addEventListener('click', () => {
    showStep('input');
    byId('add-csv-text').focus();
  });
  byId('add-send').addEventListener('click',
    () => createAsking(preview.filter((user) => user.problems.length === 0)));
  results = new OutcomesPanel('add-results', {
    prefix: 'add',
    fileName: 'new-users.csv',
    fileRows: (entries) => [['username', 'display_name', 'email', 'placeholder_password', 'status'],
      ...entries.map((o) => [o.username, o.display_name, o.email, o.placeholder_password ?? '', o.status])],
    flagged: (o) => !o.placeholder_password,
    onDone: () => {
      outcomes = [];
      byId('add-csv-text').value = '';
      byId('add-csv-file').value = '';
      showStep('input');
      byId('add-title').focus();
    },
  });
  // Leaving the page (or the back-forward cache keeping it) takes the passwords along.
  window.addEventListener('pagehide', forgetResults);
  window.addEventListener('beforeunload', (event) => {
    if (running) event.preventDefault();
  });
}

// Sign-out: nothing of this view stays, not even the results of a creation
// still running.
onSignOut(() => {
  session += 1;
  running = false;
  forgetResults();
  preview = [];
  lastRun = { error: null, requested: 0 };
  byId('add-preview-rows').replaceChildren();
  byId('add-csv-text').value = '';
  byId('add-csv-file').value = '';
  showStep('input');
});

export const addView = {
  id: 'view-add',
  nav: 'add',
  enter() {
    active = true;
    loadGroups().catch(() => {});
    if (running) showStep('progress');
    else if (outcomes.length > 0) renderResults(lastRun.error, lastRun.requested);
    else showStep('input');
  },
  leave() {
    active = false;
    // Passwords already on the screen are forgotten; those of a creation
    // still running wait for the administrator to come back.
    if (!running) forgetResults();
    preview = [];
    byId('add-preview-rows').replaceChildren();
  },
};
