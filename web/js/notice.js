// The outcome of the last change, shown at the top until the next one or
// until dismissed. Failures are announced at once (role alert).

import { byId } from './dom.js';

export function notify(text, kind = 'ok') {
  const box = byId('notice');
  box.className = `notice ${kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  byId('notice-text').textContent = text;
  box.hidden = false;
}

export function clearNotice() {
  byId('notice').hidden = true;
  byId('notice-text').textContent = '';
}

export function setUpNotice() {
  byId('notice-close').addEventListener('click', clearNotice);
}
