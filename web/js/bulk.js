// Sending many users to a route that takes up to 1,000 a request, with
// progress: creating them (POST /api/users/bulk) and one action on them
// (POST /api/users/actions). Each batch asks for an asynchronous job
// (Prefer: respond-async): the server answers 202 and a job address polled
// until the job ends. When it cannot start a job now (503: its places are
// taken until jobs end or their results are read), the rest go in small
// plain requests, answered at once, so the progress still moves. The job is
// forgotten on the server as soon as its result (with the placeholder
// passwords) is read.

import { call } from './api.js';

const kMaxBatch = 1000; // the server's limit per request, for both routes
const kSynchronousBatch = 10; // small enough for the progress to move
const kPollMilliseconds = 500;

export class JobLost extends Error {}

function sleep(milliseconds) {
  return new Promise((resolve) => { setTimeout(resolve, milliseconds); });
}

// The job's path from a Location header: only a job of this server is followed.
function jobPath(location) {
  try {
    const url = new URL(location, window.location.origin);
    if (url.origin === window.location.origin && url.pathname.startsWith('/api/jobs/')) return url.pathname;
  } catch {
    // an address that does not parse names no job
  }
  return null;
}

async function followJob(locationHeader, onDone) {
  const location = locationHeader ? jobPath(locationHeader) : null;
  if (!location) throw new JobLost('the server accepted the users but named no job to follow');
  for (;;) {
    let job;
    try {
      ({ data: job } = await call('GET', location));
    } catch (error) {
      if (error.status === 404 && !error.missingRoute) {
        throw new JobLost('the server no longer knows the job (it may have restarted)');
      }
      throw error;
    }
    onDone(Number(job?.done) || 0);
    if (job?.status === 'finished') {
      call('DELETE', location).catch(() => {});
      return job.result;
    }
    if (job?.status === 'interrupted') {
      throw new JobLost(`the server stopped during the job after ${job.done ?? 'some'} of ${job.total ?? 'the'} users`);
    }
    await sleep(kPollMilliseconds);
  }
}

// A user as the request carries it; "reuse" once the administrator agreed
// to give a deleted username to someone new.
function requestUser(user) {
  const request = { username: user.username, display_name: user.display_name, email: user.email, groups: user.groups };
  if (user.expires_at) request.expires_at = user.expires_at;
  if (user.reuse) request.reuse = true;
  return request;
}

// What a creation would do with each user now, in order, from the server's
// dry run (POST /api/users/bulk?dry_run=true): {status, deletedOn}. The
// status is "would be created", or why not ("user already exists",
// "validation failed: ..." with Authelia's own rules, "username recently
// deleted: ..."); deletedOn, the day a username was deleted before, if it
// was. Nothing is created.
export async function checkUsers(users) {
  const checks = [];
  for (let start = 0; start < users.length; start += kMaxBatch) {
    const part = users.slice(start, start + kMaxBatch);
    const response = await call('POST', '/api/users/bulk?dry_run=true', {
      body: { users: part.map(requestUser) },
    });
    const entries = Array.isArray(response.data?.users) ? response.data.users : [];
    checks.push(...part.map((_, i) => ({
      status: String(entries[i]?.status ?? 'not checked by the server'),
      deletedOn: typeof entries[i]?.deleted_on === 'string' ? entries[i].deleted_on : null,
    })));
  }
  return checks;
}

// Sends the items in batches to path, each batch's body made by
// bodyOf(part); onProgress(handled, total) after each step. Returns
// {outcomes, error, handled}: the server's entry per item handled (its
// answer's "users"), in order, and the error that stopped it early, if one
// did.
async function sendInBatches(path, items, bodyOf, onProgress) {
  const outcomes = [];
  let handled = 0;
  let jobsRefused = false; // for the rest of this run
  const batchSize = () => (jobsRefused ? kSynchronousBatch : kMaxBatch);
  onProgress(0, items.length);
  while (handled < items.length) {
    const part = items.slice(handled, handled + batchSize());
    const askForJob = !jobsRefused;
    try {
      const response = await call('POST', path, {
        body: bodyOf(part),
        headers: askForJob ? { Prefer: 'respond-async' } : {},
      });
      let result = response.data;
      if (response.status === 202) {
        const start = handled;
        result = await followJob(response.headers.get('Location'),
          (done) => onProgress(Math.min(start + done, items.length), items.length));
      }
      outcomes.push(...(Array.isArray(result?.users) ? result.users : []));
    } catch (error) {
      if (askForJob && error.status === 503) {
        // No job now: nothing of this part was done; send it again without asking for one.
        jobsRefused = true;
        continue;
      }
      return { outcomes, error, handled };
    }
    handled += part.length;
    onProgress(handled, items.length);
  }
  return { outcomes, error: null, handled };
}

// Creates the users; as sendInBatches.
export function createUsers(users, onProgress) {
  return sendInBatches('/api/users/bulk', users, (part) => ({ users: part.map(requestUser) }), onProgress);
}

// One action on the users named (disable, enable, delete, add_groups,
// remove_groups, reset_password; groups for the two that take them); as
// sendInBatches, each entry {username, status, placeholder_password?}.
export function actOnUsers(action, usernames, groups, onProgress) {
  const bodyOf = (part) => (groups ? { action, usernames: part, groups } : { action, usernames: part });
  return sendInBatches('/api/users/actions', usernames, bodyOf, onProgress);
}
