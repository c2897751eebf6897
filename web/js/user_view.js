// One user: edit the display name and e-mail, add and remove groups,
// edit the Authelia attributes, disable or enable, reset the password, delete. Each change shows its
// outcome; the changed user comes back from the server and is shown as it
// now is.

import { call, explain, userPath } from './api.js';
import {
  buildAttributeFields, clearAttributeErrors, clearErrorOnInput, fillAttributeFields, firstInvalidField,
  readAttributeFields, showAttributeRefusal,
} from './attributes_editor.js';
import { copyText } from './copy.js';
import { confirmAction } from './dialog.js';
import { byId, el, showFieldError } from './dom.js';
import { expiryText, localInputValue, localZoneName, rfc3339FromLocalInput } from './expiry.js';
import { groupNameProblem } from './group_name.js';
import { forgetGroups, loadGroups } from './groups.js';
import { notify } from './notice.js';
import { forgetSecondFactors, setUpSecondFactors, showSecondFactors } from './second_factors.js';
import { refreshSyncSoon } from './sync_state.js';

let current = null; // the user as last read from the server
let busy = false;

function localTime(text) {
  const when = new Date(text);
  return !text || Number.isNaN(when.getTime()) ? (text || 'unknown') : when.toLocaleString();
}

// Authelia 4.39's attributes, shown as the users file names them: address
// and extra members as "address.country", a list of values joined by commas.
export function attributeRows(attributes) {
  const rows = [];
  const text = (value) => (Array.isArray(value) ? value.map(String).join(', ') : String(value));
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      for (const [member, inner] of Object.entries(value)) rows.push([`${name}.${member}`, text(inner)]);
    } else rows.push([name, text(value)]);
  }
  return rows;
}

function renderAttributes(attributes) {
  const rows = attributeRows(attributes);
  byId('user-attributes-title').hidden = rows.length === 0;
  byId('user-attributes').hidden = rows.length === 0;
  byId('user-attributes').replaceChildren(
    ...rows.flatMap(([name, value]) => [el('dt', { text: name }), el('dd', { text: value })]));
}

function render(user) {
  current = user;
  byId('user-title').textContent = `User ${user.username}`;
  byId('user-meta').textContent =
    `Created ${localTime(user.created_at)} \u00b7 last changed ${localTime(user.updated_at)}`;
  byId('user-display-name').value = user.display_name ?? '';
  byId('user-email').value = user.email ?? '';
  const groups = user.groups || [];
  byId('user-groups').replaceChildren(...(groups.length === 0
    ? [el('li', { class: 'empty', text: 'In no group.' })]
    : groups.map((group) => el('li', { class: 'chip' },
      el('span', { text: group }),
      el('button', {
        type: 'button', class: 'link', 'aria-label': `Remove ${user.username} from group ${group}`,
        text: 'Remove', onclick: () => removeGroup(group),
      })))));
  byId('user-state').textContent = user.disabled
    ? 'Disabled: Authelia refuses this user\u2019s logins.'
    : 'Enabled: this user can sign in.';
  byId('user-toggle-disabled').textContent = user.disabled ? 'Enable user' : 'Disable user';
  byId('user-delete').textContent = `Delete ${user.username}\u2026`;
  renderAttributes(user.attributes);
  renderExpiry(user);
}

function renderExpiry(user) {
  const expires = user.expires_at;
  let text = 'No expiry date: the account stays until someone disables it.';
  if (expires && user.disabled) text = `Expiry date ${expiryText(expires)}; the account is disabled.`;
  else if (expires) text = `The service disables this account at ${expiryText(expires)}.`;
  byId('user-expiry').textContent = text;
  byId('user-expires').value = localInputValue(expires);
  byId('user-expiry-clear').disabled = !expires;
  byId('user-expires-help').textContent = `Your local time (${localZoneName()}). Enabling a disabled user `
    + 'clears its expiry date.';
  expiryError('');
}

function expiryError(text) {
  showFieldError(byId('user-expires'), text);
}

// PATCH expires_at: an RFC 3339 text, or null to clear it. The server's
// refusal (a moment not in the future) shows under the field.
async function saveExpiry(expiresAt) {
  if (!current || busy) return;
  const name = current.username;
  busy = true;
  try {
    const { data } = await patch({ expires_at: expiresAt });
    if (data?.username) render(data);
    notify(expiresAt
      ? `${name} is disabled at ${expiryText(data?.expires_at ?? expiresAt)}.`
      : `Cleared the expiry date of ${name}.`);
    refreshSyncSoon();
  } catch (error) {
    if (error.status === 400 && !error.missingRoute) {
      expiryError(`The server refused this: ${error.serverMessage}.`);
      byId('user-expires').focus();
    } else notify(explain(error, `Changing the expiry date of ${name}`), 'error');
  } finally {
    busy = false;
  }
}

function setExpiry(event) {
  event.preventDefault();
  const value = byId('user-expires').value;
  const expiresAt = rfc3339FromLocalInput(value);
  if (!expiresAt) {
    expiryError(value ? 'Enter a whole date and time.' : 'Pick the date and time at which to disable the account.');
    byId('user-expires').focus();
    return;
  }
  expiryError('');
  saveExpiry(expiresAt);
}

function openAttributesEditor() {
  if (!current) return;
  fillAttributeFields(current.attributes);
  byId('user-attributes-editor').hidden = false;
  byId('user-attributes-edit').setAttribute('aria-expanded', 'true');
  byId('user-attributes-editor-title').focus();
  byId('user-attributes-editor').scrollIntoView({ block: 'start' });
}

function closeAttributesEditor({ focus = false } = {}) {
  byId('user-attributes-editor').hidden = true;
  byId('user-attributes-edit').setAttribute('aria-expanded', 'false');
  clearAttributeErrors();
  if (focus) byId('user-attributes-edit').focus();
}

// The whole set as the fields hold it; a refusal shows under the field the
// server names.
async function saveAttributes(event) {
  event.preventDefault();
  if (!current || busy) return;
  clearAttributeErrors();
  const attributes = readAttributeFields();
  if (!attributes) {
    firstInvalidField()?.focus();
    return;
  }
  const name = current.username;
  busy = true;
  try {
    const { data } = await patch({ attributes });
    if (data?.username) render(data);
    closeAttributesEditor({ focus: true });
    notify(Object.keys(attributes).length === 0
      ? `Removed every attribute of ${name}.`
      : `Saved the attributes of ${name}.`);
    refreshSyncSoon();
  } catch (error) {
    if (error.status === 400 && !error.missingRoute) showAttributeRefusal(error.serverMessage).focus();
    else notify(explain(error, `Saving the attributes of ${name}`), 'error');
  } finally {
    busy = false;
  }
}

function forgetReset() {
  byId('user-reset-password').textContent = '';
  byId('user-reset-name').textContent = '';
  byId('user-reset-result').hidden = true;
}

// Runs one change. A PATCH answers with the user as it now is, which is
// shown (showsUser: the answer is a user).
async function change(what, action, outcome, showsUser = true) {
  if (!current || busy) return;
  busy = true;
  try {
    const result = await action();
    if (showsUser && result?.data?.username) render(result.data);
    notify(outcome(result));
    refreshSyncSoon();
  } catch (error) {
    notify(explain(error, what), 'error');
  } finally {
    busy = false;
  }
}

function patch(body) {
  return call('PATCH', userPath(current.username), { body });
}

function saveDetails(event) {
  event.preventDefault();
  const displayName = byId('user-display-name').value.trim();
  const email = byId('user-email').value.trim();
  if (!displayName) {
    notify('Enter a display name: it cannot be empty.', 'error');
    byId('user-display-name').focus();
    return;
  }
  if (!email.includes('@')) {
    notify('Enter an e-mail address with an \u201c@\u201d, such as name@example.org.', 'error');
    byId('user-email').focus();
    return;
  }
  const body = {};
  if (displayName !== current.display_name) body.display_name = displayName;
  if (email !== current.email) body.email = email;
  if (Object.keys(body).length === 0) {
    notify(`Nothing to save: the display name and e-mail of ${current.username} are unchanged.`);
    return;
  }
  const name = current.username;
  change(`Saving the details of ${name}`, () => patch(body), () => `Saved the details of ${name}.`);
}

function addGroup(event) {
  event.preventDefault();
  const input = byId('user-new-group');
  const group = input.value.trim();
  if (!group) {
    notify('Type the name of a group to add, or pick one of the suggestions.', 'error');
    input.focus();
    return;
  }
  const name = current.username;
  const problem = groupNameProblem(group);
  if (problem) {
    notify(`${name} cannot be added to that group: ${problem}.`, 'error');
    input.focus();
    return;
  }
  if ((current.groups || []).includes(group)) {
    notify(`${name} is already in group ${group}.`);
    return;
  }
  change(`Adding ${name} to group ${group}`, () => patch({ add_groups: [group] }), () => {
    input.value = '';
    forgetGroups();
    loadGroups().catch(() => {});
    return `Added ${name} to group ${group}.`;
  });
}

function removeGroup(group) {
  const name = current.username;
  change(`Removing ${name} from group ${group}`, () => patch({ remove_groups: [group] }), () => {
    forgetGroups();
    byId('user-new-group').focus();
    return `Removed ${name} from group ${group}.`;
  });
}

function toggleDisabled() {
  const name = current.username;
  const disable = !current.disabled;
  change(`${disable ? 'Disabling' : 'Enabling'} ${name}`, () => patch({ disabled: disable }),
    () => (disable
      ? `Disabled ${name}: Authelia refuses their logins and ends their sessions at their next request.`
      : `Enabled ${name}: they can sign in again.`));
}

async function resetPassword() {
  const name = current.username;
  const confirmed = await confirmAction({
    title: `Reset the password of ${name}?`,
    text: `The current password of ${name} stops working at once. A new placeholder password is `
      + 'shown here once (and mailed to them when mail is set up).',
    confirmLabel: `Reset password of ${name}`,
  });
  if (!confirmed) return;
  change(`Resetting the password of ${name}`, () => call('POST', userPath(name, '/password-reset')),
    ({ data }) => {
      byId('user-reset-name').textContent = name;
      byId('user-reset-password').textContent = data?.placeholder_password ?? '';
      byId('user-reset-result').hidden = false;
      byId('user-reset-copy').focus();
      return data?.status === 'reset'
        ? `Reset the password of ${name}. Give them the new placeholder password below.`
        : `Reset the password of ${name}, but the mail to them failed: give them the password below yourself.`;
    }, false);
}

async function deleteUser() {
  const name = current.username;
  const confirmed = await confirmAction({
    title: `Delete user ${name}?`,
    text: `${name} is removed from Authelia\u2019s users file and can no longer sign in. `
      + 'This cannot be undone.',
    confirmLabel: `Delete ${name}`,
  });
  if (!confirmed) return;
  change(`Deleting ${name}`, () => call('DELETE', userPath(name)), ({ data }) => {
    current = null;
    forgetGroups();
    window.location.hash = '#/users';
    return data?.message ? `${data.message}.` : `User ${name} deleted.`;
  }, false);
}

export function setUpUserView() {
  byId('user-details').addEventListener('submit', saveDetails);
  byId('user-add-group').addEventListener('submit', addGroup);
  byId('user-toggle-disabled').addEventListener('click', toggleDisabled);
  byId('user-reset').addEventListener('click', resetPassword);
  byId('user-delete').addEventListener('click', deleteUser);
  byId('user-expiry-form').addEventListener('submit', setExpiry);
  byId('user-expiry-clear').addEventListener('click', () => saveExpiry(null));
  byId('user-expires').addEventListener('input', () => expiryError(''));
  buildAttributeFields();
  byId('user-attributes-edit').addEventListener('click', openAttributesEditor);
  byId('user-attributes-cancel').addEventListener('click', () => closeAttributesEditor({ focus: true }));
  byId('user-attributes-form').addEventListener('submit', saveAttributes);
  byId('user-attributes-form').addEventListener('input', clearErrorOnInput);
  setUpSecondFactors();
  byId('user-reset-copy').addEventListener('click', async () => {
    const copied = await copyText(byId('user-reset-password').textContent);
    notify(copied ? 'Copied the placeholder password.' : 'Copying failed: select the password and copy it by hand.',
      copied ? 'ok' : 'error');
  });
}

export const userView = {
  id: 'view-user',
  nav: 'users',
  title: (username) => `User ${username}`,
  async enter(username) {
    current = null;
    forgetReset();
    closeAttributesEditor();
    byId('user-title').textContent = `User ${username}`;
    byId('user-meta').textContent = '';
    byId('user-missing').hidden = true;
    byId('user-panels').hidden = true;
    loadGroups().catch(() => {});
    try {
      const { data } = await call('GET', userPath(username));
      byId('user-panels').hidden = false;
      render(data);
      showSecondFactors(data.username);
    } catch (error) {
      const missing = byId('user-missing');
      missing.textContent = error.status === 404 && !error.missingRoute
        ? `There is no user ${username}: it may have been deleted. Go back to all users.`
        : explain(error, `Loading user ${username}`);
      missing.hidden = false;
    }
  },
  leave() {
    current = null;
    forgetReset();
    closeAttributesEditor();
    forgetSecondFactors();
  },
};
