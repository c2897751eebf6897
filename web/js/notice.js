// The outcome of the last change, shown at the top until the next one or
// until dismissed. Failures are announced at once (role alert).

import { byId } from './dom.js';

// The address the notice was shown at, and whether it tells of a success.
let shownAt = '';
let success = false;

export function notify(text, kind = 'ok') {
  const box = byId('notice');
  shownAt = window.location.hash;
  success = kind !== 'error';
  box.className = `notice ${kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  byId('notice-text').textContent = text;
  box.hidden = false;
}

export function clearNotice() {
  byId('notice').hidden = true;
  byId('notice-text').textContent = '';
}

// A success told on one view says nothing about the next: it goes when the
// address changes. (A change that moves to another view, as a deletion does,
// tells its outcome after the move, at the new address.) Errors stay until
// dismissed or replaced.
export function clearNoticeOnViewChange() {
  if (success && !byId('notice').hidden && shownAt !== window.location.hash) clearNotice();
}

export function setUpNotice() {
  byId('notice-close').addEventListener('click', clearNotice);
}
