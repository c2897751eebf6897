// What a change of many users did, user by user (a creation from CSV, an
// action on the users selected), with the placeholder passwords it gave:
// shown once, copied as CSV or saved as a CSV file, and forgotten when the
// administrator says so or leaves. The passwords live only in the panel's
// memory and on the screen.

import { copyText, downloadText } from './copy.js';
import { csvFileText, toCsv } from './csv.js';
import { byId, cell, el } from './dom.js';
import { notify } from './notice.js';

export class OutcomesPanel {
  // section: the id of an empty <section> the panel fills; its parts get
  // ids from prefix (`${prefix}-results-title`, -results-summary, -copy,
  // -download, -done, -results-rows). fileName and fileRows(outcomes): the
  // CSV file "Download CSV" saves, header row first. flagged(outcome): a row
  // to mark as refused. onDone: after "Done, forget them".
  constructor(section, { prefix, fileName, fileRows, flagged, onDone }) {
    this.section = byId(section);
    this.outcomes = [];
    this.flagged = flagged;
    const label = `${prefix}-results-title`;
    this.title = el('h2', { id: label, tabindex: '-1' });
    this.summary = el('p', { id: `${prefix}-results-summary` });
    this.warning = el('p', {
      class: 'warning',
      text: 'Shown once: copy or download them now. They are gone when you leave this page, '
        + 'and the server does not show them again.',
    });
    this.copy = el('button', { type: 'button', id: `${prefix}-copy`, text: 'Copy as CSV' });
    this.download = el('button', { type: 'button', id: `${prefix}-download`, text: 'Download CSV' });
    const done = el('button', { type: 'button', id: `${prefix}-done`, class: 'secondary', text: 'Done, forget them' });
    this.rows = el('tbody', { id: `${prefix}-results-rows` });
    this.section.setAttribute('aria-labelledby', label);
    this.section.replaceChildren(this.title, this.summary, this.warning,
      el('div', { class: 'buttons' }, this.copy, this.download, done),
      el('div', { class: 'table-wrap tall', tabindex: '0', role: 'region', 'aria-label': 'Outcome per user' },
        el('table', { class: 'cards' },
          el('caption', { class: 'visually-hidden', text: 'Outcome per user' }),
          el('thead', {}, el('tr', {},
            el('th', { scope: 'col', text: 'Username' }), el('th', { scope: 'col', text: 'Outcome' }),
            el('th', { scope: 'col', text: 'Placeholder password' }))),
          this.rows)));
    this.copy.addEventListener('click', async () => {
      const copied = await copyText(this.passwordsCsv());
      notify(copied ? 'Copied the usernames and placeholder passwords as CSV.'
        : 'Copying failed: use \u201cDownload CSV\u201d instead.', copied ? 'ok' : 'error');
    });
    this.download.addEventListener('click', () => {
      downloadText(fileName, csvFileText(fileRows(this.outcomes)));
      notify(this.withPasswords().length > 0
        ? `Saved ${fileName}: keep it safe and delete it once the users have their passwords.`
        : `Saved ${fileName}.`);
    });
    done.addEventListener('click', () => {
      this.forget();
      onDone();
    });
  }

  withPasswords() {
    return this.outcomes.filter((o) => o.placeholder_password);
  }

  passwordsCsv() {
    return toCsv([['username', 'placeholder_password'],
      ...this.withPasswords().map((o) => [o.username, o.placeholder_password])]);
  }

  // Shows the outcomes (the server's entries: username, status,
  // placeholder_password when one was given) under a title and a summary.
  show(outcomes, { title, summary }) {
    this.outcomes = outcomes;
    this.title.textContent = title;
    this.summary.textContent = summary;
    this.rows.replaceChildren(...outcomes.map((o) => el('tr', { class: this.flagged(o) ? 'invalid' : '' },
      cell('Username', o.username ?? ''),
      cell('Outcome', o.status ?? ''),
      cell('Placeholder password', o.placeholder_password
        ? el('code', { class: 'password', text: o.placeholder_password }) : '\u2014'))));
    const passwords = this.withPasswords().length > 0;
    this.warning.hidden = !passwords;
    this.copy.disabled = !passwords;
    this.download.disabled = outcomes.length === 0;
    this.section.hidden = false;
    this.title.focus();
  }

  forget() {
    this.outcomes = [];
    this.rows.replaceChildren();
    this.summary.textContent = '';
    this.section.hidden = true;
  }
}
