#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"

namespace quorvane::authelia {

// Lets test failures show entries field by field.
inline void PrintTo(const UserEntry& user, std::ostream* out) {
  *out << "{username " << ::testing::PrintToString(user.username) << ", displayname "
       << ::testing::PrintToString(user.displayName) << ", password "
       << ::testing::PrintToString(user.password) << ", email "
       << ::testing::PrintToString(user.email) << ", groups "
       << ::testing::PrintToString(user.groups) << ", disabled " << user.disabled << "}";
}

}  // namespace quorvane::authelia

namespace quorvane::authelia::testing {

// The text of a state file as builds before the database kept the state
// wrote it beside the database.
inline std::string legacyStateText(const UsersState& state) {
  std::ostringstream text;
  text << "quorvane users-state 2\npath " << state.usersPath << "\n"
       << state.fingerprint.size << " " << std::hex << state.fingerprint.hash << "\n";
  for (const std::uint64_t entry : state.entries) text << entry << "\n";
  return text.str();
}

inline UserEntry makeUser(std::string username, std::string displayName = "",
                          std::string password = "", std::string email = "",
                          std::vector<std::string> groups = {}, bool disabled = false) {
  UserEntry user;
  user.username = std::move(username);
  user.displayName = std::move(displayName);
  user.password = std::move(password);
  user.email = std::move(email);
  user.groups = std::move(groups);
  user.disabled = disabled;
  return user;
}

// A sink that appends every piece written to text.
inline TextSink appendingTo(std::string& text) {
  return [&text](std::string_view piece) {
    text.append(piece);
    return platform::success();
  };
}

// The users a text reads as, expecting it to read.
inline std::vector<UserEntry> readOk(const std::string& text) {
  auto users = readUsersFile(text);
  EXPECT_TRUE(users.ok()) << users.error().message();
  return users.ok() ? *users : std::vector<UserEntry>{};
}

// The error a text reads with, expecting it to fail.
inline std::string readError(const std::string& text) {
  auto users = readUsersFile(text);
  EXPECT_FALSE(users.ok()) << "read " << users->size() << " users";
  return users.ok() ? "" : users.error().message();
}

}  // namespace quorvane::authelia::testing
