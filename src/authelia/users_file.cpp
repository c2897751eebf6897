#include "authelia/users_file.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <unordered_map>

#include "authelia/natural_order.hpp"
#include "authelia/utf8.hpp"
#include "authelia/yaml_scalar.hpp"
#include "platform/text.hpp"
#include "platform/yaml_fields.hpp"

namespace quorvane::authelia {
namespace {

// Longer usernames cannot stand as simple keys (readers limit those to 1024
// characters, counted after escaping) and are written as explicit keys.
constexpr std::size_t kSimpleKeyLimit = 128;

// The streaming writer hands on its text in pieces of about this size: large
// enough for few write calls, small enough to stay in the processor's cache.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

constexpr int kFieldIndent = 8;
constexpr int kGroupIndent = 12;
constexpr int kBlockStep = 4;

// Appends "key: value" (the line feed included) for a field at kFieldIndent;
// the caller has written the indentation.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ");
  appendValueScalar(out, value, kFieldIndent + kBlockStep);
}

void appendGroups(std::string& out, std::span<const std::string_view> groups) {
  out.append(kFieldIndent, ' ');
  if (groups.empty()) {
    out += "groups: []\n";
    return;
  }
  out += "groups:\n";
  for (const std::string_view group : groups) {
    out.append(kGroupIndent, ' ').append("- ");
    appendValueScalar(out, group, kGroupIndent + kBlockStep);
  }
}

void appendUser(std::string& out, const UserView& user) {
  if (user.username.size() > kSimpleKeyLimit) {
    // "? key", then ":" and the entry's first field at the fields' column.
    out.append("    ? ").append(keyScalar(user.username)).append("\n    :   ");
  } else {
    out.append("    ").append(keyScalar(user.username)).append(":\n");
    out.append(kFieldIndent, ' ');
  }
  appendField(out, "displayname", user.displayName);
  out.append(kFieldIndent, ' ');
  appendField(out, "password", user.password);
  out.append(kFieldIndent, ' ');
  appendField(out, "email", user.email);
  appendGroups(out, user.groups);
  if (user.disabled) out.append(kFieldIndent, ' ').append("disabled: true\n");
}

// About the size of the file, so that the text is not copied again and again
// while it grows.
std::size_t expectedSize(const std::vector<UserView>& users) {
  constexpr std::size_t kLayoutPerUser = 96;  // indentation, keys, line feeds
  constexpr std::size_t kLayoutPerGroup = 15;
  std::size_t size = 16;
  for (const UserView& user : users) {
    size += kLayoutPerUser + user.username.size() + user.displayName.size() + user.password.size() +
            user.email.size();
    for (const std::string_view group : user.groups) size += kLayoutPerGroup + group.size();
  }
  return size;
}

// A file of a few bytes can describe an enormous document: an alias makes a
// node appear again wherever it is used, and aliases of aliases multiply.
// Reading charges every mapping entry visited and every text taken (its size
// and the cost of holding it) against a budget that a file without aliases
// never reaches, so such a file fails instead of exhausting memory or time.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t fileSize) : left_(kBase + kPerFileByte * fileSize) {}

  platform::Status spend(std::size_t units) {
    if (units > left_) {
      return platform::Error("yaml: document too large: its aliases expand beyond the size limit");
    }
    left_ -= units;
    return platform::success();
  }

  // What holding one text costs besides its characters.
  static constexpr std::size_t kTextCost = sizeof(std::string);

 private:
  static constexpr std::size_t kBase = std::size_t{64} << 20;
  static constexpr std::size_t kPerFileByte = 32;
  std::size_t left_;
};

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

platform::Error duplicateField(const YAML::Node& key, std::string_view field,
                               std::string_view type) {
  return platform::Error(platform::concat("yaml: line ", lineOf(key), ": field ", field,
                                          " already set in type ", type));
}

// A text field of a record: its literal text, charged to the budget.
platform::Status readText(const YAML::Node& node, std::string& into, ReadBudget& budget) {
  auto value = platform::yaml::text(node);
  if (!value) return value.error();
  if (auto spent = budget.spend(ReadBudget::kTextCost + value->size()); !spent) return spent;
  into = std::move(*value);
  return platform::success();
}

platform::Status readGroups(const YAML::Node& node, std::vector<std::string>& into,
                            ReadBudget& budget) {
  // Charge the list's length before reading it, so a long list that is used
  // again and again through an alias is refused before it is copied.
  if (node.IsSequence()) {
    if (auto spent = budget.spend(ReadBudget::kTextCost * node.size()); !spent) return spent;
  }
  auto groups = platform::yaml::textList(node);
  if (!groups) return groups.error();
  std::size_t characters = 0;
  for (const std::string& group : *groups) characters += group.size();
  if (auto spent = budget.spend(characters); !spent) return spent;
  into = std::move(*groups);
  return platform::success();
}

// One user's record: the five known keys, each at most once; other keys are
// passed over.
platform::Status readRecord(const YAML::Node& record, UserEntry& user, ReadBudget& budget) {
  constexpr std::string_view kType = "UserYAML";
  if (auto status = platform::yaml::expectMapping(record, kType); !status) return status;
  if (!record.IsMap()) return platform::success();  // null: every field stays empty
  bool seen[5] = {};
  for (const auto& entry : record) {
    auto key = platform::yaml::text(entry.first);
    if (!key) return key.error();
    if (auto spent = budget.spend(ReadBudget::kTextCost + key->size()); !spent) return spent;
    static constexpr std::string_view kKeys[] = {"displayname", "password", "email", "groups",
                                                 "disabled"};
    const auto* known = std::find(std::begin(kKeys), std::end(kKeys), *key);
    if (known == std::end(kKeys)) continue;
    const auto index = static_cast<std::size_t>(known - std::begin(kKeys));
    if (seen[index]) return duplicateField(entry.first, *key, kType);
    seen[index] = true;
    platform::Status status;
    switch (index) {
      case 0:
        status = readText(entry.second, user.displayName, budget);
        break;
      case 1:
        status = readText(entry.second, user.password, budget);
        break;
      case 2:
        status = readText(entry.second, user.email, budget);
        break;
      case 3:
        status = readGroups(entry.second, user.groups, budget);
        break;
      default: {
        auto disabled = platform::yaml::boolean(entry.second);
        if (!disabled) return disabled.error();
        user.disabled = *disabled;
      }
    }
    if (!status) return status;
  }
  return platform::success();
}

// The value under the document's "users" key (a null node when absent).
platform::Result<YAML::Node> usersNode(const YAML::Node& root, ReadBudget& budget) {
  if (auto status = platform::yaml::expectMapping(root, "UsersFile"); !status)
    return status.error();
  YAML::Node users(YAML::NodeType::Null);
  if (!root.IsMap()) return users;
  bool seen = false;
  for (const auto& entry : root) {
    auto key = platform::yaml::text(entry.first);
    if (!key) return key.error();
    if (auto spent = budget.spend(ReadBudget::kTextCost + key->size()); !spent)
      return spent.error();
    if (*key != "users") continue;
    if (seen) return duplicateField(entry.first, "users", "UsersFile");
    seen = true;
    users = entry.second;
  }
  return users;
}

// The positions of the users in the natural order of their names, each name
// taken once through toName. A stable merge sort: it never reads outside the
// range, whatever the comparison answers.
template <typename ToName, typename Less>
std::vector<std::size_t> sortedPositions(const std::vector<UserView>& users, ToName toName,
                                         Less less) {
  using Name = decltype(toName(std::string_view()));
  std::vector<std::pair<Name, std::size_t>> keyed;
  keyed.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) keyed.emplace_back(toName(users[i].username), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&less](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<std::size_t> positions;
  positions.reserve(keyed.size());
  for (const auto& entry : keyed) positions.push_back(entry.second);
  return positions;
}

std::vector<std::size_t> naturalOrderOf(const std::vector<UserView>& users) {
  const bool allAscii = std::all_of(users.begin(), users.end(),
                                    [](const UserView& user) { return isAscii(user.username); });
  if (allAscii) {
    return sortedPositions(
        users, [](std::string_view name) { return name; }, naturalLessAscii);
  }
  return sortedPositions(
      users, [](std::string_view name) { return codePoints(name); },
      [](const std::u32string& a, const std::u32string& b) { return naturalLessCodePoints(a, b); });
}

}  // namespace

platform::Status writeUsersFile(const std::vector<UserView>& users, const TextSink& emit) {
  if (users.empty()) return emit("users: {}\n");
  const std::vector<std::size_t> order = naturalOrderOf(users);
  std::string piece = "users:\n";
  piece.reserve(kPieceSize + kPieceSize / 4);
  for (const std::size_t index : order) {
    appendUser(piece, users[index]);
    if (piece.size() < kPieceSize) continue;
    if (auto emitted = emit(piece); !emitted) return emitted;
    piece.clear();
  }
  return emit(piece);
}

std::string writeUsersFile(const std::vector<UserEntry>& users) {
  std::vector<std::vector<std::string_view>> groups;
  groups.reserve(users.size());
  std::vector<UserView> views;
  views.reserve(users.size());
  for (const UserEntry& user : users) {
    groups.emplace_back(user.groups.begin(), user.groups.end());
    views.push_back(
        {user.username, user.displayName, user.password, user.email, groups.back(), user.disabled});
  }
  std::string out;
  out.reserve(expectedSize(views));
  (void)writeUsersFile(views, [&out](std::string_view piece) {
    out.append(piece);
    return platform::success();
  });
  return out;
}

platform::Result<std::vector<UserEntry>> readUsersFile(const std::string& text) {
  auto document = platform::yaml::parseDocument(text);
  if (!document) return document.error();
  ReadBudget budget(text.size());
  auto users = usersNode(*document, budget);
  if (!users) return users.error();
  if (auto status = platform::yaml::expectMapping(*users, "map[string]UserYAML"); !status) {
    return status.error();
  }
  std::vector<UserEntry> entries;
  if (!users->IsMap()) return entries;
  std::unordered_map<std::string, int> lineOfName;
  for (const auto& entry : *users) {
    UserEntry user;
    if (auto status = readText(entry.first, user.username, budget); !status) return status.error();
    const auto [previous, added] = lineOfName.emplace(user.username, lineOf(entry.first));
    if (!added) {
      return platform::Error(platform::concat("yaml: line ", lineOf(entry.first), ": mapping key ",
                                              platform::quoted(user.username),
                                              " already defined at line ", previous->second));
    }
    if (auto status = readRecord(entry.second, user, budget); !status) return status.error();
    entries.push_back(std::move(user));
  }
  return entries;
}

}  // namespace quorvane::authelia
