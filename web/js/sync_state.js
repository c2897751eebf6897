// The users file's sync state in the bar under the header: when the last
// sync ran, whether it worked (or its error), and how many changes wait.
// Asked every 15 seconds while signed in, and soon after each change.

import { ApiError, call } from './api.js';
import { capabilities, kMissingText } from './capabilities.js';
import { byId } from './dom.js';

const kPollMilliseconds = 15000;
let pollTimer = null;
let soonTimers = [];

function firstOf(data, names) {
  for (const name of names) {
    if (data[name] !== undefined && data[name] !== null && data[name] !== '') return data[name];
  }
  return undefined;
}

function localTime(text) {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? String(text) : when.toLocaleString();
}

// The answer's members are read by the names a sync state has: time,
// success, error and the changes waiting.
export function describeSync(data) {
  if (!data || typeof data !== 'object') return { text: 'unknown', failed: false };
  const time = firstOf(data, ['time', 'last_attempt', 'last_sync', 'attempted_at', 'timestamp', 'at']);
  const success = firstOf(data, ['success', 'ok', 'last_success']);
  const error = firstOf(data, ['error', 'last_error', 'message']);
  const waiting = firstOf(data, ['pending', 'waiting', 'pending_changes', 'changes_waiting', 'queued']);
  const parts = [];
  if (time === undefined) parts.push('no sync yet');
  else if (success === false) {
    parts.push(`last sync failed at ${localTime(time)}: ${error ?? 'unknown error'}; it is retried by itself`);
  } else parts.push(`synced at ${localTime(time)}`);
  if (typeof waiting === 'number' && waiting > 0) {
    parts.push(`${waiting} change${waiting === 1 ? '' : 's'} waiting`);
  }
  return { text: parts.join('; '), failed: success === false };
}

export async function refreshSyncState() {
  const bar = byId('sync-state');
  const summary = byId('sync-summary');
  bar.hidden = false;
  if (capabilities.sync === false) {
    bar.className = 'sync unknown';
    summary.textContent = kMissingText.sync;
    byId('sync-refresh').hidden = true;
    return;
  }
  try {
    const { data } = await call('GET', '/api/sync');
    capabilities.sync = true;
    const { text, failed } = describeSync(data);
    bar.className = failed ? 'sync failed' : 'sync ok';
    summary.textContent = text;
    byId('sync-refresh').hidden = false;
  } catch (error) {
    if (error instanceof ApiError && error.missingRoute) {
      capabilities.sync = false;
      return refreshSyncState();
    }
    bar.className = 'sync unknown';
    summary.textContent = 'sync state unknown (the server did not answer); it is asked again shortly.';
  }
  return undefined;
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
