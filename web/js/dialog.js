// A modal confirmation naming what is about to happen. Cancel has the focus,
// Escape cancels, and focus returns to where it was.

import { byId } from './dom.js';

export function confirmAction({ title, text, confirmLabel }) {
  const dialog = byId('confirm');
  byId('confirm-title').textContent = title;
  byId('confirm-text').textContent = text;
  byId('confirm-ok').textContent = confirmLabel;
  const returnFocus = document.activeElement;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
      resolve(dialog.returnValue === 'confirm');
    }, { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
    byId('confirm-cancel').focus();
  });
}
