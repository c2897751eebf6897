// The administration page: sign-in, the views behind the hash routes
// (#/users, #/user/NAME, #/add, #/groups, #/group/NAME, #/audit, #/tokens) and sign-out. Only names
// and filters appear in the address; the token and passwords never do.

import { call, explain, onUnauthorized } from './api.js';
import { addView, setUpAddView } from './add_view.js';
import { auditView, setUpAuditView } from './audit_view.js';
import { byId } from './dom.js';
import { groupView, setUpGroupView } from './group_view.js';
import { groupsView, setUpGroupsView } from './groups_view.js';
import { clearNotice, clearNoticeOnViewChange, notify, setUpNotice } from './notice.js';
import { forgetToken, forgetViewState, keepToken, token } from './session.js';
import { startSyncState, stopSyncState } from './sync_state.js';
import { setUpTokensView, tokensView } from './tokens_view.js';
import { setUpUserView, userView } from './user_view.js';
import { setUpUsersView, usersView } from './users_view.js';

const views = {
  users: usersView,
  user: userView,
  add: addView,
  groups: groupsView,
  group: groupView,
  audit: auditView,
  tokens: tokensView,
};
// The views of one named thing, whose address names it: #/user/NAME, #/group/NAME.
const namedViews = new Set(['user', 'group']);
const allViewIds = ['view-sign-in', ...Object.values(views).map((view) => view.id)];
let currentView = null;

function parseHash() {
  const hash = window.location.hash.replace(/^#\/?/, '');
  const question = hash.indexOf('?');
  const path = question < 0 ? hash : hash.slice(0, question);
  const params = new URLSearchParams(question < 0 ? '' : hash.slice(question + 1));
  const slash = path.indexOf('/');
  const name = slash < 0 ? path : path.slice(0, slash);
  let argument = slash < 0 ? '' : path.slice(slash + 1);
  try {
    argument = decodeURIComponent(argument);
  } catch {
    argument = '';
  }
  return { name, argument, params };
}

function showOnly(id) {
  for (const viewId of allViewIds) byId(viewId).hidden = viewId !== id;
}

function leaveCurrentView() {
  if (currentView) currentView.leave();
  currentView = null;
}

function showSignIn() {
  leaveCurrentView();
  byId('nav').hidden = true;
  byId('sign-out').hidden = true;
  stopSyncState();
  document.title = 'Sign in \u2013 Quorvane';
  showOnly('view-sign-in');
  byId('token').focus();
}

function route() {
  if (!token()) {
    showSignIn();
    return;
  }
  const { name, argument, params } = parseHash();
  const view = Object.hasOwn(views, name) && (!namedViews.has(name) || argument) ? views[name] : null;
  if (!view) {
    window.location.replace('#/users');
    return;
  }
  leaveCurrentView();
  clearNoticeOnViewChange();
  byId('nav').hidden = false;
  byId('sign-out').hidden = false;
  showOnly(view.id);
  for (const link of document.querySelectorAll('#nav a')) {
    if (link.dataset.view === view.nav) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  currentView = view;
  const heading = byId(view.id).querySelector('h1');
  const title = view.title ? view.title(argument) : heading.textContent;
  document.title = `${title} \u2013 Quorvane`;
  heading.focus();
  view.enter(argument, params);
}

function signInError(text) {
  const error = byId('sign-in-error');
  error.textContent = text;
  error.hidden = !text;
}

// Any protected route tells whether the token is taken; the sync state is
// what the page shows first.
async function checkToken(value) {
  await call('GET', '/api/sync', { token: value, quietUnauthorized: true });
}

async function signIn(event) {
  event.preventDefault();
  const input = byId('token');
  const value = input.value.trim();
  if (!value) {
    signInError('Enter your administrator token.');
    input.focus();
    return;
  }
  if (!/^[\x21-\x7e]+$/.test(value)) {
    signInError('A token holds only visible ASCII characters, without blanks: check what you pasted.');
    input.focus();
    return;
  }
  const button = byId('sign-in-button');
  button.disabled = true;
  button.textContent = 'Signing in\u2026';
  try {
    await checkToken(value);
  } catch (error) {
    signInError(error.status === 401
      ? `The server refused this token (${error.serverMessage || 'not valid'}). `
        + 'Check that you copied all of it, or ask an administrator for a new one.'
      : explain(error, 'Signing in'));
    input.select();
    input.focus();
    return;
  } finally {
    button.disabled = false;
    button.textContent = 'Sign in';
  }
  keepToken(value);
  input.value = '';
  signInError('');
  startSession();
}

function startSession() {
  startSyncState();
  route();
}

// Each view forgets what it read with the token (session.onSignOut).
function signOut(reason) {
  forgetToken();
  leaveCurrentView();
  forgetViewState();
  clearNotice();
  showSignIn();
  signInError(reason);
}

function start() {
  setUpNotice();
  setUpUsersView();
  setUpUserView();
  setUpAddView();
  setUpGroupsView();
  setUpGroupView();
  setUpAuditView();
  setUpTokensView();
  byId('sign-in-form').addEventListener('submit', signIn);
  byId('sign-out').addEventListener('click', () => {
    signOut('');
    notify('Signed out: this tab has forgotten the token.');
  });
  onUnauthorized((error) => signOut(
    `The server refused the token (${error.serverMessage || 'not valid'}): it may have been revoked. `
    + 'Sign in again with a valid administrator token.'));
  window.addEventListener('hashchange', route);
  if (token()) startSession();
  else showSignIn();
}

start();
