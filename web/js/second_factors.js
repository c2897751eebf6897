// A user's second factors and lock-out, as Authelia keeps them in its
// storage: shown on the user's page, with a button that removes the TOTP
// configuration and the security keys ("I lost my phone") and one that lifts
// a lock-out ("I am locked out"). Each asks first, naming the user.

import {call, explain, userPath} from './api.js';
import {confirmAction} from './dialog.js';
import {byId, el} from './dom.js';
import {localDateTime} from './expiry.js';
import {notify} from './notice.js';

let shown = null;  // the username whose state is on the page
let busy = false;

function totpText(totp) {
  if (totp === 'unknown') return 'unknown';
  if (!totp.configured) return 'none';
  return totp.since ? `configured since ${localDateTime(totp.since)}` : 'configured';
}

function keysText(keys) {
  if (keys === 'unknown') return 'unknown';
  if (keys.length === 0) return 'none';
  const one = (key) => (key.last_used_at
    ? `${key.description} (last used ${localDateTime(key.last_used_at)})` : key.description);
  return keys.map(one).join('; ');
}

function lockOutText(lock) {
  switch (lock.state) {
    case 'unavailable': return 'unavailable (Authelia before 4.39 has no bans)';
    case 'none': return 'not locked out';
    case 'locked': {
      const until = lock.until ? `until ${localDateTime(lock.until)}` : 'until unlocked';
      return `locked out ${until}${lock.reason ? `: ${lock.reason}` : ''}`;
    }
    default: return 'unknown';
  }
}

function signInText(lastSignIn) {
  if (lastSignIn === 'unknown') return 'unknown';
  return lastSignIn ? localDateTime(lastSignIn) : 'never';
}

function describe(state) {
  return [
    ['TOTP', totpText(state.totp)],
    ['Security keys', keysText(state.security_keys)],
    ['Lock-out', lockOutText(state.lock_out)],
    ['Last sign-in', signInText(state.last_sign_in)],
  ];
}

function render(state) {
  byId('user-factors')
      .replaceChildren(...describe(state).flatMap(
          ([name, value]) => [el('dt', {text: name}), el('dd', {text: value})]));
  byId('user-unlock').hidden = state.lock_out.state !== 'locked';
}

export async function showSecondFactors(username) {
  shown = username;
  byId('user-factors').replaceChildren();
  byId('user-unlock').hidden = true;
  try {
    const {data} = await call('GET', userPath(username, '/second-factors'));
    if (shown === username) render(data);
  } catch (error) {
    if (shown !== username) return;
    byId('user-factors').replaceChildren(el('dd', {
      text: explain(error, 'Reading the second factors')
    }));
  }
}

export function forgetSecondFactors() {
  shown = null;
  byId('user-factors').replaceChildren();
  byId('user-unlock').hidden = true;
}

async function act(what, path, outcome) {
  const name = shown;
  if (!name || busy) return;
  busy = true;
  try {
    const {data} = await call('POST', userPath(name, path));
    notify(outcome(name, data));
    await showSecondFactors(name);
  } catch (error) {
    notify(explain(error, `${what} of ${name}`), 'error');
  } finally {
    busy = false;
  }
}

async function resetFactors() {
  const name = shown;
  if (!name) return;
  const confirmed = await confirmAction({
    title: `Reset the second factors of ${name}?`,
    text: `The TOTP configuration and every security key of ${name} are removed from Authelia. ` +
        'They set up a second factor again at their next sign-in.',
    confirmLabel: `Reset second factors of ${name}`,
  });
  if (!confirmed) return;
  act('Resetting the second factors', '/second-factors/reset', (user, data) => {
    const keys = data?.security_keys_removed ?? 0;
    return `Reset the second factors of ${user}: ${
               data?.totp_removed ? 'TOTP removed' : 'no TOTP'}, ` +
        `${keys} security ${keys === 1 ? 'key' : 'keys'} removed.`;
  });
}

async function unlock() {
  const name = shown;
  if (!name) return;
  const confirmed = await confirmAction({
    title: `Unlock ${name}?`,
    text: `Authelia\u2019s bans of ${name} are revoked: they can try to sign in again at once.`,
    confirmLabel: `Unlock ${name}`,
  });
  if (!confirmed) return;
  act('Unlocking', '/unlock',
      (user, data) => `Unlocked ${user}: ${data?.bans_revoked ?? 0} ` +
          `${data?.bans_revoked === 1 ? 'ban' : 'bans'} revoked.`);
}

export function setUpSecondFactors() {
  byId('user-factors-reset').addEventListener('click', resetFactors);
  byId('user-unlock').addEventListener('click', unlock);
}
