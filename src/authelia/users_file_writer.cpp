#include "authelia/users_file.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <numeric>

#include "authelia/natural_order.hpp"
#include "authelia/yaml_scalar.hpp"
#include "platform/parallel.hpp"
#include "platform/utf8.hpp"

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

// "key:" for a mapping entry at indent, as a simple key or, when too long
// for one, as "? key" and a line holding ":" (what follows ":" is the
// caller's).
void appendKey(std::string& out, std::string_view key, int indent) {
  out.append(static_cast<std::size_t>(indent), ' ');
  if (key.size() > kSimpleKeyLimit) {
    out.append("? ").append(keyScalar(key)).push_back('\n');
    out.append(static_cast<std::size_t>(indent), ' ');
  } else {
    out.append(keyScalar(key));
  }
  out.push_back(':');
}

// One extra value (a line feed included); a text as any other value, with
// the indentation of the line that holds it.
void appendExtraScalar(std::string& out, const ExtraScalar& scalar, int indent) {
  if (const auto* text = std::get_if<std::string>(&scalar)) {
    appendValueScalar(out, *text, indent + kBlockStep);
  } else if (const auto* integer = std::get_if<std::int64_t>(&scalar)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *integer).ptr;
    out.append(digits, end).push_back('\n');
  } else {
    out.append(std::get<bool>(scalar) ? "true\n" : "false\n");
  }
}

void appendExtra(std::string& out, const std::vector<ExtraAttribute>& extra) {
  constexpr int kIndent = kFieldIndent + kBlockStep;
  out.append(kFieldIndent, ' ').append("extra:\n");
  for (const ExtraAttribute& attribute : extra) {
    appendKey(out, attribute.name, kIndent);
    const ExtraValue& value = attribute.value;
    if (!value.multiValued) {
      out.push_back(' ');
      appendExtraScalar(out, value.items.at(0), kIndent);
    } else if (value.items.empty()) {
      out.append(" []\n");
    } else {
      out.push_back('\n');
      for (const ExtraScalar& item : value.items) {
        out.append(kIndent + kBlockStep, ' ').append("- ");
        appendExtraScalar(out, item, kIndent + kBlockStep);
      }
    }
  }
}

// The attributes that are set, after the base fields.
void appendAttributes(std::string& out, const UserAttributes& attributes) {
  constexpr int kAddressIndent = kFieldIndent + kBlockStep;
  bool addressOpen = false;
  for (const AttributeText field : allAttributeTexts()) {
    const std::string_view text = attributes.text(field);
    if (text.empty()) continue;
    int indent = kFieldIndent;
    if (isAddressPart(field)) {
      if (!addressOpen) out.append(kFieldIndent, ' ').append("address:\n");
      addressOpen = true;
      indent = kAddressIndent;
    }
    out.append(static_cast<std::size_t>(indent), ' ').append(keyOf(field)).append(": ");
    appendValueScalar(out, text, indent + kBlockStep);
  }
  if (!attributes.extra().empty()) appendExtra(out, attributes.extra());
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

// Tables smaller than this are sorted on one thread: starting others costs
// more than it saves.
constexpr std::size_t kSortedInPartsFrom = 8192;

// The positions of the users in the natural order of their names, each name
// taken once through toName. A stable merge sort: it never reads outside the
// range, whatever the comparison answers. A large table is sorted in parts
// on several cores, which are then merged (stably, each part before the
// next).
template <typename ToName, typename Less>
std::vector<std::size_t> sortedPositions(const std::vector<UserView>& users, ToName toName,
                                         Less less) {
  using Name = decltype(toName(std::string_view()));
  using Keyed = std::pair<Name, std::size_t>;
  const auto byName = [&less](const Keyed& a, const Keyed& b) { return less(a.first, b.first); };
  const std::size_t parts = platform::partsFor(users.size(), kSortedInPartsFrom);
  const std::vector<std::size_t> bounds = platform::partBounds(users.size(), parts);
  std::vector<Keyed> keyed(users.size());
  platform::forEachPart(parts, [&](std::size_t part) {
    for (std::size_t i = bounds[part]; i < bounds[part + 1]; ++i) {
      keyed[i] = Keyed(toName(users[i].username), i);
    }
    std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(bounds[part]),
                     keyed.begin() + static_cast<std::ptrdiff_t>(bounds[part + 1]), byName);
  });
  // Neighbouring runs merged pairwise, the pairs of a round side by side.
  for (std::size_t width = 1; width < parts; width *= 2) {
    const std::size_t merges = (parts + 2 * width - 1) / (2 * width);
    platform::forEachPart(merges, [&](std::size_t merge) {
      const std::size_t first = merge * 2 * width;
      const std::size_t middle = std::min(first + width, parts);
      const std::size_t last = std::min(first + 2 * width, parts);
      if (middle == last) return;
      std::inplace_merge(keyed.begin() + static_cast<std::ptrdiff_t>(bounds[first]),
                         keyed.begin() + static_cast<std::ptrdiff_t>(bounds[middle]),
                         keyed.begin() + static_cast<std::ptrdiff_t>(bounds[last]), byName);
    });
  }
  std::vector<std::size_t> positions;
  positions.reserve(keyed.size());
  for (const auto& entry : keyed) positions.push_back(entry.second);
  return positions;
}

}  // namespace

namespace {

// Writes the fields forEachEntryField lists, each at the fields' column (the
// first one already there after a long key's ":").
class EntryWriter {
 public:
  EntryWriter(std::string& out, bool atFieldColumn) : out_(out), atFieldColumn_(atFieldColumn) {}

  void text(std::string_view name, std::string_view value) {
    if (!atFieldColumn_) out_.append(kFieldIndent, ' ');
    atFieldColumn_ = false;
    appendField(out_, name, value);
  }
  void groups(std::span<const std::string_view> groups) { appendGroups(out_, groups); }
  // Only a true flag is written.
  void flag(std::string_view name, bool value) {
    if (value) out_.append(kFieldIndent, ' ').append(name).append(": true\n");
  }
  void attributes(const UserAttributes* attributes) {
    if (attributes != nullptr) appendAttributes(out_, *attributes);
  }

 private:
  std::string& out_;
  bool atFieldColumn_;
};

}  // namespace

void appendUserEntry(std::string& out, const UserView& user) {
  const bool longKey = user.username.size() > kSimpleKeyLimit;
  if (longKey) {
    // "? key", then ":" and the entry's first field at the fields' column.
    out.append("    ? ").append(keyScalar(user.username)).append("\n    :   ");
  } else {
    out.append("    ").append(keyScalar(user.username)).append(":\n");
  }
  EntryWriter writer(out, longKey);
  forEachEntryField(user, writer);
}

std::vector<std::size_t> naturalOrder(const std::vector<UserView>& users) {
  const bool allAscii = std::all_of(users.begin(), users.end(),
                                    [](const UserView& user) { return isAscii(user.username); });
  if (allAscii) {
    return sortedPositions(
        users, [](std::string_view name) { return name; }, naturalLessAscii);
  }
  return sortedPositions(
      users, [](std::string_view name) { return platform::codePoints(name); },
      [](const std::u32string& a, const std::u32string& b) { return naturalLessCodePoints(a, b); });
}

platform::Status writeUsersFile(const std::vector<UserView>& users,
                                std::span<const std::size_t> order, const TextSink& emit) {
  if (users.empty()) return emit("users: {}\n");
  std::string piece = "users:\n";
  piece.reserve(kPieceSize + kPieceSize / 4);
  for (const std::size_t index : order) {
    appendUserEntry(piece, users[index]);
    if (piece.size() < kPieceSize) continue;
    if (auto emitted = emit(piece); !emitted) return emitted;
    piece.clear();
  }
  return emit(piece);
}

platform::Status writeUsersFile(const std::vector<UserView>& users, const TextSink& emit) {
  return writeUsersFile(users, naturalOrder(users), emit);
}

const std::vector<std::size_t>& NaturalOrderCache::orderOf(const std::vector<UserView>& users) {
  const bool same = users.size() == ends_.size() && [&] {
    std::size_t start = 0;
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (users[i].username != std::string_view(names_).substr(start, ends_[i] - start)) {
        return false;
      }
      start = ends_[i];
    }
    return true;
  }();
  if (same) return order_;
  order_ = naturalOrder(users);
  names_.clear();
  ends_.clear();
  ends_.reserve(users.size());
  for (const UserView& user : users) {
    names_.append(user.username);
    ends_.push_back(names_.size());
  }
  return order_;
}

std::string writeUsersFile(const std::vector<UserEntry>& users) {
  std::vector<std::vector<std::string_view>> groups;
  groups.reserve(users.size());
  std::vector<UserView> views;
  views.reserve(users.size());
  for (const UserEntry& user : users) {
    groups.emplace_back(user.groups.begin(), user.groups.end());
    views.push_back({user.username, user.displayName, user.password, user.email, groups.back(),
                     user.disabled, &user.attributes});
  }
  std::string out;
  out.reserve(expectedSize(views));
  (void)writeUsersFile(views, [&out](std::string_view piece) {
    out.append(piece);
    return platform::success();
  });
  return out;
}

}  // namespace quorvane::authelia
