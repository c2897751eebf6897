// Arbitrary bytes cut into users (username, the three text fields, groups,
// the disabled flag, the attributes): the written file must read back as exactly those users
// in the natural order of their usernames. Bytes that are not UTF-8 are left
// out of the texts (such texts cannot reach the writer).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "authelia/users_file.hpp"
#include "platform/utf8.hpp"

namespace {

using quorvane::authelia::UserEntry;

// Texts are mostly short; now and then one is long enough to need an
// explicit key or to test long lines.
std::string takeText(FuzzedDataProvider& input) {
  const std::string bytes = input.ConsumeRandomLengthString(input.ConsumeBool() ? 300 : 24);
  std::string text;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = quorvane::platform::decodeUtf8(bytes, pos);
    if (c.valid) text.append(bytes, pos, c.length);
    pos += c.length;
  }
  return text;
}

quorvane::authelia::ExtraScalar takeScalar(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return input.ConsumeIntegral<std::int64_t>();
    case 1:
      return input.ConsumeBool();
    default:
      return takeText(input);
  }
}

// Now and then some of the attributes, extra ones of every kind among them.
quorvane::authelia::UserAttributes takeAttributes(FuzzedDataProvider& input) {
  using namespace quorvane::authelia;
  UserAttributes attributes;
  if (!input.ConsumeBool()) return attributes;
  for (const AttributeText field : allAttributeTexts()) {
    if (input.ConsumeIntegralInRange(0, 3) == 0) attributes.setText(field, takeText(input));
  }
  for (int extra = input.ConsumeIntegralInRange(0, 3); extra > 0; --extra) {
    std::string name = takeText(input);
    if (input.ConsumeBool()) {
      attributes.setExtra(std::move(name), ExtraValue::single(takeScalar(input)));
    } else {
      std::vector<ExtraScalar> items;
      for (int item = input.ConsumeIntegralInRange(0, 3); item > 0; --item) {
        items.push_back(takeScalar(input));
      }
      attributes.setExtra(std::move(name), ExtraValue::sequence(std::move(items)));
    }
  }
  return attributes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<UserEntry> users;
  std::set<std::string> names;
  const int count = input.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count; ++i) {
    UserEntry user;
    user.username = takeText(input);
    user.displayName = takeText(input);
    user.password = takeText(input);
    user.email = takeText(input);
    for (int groups = input.ConsumeIntegralInRange(0, 4); groups > 0; --groups) {
      user.groups.push_back(takeText(input));
    }
    user.disabled = input.ConsumeBool();
    user.attributes = takeAttributes(input);
    // Usernames are unique in the database the file is written from.
    if (!names.insert(user.username).second) continue;
    users.push_back(std::move(user));
  }
  std::vector<UserEntry> expected = users;
  std::stable_sort(expected.begin(), expected.end(), [](const UserEntry& a, const UserEntry& b) {
    return quorvane::authelia::naturalLess(a.username, b.username);
  });
  auto read = quorvane::authelia::readUsersFile(quorvane::authelia::writeUsersFile(users));
  if (!read.ok() || *read != expected) std::abort();
  return 0;
}
