// Arbitrary bytes as a users file: reading must end (with users or an error)
// without crashing, hanging or exhausting memory. A file that reads and holds
// only UTF-8 texts must survive being written and read again unchanged, in
// the natural order of its usernames.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "authelia/users_file.hpp"
#include "platform/utf8.hpp"

namespace {

using quorvane::authelia::UserEntry;

bool allUtf8(const std::vector<UserEntry>& users) {
  for (const UserEntry& user : users) {
    for (const std::string* text :
         {&user.username, &user.displayName, &user.password, &user.email}) {
      if (!quorvane::platform::isValidUtf8(*text)) return false;
    }
    for (const std::string& group : user.groups) {
      if (!quorvane::platform::isValidUtf8(group)) return false;
    }
    for (const auto field : quorvane::authelia::allAttributeTexts()) {
      if (!quorvane::platform::isValidUtf8(user.attributes.text(field))) return false;
    }
    for (const auto& extra : user.attributes.extra()) {
      if (!quorvane::platform::isValidUtf8(extra.name)) return false;
      for (const auto& item : extra.value.items) {
        const auto* text = std::get_if<std::string>(&item);
        if (text != nullptr && !quorvane::platform::isValidUtf8(*text)) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto users = quorvane::authelia::readUsersFile(text);
  if (!users.ok() || !allUtf8(*users)) return 0;
  std::vector<UserEntry> expected = *users;
  std::stable_sort(expected.begin(), expected.end(), [](const UserEntry& a, const UserEntry& b) {
    return quorvane::authelia::naturalLess(a.username, b.username);
  });
  auto again = quorvane::authelia::readUsersFile(quorvane::authelia::writeUsersFile(*users));
  if (!again.ok() || *again != expected) std::abort();
  return 0;
}
