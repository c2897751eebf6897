// The administrator tokens: the list (never a secret), a new token shown
// once with Copy, and revoking one after a confirmation that names it (and
// warns when it is the token this tab signed in with). bootstrap_admin, the
// session secret's token, is revoked on the service's host only.

import { call, explain } from './api.js';
import { copyText } from './copy.js';
import { confirmAction } from './dialog.js';
import { byId, cell, count, el, showFieldError } from './dom.js';
import { localDateTime } from './expiry.js';
import { notify } from './notice.js';
import { onSignOut } from './session.js';

let tokens = [];
let busy = false;

function nameError(text) {
  showFieldError(byId('tokens-name'), text);
}

function forgetCreated() {
  byId('tokens-created-token').textContent = '';
  byId('tokens-created-name').textContent = '';
  byId('tokens-created').hidden = true;
}

function revokeCell(token) {
  if (!token.revocable) {
    return cell('Revoke', el('span', { class: 'help' }, 'On the service\u2019s host: ',
      el('code', { text: `quorvane token revoke ${token.name}` })));
  }
  return cell('Revoke', el('button', {
    type: 'button', class: 'danger', text: 'Revoke\u2026', 'aria-label': `Revoke token ${token.name}`,
    onclick: () => revoke(token),
  }));
}

function render() {
  byId('tokens-count').textContent = `${count(tokens.length)} administrator token${tokens.length === 1 ? '' : 's'}`;
  byId('tokens-rows').replaceChildren(...tokens.map((token) => el('tr', {},
    cell('Name', el('span', {}, el('span', { class: 'token-name', text: token.name }),
      token.current ? el('span', { class: 'badge mine', text: 'this tab' }) : null)),
    cell('Id', token.id ?? 'none (session secret or added by hand)'),
    cell('Created', localDateTime(token.created_at)),
    cell('Last used', token.last_used_at ? localDateTime(token.last_used_at) : 'never'),
    revokeCell(token))));
}

async function load() {
  byId('tokens-table').setAttribute('aria-busy', 'true');
  try {
    const { data } = await call('GET', '/api/tokens');
    tokens = Array.isArray(data) ? data : [];
    render();
  } catch (error) {
    notify(explain(error, 'Loading the tokens'), 'error');
  } finally {
    byId('tokens-table').removeAttribute('aria-busy');
  }
}

async function create(event) {
  event.preventDefault();
  if (busy) return;
  const input = byId('tokens-name');
  const name = input.value.trim();
  if (!name) {
    nameError('Enter a name for the new token, such as the name of its holder.');
    input.focus();
    return;
  }
  busy = true;
  forgetCreated();
  try {
    const { data } = await call('POST', '/api/tokens', { body: { name } });
    nameError('');
    input.value = '';
    byId('tokens-created-name').textContent = data.name;
    byId('tokens-created-token').textContent = data.token;
    byId('tokens-created').hidden = false;
    notify(`Created token ${data.name}. Copy it now: it is shown only once.`);
    byId('tokens-copy').focus();
    await load();
  } catch (error) {
    // The server's refusal of the name goes next to the field.
    if (error.status === 400 || error.status === 409) {
      nameError(`The server refused this name: ${error.serverMessage}.`);
      input.focus();
    } else {
      notify(explain(error, `Creating token ${name}`), 'error');
    }
  } finally {
    busy = false;
  }
}

async function revoke(token) {
  if (busy) return;
  const warning = token.current
    ? ' This is the token this tab signed in with: the page signs out as soon as it is revoked.'
    : '';
  const confirmed = await confirmAction({
    title: `Revoke token ${token.name}?`,
    text: `Requests with the token ${token.name} are refused from now on, and it cannot be `
      + `used again.${warning}`,
    confirmLabel: `Revoke ${token.name}`,
  });
  if (!confirmed) return;
  busy = true;
  try {
    const { data } = await call('DELETE', `/api/tokens/${encodeURIComponent(token.name)}`);
    notify(data?.message ? `${data.message}.` : `Token ${token.name} revoked.`);
    // After revoking its own token the next request signs the tab out.
    await load();
  } catch (error) {
    notify(explain(error, `Revoking token ${token.name}`), 'error');
  } finally {
    busy = false;
  }
}

export function setUpTokensView() {
  byId('tokens-create').addEventListener('submit', create);
  byId('tokens-name').addEventListener('input', () => nameError(''));
  byId('tokens-created-done').addEventListener('click', () => {
    forgetCreated();
    byId('tokens-name').focus();
  });
  byId('tokens-copy').addEventListener('click', async () => {
    const copied = await copyText(byId('tokens-created-token').textContent);
    notify(copied ? 'Copied the token.' : 'Copying failed: select the token and copy it by hand.',
      copied ? 'ok' : 'error');
  });
}

export const tokensView = {
  id: 'view-tokens',
  nav: 'tokens',
  async enter() {
    forgetCreated();
    nameError('');
    await load();
  },
  leave() {
    forgetCreated();
  },
};

onSignOut(() => {
  tokens = [];
  forgetCreated();
  byId('tokens-rows').replaceChildren();
});
