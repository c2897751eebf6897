// Account expiry dates between the API's RFC 3339 texts and what the page
// shows and takes: the browser's date and time fields hold a local time
// without an offset ("2027-03-31T18:00"), which goes to the server with the
// browser's offset at that moment ("2027-03-31T18:00:00+02:00"). The API's
// other times show in the same local time.

const kLocalInput = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/;

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// An offset from UTC as RFC 3339 writes it: "+02:00", "-05:30", "+00:00".
function offsetText(date) {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes < 0 ? '-' : '+';
  const whole = Math.abs(minutes);
  return `${sign}${twoDigits(Math.floor(whole / 60))}:${twoDigits(whole % 60)}`;
}

// The RFC 3339 text of a local date and time as a datetime-local field
// gives it; null when it is no such time. A time the clocks skip (the hour
// of a spring change) moves forward as the browser does, and the text says
// the time that is meant.
export function rfc3339FromLocalInput(value) {
  const match = kLocalInput.exec(value || '');
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1).map((part) => Number(part ?? 0));
  const date = new Date(year, month - 1, day, hour, minute, second);
  // No such day (31 February): the Date went on into the next month.
  if (Number.isNaN(date.getTime()) || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`
    + `T${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`
    + offsetText(date);
}

// The value of a datetime-local field for an RFC 3339 text: the local time
// to the minute; '' for a text that is no date-time.
export function localInputValue(text) {
  const date = new Date(text);
  if (!text || Number.isNaN(date.getTime())) return '';
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`
    + `T${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

// A date and time from the API as the browser writes local times; the text
// itself when it is no date.
export function localDateTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

// An expiry as the page shows it: the local date and time, "(passed)" once
// it has come.
export function expiryText(text, now = new Date()) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const shown = date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return date <= now ? `${shown} (passed)` : shown;
}

// The browser's time zone, as the fields' help names it.
export function localZoneName() {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return zone ? `${zone}, UTC${offsetText(new Date())}` : `UTC${offsetText(new Date())}`;
}
