#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/user_attributes.hpp"
#include "authelia/yaml_events.hpp"
#include "platform/result.hpp"

namespace quorvane::authelia {

// One user of Authelia's users file.
struct UserEntry {
  std::string username;
  std::string displayName;  // key "displayname"
  std::string password;     // key "password": the digest, unchanged
  std::string email;        // key "email"
  std::vector<std::string> groups;
  bool disabled = false;
  UserAttributes attributes;  // Authelia 4.39's further keys

  bool operator==(const UserEntry&) const = default;
};

// A user as the writer reads it: views of texts kept by the caller, so that a
// large table can be written without a copy of each text.
struct UserView {
  std::string_view username;
  std::string_view displayName;
  std::string_view password;
  std::string_view email;
  std::span<const std::string_view> groups;
  bool disabled = false;
  const UserAttributes* attributes = nullptr;  // none: no attributes
};

// Every field of a user entry after its username, in the order the users
// file has them: the one list the writer writes (appendUserEntry) and the
// entry cache keys entries by (EntryCache::keyOf), so that a field added
// here reaches both. The visitor takes text(name, value), groups(list),
// flag(name, value) and attributes(attributes or none).
template <typename Visitor>
void forEachEntryField(const UserView& user, Visitor& visitor) {
  visitor.text("displayname", user.displayName);
  visitor.text("password", user.password);
  visitor.text("email", user.email);
  visitor.groups(user.groups);
  visitor.flag("disabled", user.disabled);
  visitor.attributes(user.attributes);
}

// The users file text, byte for byte: "users:" and one entry per user in the
// natural order of usernames (4-space steps, fields displayname, password,
// email, groups, then "disabled: true" only when disabled, then the
// attributes that are set in the order of AttributeText, "address" and
// "extra" as nested mappings, extra names in their natural order), or
// "users: {}" when there are none. Every text is written in a scalar form
// that reads back as exactly itself; extra integers and booleans are YAML
// integers and booleans, a multi-valued extra attribute a sequence. A user
// without attributes is written as before attributes existed.
std::string writeUsersFile(const std::vector<UserEntry>& users);

// Takes the next piece of a text; an error ends the writing.
using TextSink = std::function<platform::Status(std::string_view)>;

// The same text handed to emit in pieces, in order, so that a large file is
// never held whole in memory; returns the first error emit returns.
platform::Status writeUsersFile(const std::vector<UserView>& users, const TextSink& emit);

// Appends one user's entry (the key line and every field) as writeUsersFile
// writes it: what it appends depends on nothing but the user's fields.
void appendUserEntry(std::string& out, const UserView& user);

// The positions of users in the natural order of their usernames.
std::vector<std::size_t> naturalOrder(const std::vector<UserView>& users);

// The same text, the users taken in order, which must be naturalOrder of
// these users (or of the same usernames at the same positions).
platform::Status writeUsersFile(const std::vector<UserView>& users,
                                std::span<const std::size_t> order, const TextSink& emit);

// Keeps the natural order of the last users it was asked about: when the
// next ones have the same usernames at the same positions (as when a sync
// reads a table whose users were changed but none added or removed), the
// order is reused instead of sorted again.
class NaturalOrderCache {
 public:
  const std::vector<std::size_t>& orderOf(const std::vector<UserView>& users);

 private:
  std::string names_;              // the usernames one after the other
  std::vector<std::size_t> ends_;  // where each ends in names_
  std::vector<std::size_t> order_;
};

// Reads a users file with a streaming parser, building the entries without a
// document tree: the mapping under "users", each user's keys (absent ones
// empty or false; the attributes included), other keys ignored. A value of
// the wrong kind (a text for groups, a word that is no boolean for disabled),
// a key given twice (a username, or a known key of one record), text that is
// no YAML, an unknown alias, nesting deeper than a users file needs, or
// aliases that expand far beyond the file's size are errors, which name a
// line and column, never the file's content. Extra attributes are taken as
// Authelia's reader takes them: a plain true or false is a boolean, a plain
// integer an integer, anything else a text.
platform::Result<std::vector<UserEntry>> readUsersFile(std::string_view text);

// Takes the next bytes of a users file into buffer: how many (0 at its end).
// An error ends the reading.
using ByteSource = yaml::ByteSource;

// How reading a users file from a source ended: the users, or an error that
// is either the source's own (sourceFailed) or about the file's content.
struct UsersFileRead {
  platform::Result<std::vector<UserEntry>> users;
  bool sourceFailed = false;
};

// The same, reading the file in blocks as it goes, so that a large file is
// never held whole in memory.
UsersFileRead readUsersFile(const ByteSource& source);

// The users file at path, read that way. Its source's errors read
// "open PATH: reason" or "read PATH: reason".
UsersFileRead readUsersFileAt(const std::string& path);

// Takes each user of a users file as soon as its entry is read, in the
// file's order; an error ends the reading.
using UserSink = std::function<platform::Status(UserEntry&& user)>;

// How visiting a users file ended: as UsersFileRead, without the users.
struct UsersFileVisit {
  platform::Status status;
  bool sourceFailed = false;
};

// Reads a users file as readUsersFile does, handing each entry to onUser
// instead of keeping them all, so that the entries of a large file are never
// held at once. The file is only known to be good once the visit succeeded:
// a later entry can still fail it (a username given twice is found after the
// last entry), so what onUser is given counts only then.
UsersFileVisit visitUsersFile(const ByteSource& source, const UserSink& onUser);
UsersFileVisit visitUsersFileAt(const std::string& path, const UserSink& onUser);
// The same, handing every byte of the file to onBytes as it is read (after a
// visit that succeeded, the rest of the file beyond the users too), so that
// what the entries were read from can be fingerprinted.
UsersFileVisit visitUsersFileAt(const std::string& path, const UserSink& onUser,
                                const std::function<void(std::string_view)>& onBytes);

// The natural order of usernames: true when a comes before b.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace quorvane::authelia
