// What a group name may be: the server's own rule (checkGroupName in
// src/api/user_rules), so that the page flags exactly the names the server
// would refuse. Not empty, no control character (C0, DEL or C1), none of
// , " [ ] (the users file's group list could not keep the name as itself),
// no blank at either end, at most 65536 bytes of UTF-8.

const kForbidden = /[,"[\]]/;
const kControl = /[\u0000-\u001f\u007f-\u009f]/;
const kMaxBytes = 65536;

// The groups of a list typed as "admins; dev; admins": each name trimmed,
// empty ones left out, each kept once where it first shows.
export function groupList(text) {
  const groups = [];
  for (const part of text.split(';')) {
    const name = part.trim();
    if (name && !groups.includes(name)) groups.push(name);
  }
  return groups;
}

// Why the server would refuse the name, or '' when it would take it.
export function groupNameProblem(name) {
  if (name === '') return 'a group name is empty';
  if (kForbidden.test(name) || kControl.test(name)) {
    return `group \u201c${name}\u201d may not hold , " [ ] or control characters`;
  }
  if (name.startsWith(' ') || name.endsWith(' ')) {
    return `group \u201c${name}\u201d may not begin or end with a blank`;
  }
  if (new TextEncoder().encode(name).length > kMaxBytes) {
    return `group \u201c${name.slice(0, 32)}\u2026\u201d is longer than ${kMaxBytes} bytes`;
  }
  return '';
}
