// The users file's sync state in the bar under the header: when the last
// sync ran, whether it worked (or its error, or the users Authelia would
// refuse in the file it wrote), and how many changes wait.
// Asked every 15 seconds while signed in, and soon after each change.

import { call } from './api.js';
import { byId } from './dom.js';

const kPollMilliseconds = 15000;
let pollTimer = null;
let soonTimers = [];

function localTime(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text) : when.toLocaleString();
}

// How many refused users the bar names; the rest are counted.
const kRefusalsShown = 3;

// "Authelia would refuse the users file: 2 users (bob: reason; carol: reason)".
function describeRefusals(attempt) {
  const count = attempt.refused_count;
  const users = Array.isArray(attempt.refused_users) ? attempt.refused_users : [];
  const named = users.slice(0, kRefusalsShown)
    .map((user) => (user.username ? `${user.username}: ${user.reason}` : String(user.reason)));
  const more = count > named.length ? `; and ${count - named.length} more` : '';
  return `but Authelia would refuse the users file, so it keeps its previous users or does not start: `
    + `${count} user${count === 1 ? '' : 's'} (${named.join('; ')}${more})`;
}

// GET /api/sync answers {"last_attempt": {"time", "success", "error",
// "refused_count" and "refused_users" when Authelia would refuse the file}
// or null, "changes_waiting": n, "next_retry": time when a failed sync waits}.
export function describeSync(data) {
  if (!data || typeof data !== 'object') return { text: 'unknown', failed: false, neutral: true };
  const attempt = data.last_attempt;
  const waiting = data.changes_waiting;
  const refused = attempt?.success !== false && attempt?.refused_count > 0;
  const parts = [];
  if (!attempt) parts.push('no sync yet');
  else if (attempt.success === false) {
    const retry = data.next_retry ? ` at ${localTime(data.next_retry)}` : '';
    parts.push(`last sync failed at ${localTime(attempt.time)}: ${attempt.error || 'unknown error'}; ` +
               `it is retried by itself${retry}`);
  } else if (refused) {
    parts.push(`synced at ${localTime(attempt.time)}, ${describeRefusals(attempt)}`);
  } else parts.push(`synced at ${localTime(attempt.time)}`);
  if (typeof waiting === 'number' && waiting > 0) {
    parts.push(`${waiting} change${waiting === 1 ? '' : 's'} waiting`);
  }
  return {
    text: parts.join('; '), failed: attempt?.success === false || refused, neutral: !attempt,
  };
}

export async function refreshSyncState() {
  const bar = byId('sync-state');
  const summary = byId('sync-summary');
  bar.hidden = false;
  try {
    const { data } = await call('GET', '/api/sync');
    const { text, failed, neutral } = describeSync(data);
    bar.className = failed ? 'sync failed' : neutral ? 'sync unknown' : 'sync ok';
    summary.textContent = text;
    byId('sync-refresh').hidden = false;
  } catch {
    bar.className = 'sync unknown';
    summary.textContent = 'sync state unknown (the server did not answer); it is asked again shortly.';
  }
}

export function startSyncState() {
  stopSyncState();
  byId('sync-refresh').onclick = () => refreshSyncState();
  refreshSyncState();
  pollTimer = setInterval(refreshSyncState, kPollMilliseconds);
}

// After a change the sync runs within moments: ask again twice.
export function refreshSyncSoon() {
  for (const timer of soonTimers) clearTimeout(timer);
  soonTimers = [setTimeout(refreshSyncState, 1500), setTimeout(refreshSyncState, 5000)];
}

export function stopSyncState() {
  if (pollTimer) clearInterval(pollTimer);
  for (const timer of soonTimers) clearTimeout(timer);
  pollTimer = null;
  soonTimers = [];
  byId('sync-state').hidden = true;
}
