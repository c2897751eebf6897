// Calls to the service's JSON API with the tab's token. Answers come back as
// {status, data, headers}; failures as ApiError with a message that says what
// to do. An answer from no route of the API (a plain-text 404 or 405, as
// opposed to the API's JSON errors: a proxy in front of the service that does
// not pass the path on) is marked `missingRoute`.

import { token } from './session.js';

export class ApiError extends Error {
  constructor(status, serverMessage, { missingRoute = false, retryAfter = null } = {}) {
    super(serverMessage || `HTTP ${status}`);
    this.status = status;
    this.serverMessage = serverMessage;
    this.missingRoute = missingRoute;
    this.retryAfter = retryAfter;
  }
}

let unauthorizedListener = null;

// Called with the error when the server refuses the stored token, so the
// page can sign out.
export function onUnauthorized(listener) {
  unauthorizedListener = listener;
}

// An address of the API from texts and named segments, each [literal,
// value]: apiPath('/api/groups/', ['name', group], '/members'). Browsers turn
// a path segment "." or ".." (even escaped) into a path step, so those two
// values go in the query parameter the routes read when the segment is the
// literal name ("username", "name").
export function apiPath(...parts) {
  const query = new URLSearchParams();
  const path = parts.map((part) => {
    if (typeof part === 'string') return part;
    const [literal, value] = part;
    if (value !== '.' && value !== '..') return encodeURIComponent(value);
    query.set(literal, value);
    return literal;
  }).join('');
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

// The user's address.
export function userPath(username, suffix = '') {
  return apiPath('/api/users/', ['username', username], suffix);
}

// The group's address.
export function groupPath(group, suffix = '') {
  return apiPath('/api/groups/', ['name', group], suffix);
}

async function readBody(response) {
  const text = await response.text();
  const type = response.headers.get('Content-Type') || '';
  if (!type.startsWith('application/json')) return { json: false, text };
  if (!text) return { json: true, data: null };
  try {
    return { json: true, data: JSON.parse(text) };
  } catch {
    return { json: false, text };
  }
}

// options: body (sent as JSON), headers, token (instead of the stored one),
// quietUnauthorized (a 401 is the caller's business, as when signing in).
export async function call(method, path, options = {}) {
  const headers = new Headers(options.headers || {});
  headers.set('Accept', 'application/json');
  const bearer = options.token ?? token();
  if (bearer) headers.set('Authorization', `Bearer ${bearer}`);
  let body;
  if (options.body !== undefined) {
    headers.set('Content-Type', 'application/json');
    body = JSON.stringify(options.body);
  }
  let response;
  try {
    response = await fetch(path, {
      method, headers, body, cache: 'no-store', credentials: 'omit', redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
  } catch {
    throw new ApiError(0, '');
  }
  const read = await readBody(response);
  if (response.ok) {
    return {
      status: response.status, data: read.data ?? null, text: read.json ? '' : read.text,
      headers: response.headers,
    };
  }

  const serverMessage = read.json ? (read.data?.error?.message ?? '') : (read.text || '').trim();
  const error = new ApiError(response.status, serverMessage, {
    missingRoute: !read.json && (response.status === 404 || response.status === 405),
    retryAfter: response.headers.get('Retry-After'),
  });
  if (response.status === 401 && !options.quietUnauthorized && unauthorizedListener) {
    unauthorizedListener(error);
  }
  throw error;
}

// "<what> failed: <why>. <what to do>."
export function explain(error, what) {
  if (!(error instanceof ApiError)) {
    return `${what} failed: ${error?.message || error}. Reload the page and try again.`;
  }
  const said = error.serverMessage ? ` (the server said: ${error.serverMessage})` : '';
  if (error.missingRoute) {
    return `${what} failed: the answer came from no route of Quorvane's API (HTTP ${error.status}). `
      + 'Check that a proxy in front of Quorvane passes every path under /api/ to it.';
  }
  switch (true) {
    case error.status === 0:
      return `${what} failed: the server did not answer. Check that Quorvane is running and reachable, then try again.`;
    case error.status === 401:
      return `${what} failed: the server refused the token${said}. Sign in again with a valid administrator token.`;
    case error.status === 403:
      return `${what} failed: this token may not do that${said}. Ask for a token that may.`;
    case error.status === 404:
      return `${what} failed: not found${said}. Someone may have changed or deleted it; reload the list.`;
    case error.status === 413:
      return `${what} failed: the request is too large for the server${said}. Send fewer users at once.`;
    case error.status === 429: {
      const wait = /^\d+$/.test(error.retryAfter || '') ? `${error.retryAfter} seconds` : 'a minute';
      return `${what} failed: too many attempts${said}. Wait ${wait}, then try again.`;
    }
    case error.status >= 400 && error.status < 500:
      return `${what} failed: the server refused it${said}. Correct it and try again.`;
    default:
      return `${what} failed: the server had an error${said}. Try again; if it keeps failing, look at the service's log.`;
  }
}
