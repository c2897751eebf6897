// The administrator token lives in this tab's sessionStorage only: never in a
// cookie, localStorage or a URL. Closing the tab or signing out forgets it.

const kTokenKey = 'quorvane.token';

export function token() {
  return sessionStorage.getItem(kTokenKey);
}

export function keepToken(value) {
  sessionStorage.setItem(kTokenKey, value);
}

export function forgetToken() {
  sessionStorage.removeItem(kTokenKey);
}
