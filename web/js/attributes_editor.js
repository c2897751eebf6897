// Editing a user's Authelia 4.39 attributes: one field per attribute of the
// users file (the address's parts included) and the declared extra
// attributes as a JSON object. Saving sends the whole set (PATCH
// "attributes" replaces it; empty fields are left out, so all empty clears
// it); the server checks every value with Authelia's own rules, and a
// refusal shows under the field it names ("attributes.locale: ...").

import { byId, el, showFieldError } from './dom.js';

// The attributes as the users file names them, in its order.
const kAttributeFields = [
  { key: 'given_name', label: 'Given name' },
  { key: 'middle_name', label: 'Middle name' },
  { key: 'family_name', label: 'Family name' },
  { key: 'nickname', label: 'Nickname' },
  { key: 'gender', label: 'Gender' },
  { key: 'birthdate', label: 'Birth date', hint: 'YYYY-MM-DD, YYYY or 0000-MM-DD' },
  { key: 'website', label: 'Website', hint: 'an http(s) address', type: 'url' },
  { key: 'profile', label: 'Profile', hint: 'an http(s) address', type: 'url' },
  { key: 'picture', label: 'Picture', hint: 'an http(s) address', type: 'url' },
  { key: 'zoneinfo', label: 'Time zone', hint: 'such as Europe/Paris' },
  { key: 'locale', label: 'Locale', hint: 'a language tag such as en-US' },
  { key: 'phone_number', label: 'Phone number', type: 'tel' },
  { key: 'phone_extension', label: 'Phone extension' },
  { key: 'address.street_address', label: 'Street address', multiline: true },
  { key: 'address.locality', label: 'Locality' },
  { key: 'address.region', label: 'Region' },
  { key: 'address.postal_code', label: 'Postal code' },
  { key: 'address.country', label: 'Country' },
];
const kExtra = { key: 'extra', label: 'Extra attributes (JSON)' };

function fieldId(key) {
  return `user-attr-${key.replace(/[._]/g, '-')}`;
}

function fieldOf(key) {
  return byId(fieldId(key));
}

// Shows text under the field of the attribute key; false for the address or
// a name the form has no field for.
function showAttributeError(key, text) {
  const field = document.getElementById(fieldId(key));
  return field !== null && showFieldError(field, text);
}

export function clearAttributeErrors() {
  for (const { key } of [...kAttributeFields, kExtra]) showAttributeError(key, '');
  const general = byId('user-attributes-error');
  general.textContent = '';
  general.hidden = true;
}

function fieldBlock({ key, label, hint, type, multiline }) {
  const id = fieldId(key);
  const described = [hint ? `${id}-hint` : null, `${id}-error`].filter(Boolean).join(' ');
  const input = multiline
    ? el('textarea', { id, rows: 2, spellcheck: 'false', 'aria-describedby': described })
    : el('input', {
      id, type: type === 'tel' ? 'tel' : 'text', inputmode: type === 'url' ? 'url' : null,
      autocomplete: 'off', spellcheck: 'false', 'aria-describedby': described,
    });
  return el('div', { class: 'field' },
    el('label', { for: id, text: label }),
    input,
    hint ? el('small', { id: `${id}-hint`, class: 'help', text: hint }) : null,
    el('p', { id: `${id}-error`, class: 'error field-error', hidden: true }));
}

// The fields, made once.
export function buildAttributeFields() {
  const extraId = fieldId(kExtra.key);
  byId('user-attributes-fields').replaceChildren(...kAttributeFields.map(fieldBlock));
  byId('user-attributes-extra').replaceChildren(
    el('label', { for: extraId, text: kExtra.label }),
    el('textarea', {
      id: extraId, rows: 4, spellcheck: 'false', 'aria-describedby': `${extraId}-hint ${extraId}-error`,
    }),
    el('small', { id: `${extraId}-hint`, class: 'help' },
      'A JSON object of the names declared under ',
      el('code', { text: 'authentication_backend.file.extra_attributes' }),
      ' in Authelia\u2019s configuration, such as ', el('code', { text: '{"level": 3}' }),
      '; empty for none.'),
    el('p', { id: `${extraId}-error`, class: 'error field-error', hidden: true }));
}

function valueAt(attributes, key) {
  const [outer, inner] = key.split('.');
  const value = inner ? attributes?.[outer]?.[inner] : attributes?.[outer];
  return typeof value === 'string' ? value : '';
}

// Fills the fields with the user's attributes as the server has them.
export function fillAttributeFields(attributes) {
  clearAttributeErrors();
  for (const { key } of kAttributeFields) fieldOf(key).value = valueAt(attributes, key);
  const entries = Object.entries(attributes?.extra ?? {});
  const extra = fieldOf(kExtra.key);
  extra.value = entries.length === 0 ? '' : extraText(entries);
  extra.rows = Math.min(12, Math.max(4, entries.length + 2));
}

// The extra attributes as JSON, one name to a line.
function extraText(entries) {
  const lines = entries.map(([name, value]) => `  ${JSON.stringify(name)}: ${JSON.stringify(value)}`);
  return `{\n${lines.join(',\n')}\n}`;
}

// The attributes the fields hold, as PATCH takes them; null (with the
// problem shown under the field) when the extra attributes are not a JSON
// object.
export function readAttributeFields() {
  const attributes = {};
  for (const { key } of kAttributeFields) {
    const value = fieldOf(key).value.trim();
    if (!value) continue;
    const [outer, inner] = key.split('.');
    if (inner) {
      attributes[outer] ??= {};
      attributes[outer][inner] = value;
    } else attributes[outer] = value;
  }
  const extraText = fieldOf(kExtra.key).value.trim();
  if (extraText) {
    let extra;
    try {
      extra = JSON.parse(extraText);
    } catch (error) {
      showAttributeError(kExtra.key, `This is not JSON: ${error.message}. Write an object such as {"level": 3}.`);
      return null;
    }
    if (extra === null || typeof extra !== 'object' || Array.isArray(extra)) {
      showAttributeError(kExtra.key, 'Write a JSON object of names and values, such as {"level": 3}.');
      return null;
    }
    if (Object.keys(extra).length > 0) attributes.extra = extra;
  }
  return attributes;
}

// What a refusal says of one attribute: "Invalid member \"attributes\":
// attributes.address.locality: too long (max 65536 bytes)" names
// "address.locality" with "too long (max 65536 bytes)"; every refusal of an
// extra attribute ("attributes.extra.level: must be an integer",
// "attributes.extra: \"x\" is not declared ...") names the extra field, with
// what follows "attributes.". None when it names no field of the form.
export function attributeRefusal(message) {
  const match = /\battributes\.(([a-z_]+)(?:\.([A-Za-z0-9_.-]+))?): (.*)$/s.exec(message || '');
  if (!match) return null;
  const [, path, outer, , cause] = match;
  if (outer === 'extra') return { key: kExtra.key, cause: `${path}: ${cause}` };
  return kAttributeFields.some((field) => field.key === path) ? { key: path, cause } : null;
}

// Shows the server's refusal under the field it names, or under the form;
// returns the element that should get the focus.
export function showAttributeRefusal(serverMessage) {
  const refusal = attributeRefusal(serverMessage);
  if (refusal && showAttributeError(refusal.key, `The server refused this: ${refusal.cause}.`)) {
    return fieldOf(refusal.key);
  }
  const general = byId('user-attributes-error');
  general.textContent = `The server refused the attributes: ${serverMessage || 'no reason given'}.`;
  general.hidden = false;
  return fieldOf(kAttributeFields[0].key);
}

// Clears the error of a field once it is changed.
export function clearErrorOnInput(event) {
  const error = document.getElementById(`${event.target.id}-error`);
  if (error && !error.hidden) showFieldError(event.target, '');
}

// The first field that shows an error, for the focus.
export function firstInvalidField() {
  return document.querySelector('#user-attributes-form [aria-invalid="true"]');
}
