#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};

// The users file text, byte for byte: "users:" and one entry per user in the
// natural order of usernames (4-space steps, fields displayname, password,
// email, groups, then "disabled: true" only when disabled), or "users: {}"
// when there are none. Every text is written in a scalar form that reads back
// as exactly itself.
std::string writeUsersFile(const std::vector<UserEntry>& users);

// Takes the next piece of a text; an error ends the writing.
using TextSink = std::function<platform::Status(std::string_view)>;

// The same text handed to emit in pieces, in order, so that a large file is
// never held whole in memory; returns the first error emit returns.
platform::Status writeUsersFile(const std::vector<UserView>& users, const TextSink& emit);

// Reads a users file: the mapping under "users", each user's five keys
// (absent ones empty or false), other keys ignored. A value of the wrong kind
// (a text for groups, a word that is no boolean for disabled) is an error, and
// so is text that is no YAML.
platform::Result<std::vector<UserEntry>> readUsersFile(const std::string& text);

// The natural order of usernames: true when a comes before b.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace quorvane::authelia
