// The audit trail, newest first, a page at a time, filtered by user,
// administrator, action and days; each row with what the change did, and
// the whole filtered trail as a CSV file.

import { call, explain } from './api.js';
import { downloadText } from './copy.js';
import { csvFileText } from './csv.js';
import { byId, cell, count, el } from './dom.js';
import { notify } from './notice.js';
import { onSignOut } from './session.js';

const kPageSize = 50;
// The export reads pages of the server's largest size, and stops at this
// many rows: a longer trail is for the API and a script.
const kExportPageSize = 1000;
const kExportMaxRows = 100000;
const kFilterIds = ['audit-user', 'audit-actor', 'audit-action', 'audit-since', 'audit-until'];
let offset = 0;
let filters = {};
let nextOffset = null; // where the next page starts, when there is one
let previousOffsets = []; // the pages before this one, for "previous"

// The offset the server's Link to the next page names; a server cuts a page
// short when its rows are large, so the next page need not start kPageSize on.
function linkedOffset(headers) {
  const link = headers?.get('Link') || '';
  const next = /<([^>]*)>\s*;\s*rel="next"/.exec(link);
  if (!next) return null;
  const value = new URL(next[1], window.location.origin).searchParams.get('offset');
  return /^\d+$/.test(value || '') ? Number(value) : null;
}

function localTime(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text ?? '') : when.toLocaleString();
}

function shown(value) {
  if (value === null || value === undefined) return 'none';
  if (typeof value === 'string') return value.endsWith('Z') && !Number.isNaN(Date.parse(value))
    ? localTime(value) : `\u201c${value}\u201d`;
  return JSON.stringify(value);
}

// "groups: +ops, \u2212staff; display_name: \u201cCarol\u201d \u2192 \u201cCarol B.\u201d"
export function describeChanges(changes) {
  if (!changes || typeof changes !== 'object') return '';
  const parts = [];
  for (const [name, change] of Object.entries(changes)) {
    if (name === 'groups') {
      const added = (change?.added || []).map((group) => `+${group}`);
      const removed = (change?.removed || []).map((group) => `\u2212${group}`);
      parts.push(`groups: ${[...added, ...removed].join(', ')}`);
    } else if (name === 'attributes') {
      for (const [attribute, value] of Object.entries(change || {})) {
        parts.push(`${attribute}: ${shown(value?.old)} \u2192 ${shown(value?.new)}`);
      }
    } else {
      parts.push(`${name}: ${shown(change?.old)} \u2192 ${shown(change?.new)}`);
    }
  }
  return parts.join('; ');
}

function detailCell(entry) {
  const changes = describeChanges(entry.changes);
  return cell('Detail', entry.detail ?? '', changes ? el('span', { class: 'changes', text: changes }) : '');
}

function render(entries) {
  const filtered = Object.keys(filters).length > 0;
  const empty = offset > 0 ? 'No older entries.'
    : filtered ? 'Nothing recorded matches these filters.' : 'Nothing recorded yet.';
  byId('audit-rows').replaceChildren(...(entries.length === 0
    ? [el('tr', {}, el('td', { colspan: 6, class: 'empty', text: empty }))]
    : entries.map((entry) => el('tr', { class: entry.success === false ? 'invalid' : '' },
      cell('Time', localTime(entry.time)),
      cell('Who', entry.actor ?? ''),
      cell('Action', entry.action ?? ''),
      cell('User', entry.username
        ? el('a', { href: `#/user/${encodeURIComponent(entry.username)}`, text: entry.username }) : ''),
      cell('Outcome', entry.success === false ? 'failed' : 'done'),
      detailCell(entry)))));
  const first = offset + 1;
  byId('audit-page').textContent = entries.length === 0 ? ''
    : `Entries ${count(first)}\u2013${count(offset + entries.length)}`;
  byId('audit-prev').disabled = offset === 0;
  byId('audit-next').disabled = nextOffset === null;
}

// A day of the form as the start or the end of that day where the reader is.
function dayBoundary(day, end) {
  const when = new Date(`${day}T${end ? '23:59:59' : '00:00:00'}`);
  return Number.isNaN(when.getTime()) ? '' : when.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function readFilters() {
  const read = {};
  const user = byId('audit-user').value.trim();
  const actor = byId('audit-actor').value.trim();
  const action = byId('audit-action').value;
  const since = dayBoundary(byId('audit-since').value, false);
  const until = dayBoundary(byId('audit-until').value, true);
  if (user) read.user = user;
  if (actor) read.actor = actor;
  if (action) read.action = action;
  if (since) read.since = since;
  if (until) read.until = until;
  return read;
}

function pageQuery(limit, start) {
  return new URLSearchParams({ limit: String(limit), offset: String(start), ...filters });
}

async function load() {
  try {
    const { data, headers } = await call('GET', `/api/audit?${pageQuery(kPageSize, offset)}`);
    const entries = Array.isArray(data) ? data : [];
    // Without a Link (older servers), a full page may have more after it.
    nextOffset = linkedOffset(headers) ?? (entries.length === kPageSize ? offset + kPageSize : null);
    render(entries);
  } catch (error) {
    notify(explain(error, 'Loading the audit trail'), 'error');
  }
}

// Every row the filters shown match, page after page as the server links them.
async function exportCsv() {
  const button = byId('audit-export');
  button.disabled = true;
  const rows = [['time', 'actor', 'action', 'username', 'success', 'detail', 'changes']];
  try {
    let start = 0;
    while (start !== null && rows.length <= kExportMaxRows) {
      const { data, headers } = await call('GET', `/api/audit?${pageQuery(kExportPageSize, start)}`);
      const entries = Array.isArray(data) ? data : [];
      for (const entry of entries) {
        rows.push([entry.time, entry.actor, entry.action, entry.username,
          entry.success === false ? 'false' : 'true', entry.detail,
          entry.changes && Object.keys(entry.changes).length > 0 ? JSON.stringify(entry.changes) : '']);
      }
      start = entries.length === 0 ? null : linkedOffset(headers);
    }
    downloadText('audit.csv', csvFileText(rows));
    notify(`Saved audit.csv with ${count(rows.length - 1)} entries.`);
  } catch (error) {
    notify(explain(error, 'Exporting the audit trail'), 'error');
  } finally {
    button.disabled = false;
  }
}

export function setUpAuditView() {
  byId('audit-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    filters = readFilters();
    offset = 0;
    previousOffsets = [];
    load();
  });
  byId('audit-export').addEventListener('click', () => {
    filters = readFilters();
    exportCsv();
  });
  byId('audit-prev').addEventListener('click', () => {
    offset = previousOffsets.pop() ?? Math.max(0, offset - kPageSize);
    load();
  });
  byId('audit-next').addEventListener('click', () => {
    if (nextOffset === null) return;
    previousOffsets.push(offset);
    offset = nextOffset;
    load();
  });
}

export const auditView = {
  id: 'view-audit',
  nav: 'audit',
  async enter() {
    await load();
  },
  leave() {},
};

onSignOut(() => {
  offset = 0;
  filters = {};
  nextOffset = null;
  previousOffsets = [];
  for (const id of kFilterIds) byId(id).value = '';
  byId('audit-rows').replaceChildren();
});
