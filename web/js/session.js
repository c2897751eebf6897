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

// What each view read with the token, it forgets itself at sign-out: a view
// gives here, once, how to forget its state.
const forgetters = [];

export function onSignOut(forget) {
  forgetters.push(forget);
}

export function forgetViewState() {
  for (const forget of forgetters) forget();
}
