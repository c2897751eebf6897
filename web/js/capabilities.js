// Which of the newer API routes this server offers. The page is built for
// all of them; where one is missing (the router's plain 404 or 405) the
// feature steps aside with a note instead of failing. Every probe is free of
// side effects: a GET, or a method the route refuses, whose 405 lists the
// methods it has.

import { ApiError, call } from './api.js';

export const capabilities = {
  sync: null, // GET /api/sync
  groups: null, // GET /api/groups
  audit: null, // GET /api/audit
  patch: null, // PATCH /api/users/{username}
  reset: null, // POST /api/users/{username}/password-reset
  listQuery: null, // q, group, disabled, limit, offset on GET /api/users (known after a list)
  jobs: null, // Prefer: respond-async on POST /api/users/bulk (known after a bulk request)
};

export const kMissingText = {
  sync: 'sync state not shown: this server does not offer GET /api/sync yet.',
  groups: 'This server does not offer GET /api/groups yet: the groups are gathered from the users list.',
  audit: 'The audit trail needs GET /api/audit, which this server does not offer yet.',
  patch: 'Changing a user needs PATCH /api/users/{username}, which this server does not offer yet.',
  reset: 'Resetting a password needs POST /api/users/{username}/password-reset, which this server does not offer yet.',
};

// true when the call succeeds, false when the route is missing, null when
// something else went wrong (asked again later).
async function offered(method, path, answerMeansOffered = () => false) {
  try {
    await call(method, path);
    return true;
  } catch (error) {
    if (!(error instanceof ApiError)) return null;
    if (answerMeansOffered(error)) return true;
    if (error.missingRoute) return false;
    return null;
  }
}

// A route that exists for another method answers 405; a missing one 404.
function refusedMethod(error) {
  return error.status === 405;
}

export async function probeCapabilities() {
  const probe = '-';
  const [audit, reset, patch] = await Promise.all([
    offered('GET', '/api/audit?limit=1'),
    offered('GET', `/api/users/${probe}/password-reset`, refusedMethod),
    (async () => {
      try {
        await call('PUT', `/api/users/${probe}`);
        return null;
      } catch (error) {
        if (!(error instanceof ApiError) || error.status !== 405 || !error.missingRoute) return null;
        return /(^|[ ,])PATCH([ ,]|$)/.test(error.allow || '');
      }
    })(),
  ]);
  capabilities.audit = audit;
  capabilities.reset = reset;
  capabilities.patch = patch;
}
