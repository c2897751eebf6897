#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "authelia/users_file.hpp"
#include "authelia/yaml_events.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/yaml_fields.hpp"

namespace quorvane::authelia {
namespace {

using platform::concat;
using platform::Status;
using yaml::Event;
using yaml::EventStream;
using yaml::Mark;
using Type = Event::Type;

platform::Error kindError(const Event& event, std::string_view into) {
  return yaml::errorAt(event.mark, concat("cannot unmarshal ", event.kindName(), " into ", into));
}

// The field named here is one of the known keys, so the message repeats nothing particular to a
// user.
platform::Error duplicateField(const Event& key, std::string_view field, std::string_view type) {
  return yaml::errorAt(key.mark, concat("field ", field, " already set in type ", type));
}

// Gives positions only, since the key is a username or an extra attribute's name, and error
// messages leave the file's content out.
platform::Error duplicateKey(const Mark& at, const Mark& first) {
  return yaml::errorAt(
      at, concat("mapping key already defined at line ", first.line, ", column ", first.column));
}

// YAML 1.2's booleans, the only ones Authelia's reader takes for an extra
// attribute.
std::optional<bool> strictBooleanWord(std::string_view word) {
  for (const char* yes : {"true", "True", "TRUE"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"false", "False", "FALSE"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// An integer as Authelia's reader takes one: underscores dropped, a sign,
// then decimal digits, 0x, 0o or 0b digits, or octal digits after a 0; none
// when it is something else or beyond 64 bits.
std::optional<std::int64_t> integerWord(std::string_view word) {
  // Turns ordinary words away before anything is copied. It looks at the word as written, so "_1"
  // is refused while "1_000" goes on and reads as 1000.
  if (word.empty() ||
      std::string_view("+-0123456789").find(word.front()) == std::string_view::npos) {
    return std::nullopt;
  }
  std::string digits;
  for (const char c : word) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view rest = digits;
  const bool negative = rest.starts_with('-');
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  int base = 10;
  // Needs a digit after the prefix: a bare "0x" falls to the octal branch instead, where "x" is no
  // digit, and so gives none.
  if (rest.size() > 2 && rest[0] == '0' &&
      std::string_view("xXoObB").find(rest[1]) != std::string_view::npos) {
    base = (rest[1] == 'x' || rest[1] == 'X') ? 16 : (rest[1] == 'o' || rest[1] == 'O') ? 8 : 2;
    rest.remove_prefix(2);
  } else if (rest.size() > 1 && rest[0] == '0') {
    // "010" is 8, and "09" is no integer because 9 is no octal digit. A lone "0" has nothing after
    // it and stays decimal.
    base = 8;
    rest.remove_prefix(1);
  }
  // A sign alone ends here.
  if (rest.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, failure] =
      std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
  // The whole word must be digits of the base: "12ab" stops early and is refused. For an unsigned
  // target from_chars takes no minus sign, so a second sign, as in "--1", fails too, as does a
  // value beyond 64 bits.
  if (failure != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // That one magnitude has no positive std::int64_t to negate, so INT64_MIN is returned directly.
  return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// The record keys a user may hold, each at most once.
enum RecordKey : std::size_t {
  kDisplayName,
  kPassword,
  kEmail,
  kGroups,
  kDisabled,
  // The values index readRecord's bitset: 0 to 4 are the base fields, 5 to 17 the texts outside
  // the address, 18 the address and 19 extra.
  kFirstAttribute,  // then the texts of AttributeText up to the address parts
  kAddress = kFirstAttribute + kFirstAddressPart,
  kExtra,
  kRecordKeyCount,
};

// Maps a key to its RecordKey value, or none for a key to pass over. The base names must stand in
// the enum's order, since their position is the result. Address parts are not looked for here, so
// a "street_address" directly in the record counts as unknown.
std::optional<std::size_t> recordKey(std::string_view key) {
  static constexpr std::array<std::string_view, kFirstAttribute> kBase = {
      "displayname", "password", "email", "groups", "disabled"};
  for (std::size_t i = 0; i < kBase.size(); ++i) {
    if (key == kBase[i]) return i;
  }
  for (std::size_t i = 0; i < kFirstAddressPart; ++i) {
    if (key == keyOf(static_cast<AttributeText>(i))) return kFirstAttribute + i;
  }
  if (key == "address") return kAddress;
  if (key == "extra") return kExtra;
  return std::nullopt;
}

// Builds the entries from the events as they come and hands each to the
// sink once it is complete.
class UsersFileParser {
 public:
  UsersFileParser(EventStream& events, const UserSink& onUser) : events_(events), onUser_(onUser) {}

  Status read() {
    auto root = events_.next();
    if (!root) return root.error();
    if (root->type == Type::kEnd || root->isNull()) return platform::success();
    if (root->type != Type::kMappingStart) return kindError(*root, "UsersFile");
    bool seen = false;
    auto status = forEachEntry([&](Event key, const Event& value) -> Status {
      std::string name;
      if (auto read = readText(key, name); !read) return read;
      if (name != "users") return events_.skip(value);
      if (seen) return duplicateField(key, "users", "UsersFile");
      seen = true;
      return readUsers(value);
    });
    if (!status) return status;
    return checkUniqueNames();
  }

 private:
  // Calls onEntry with each key's and value's first events until the
  // mapping (whose start was taken) ends.
  template <typename OnEntry>
  Status forEachEntry(OnEntry onEntry) {
    // Mappings and sequences inside a value are used up by onEntry, ends included, so a mapping
    // end met here closes this very mapping. If onEntry left events behind, they would be taken
    // for keys.
    while (true) {
      auto key = events_.next();
      if (!key) return key.error();
      if (key->type == Type::kMappingEnd) return platform::success();
      auto value = events_.next();
      if (!value) return value.error();
      if (auto status = onEntry(std::move(*key), std::move(*value)); !status) return status;
    }
  }

  // Takes a scalar's literal text out of event; null reads as empty. The
  // event stays usable for messages (only its text is taken).
  Status readText(Event& event, std::string& into) {
    if (!event.isScalar()) return kindError(event, "string");
    if (event.isNull()) {
      into.clear();
    } else {
      into = std::move(event.text);
    }
    return platform::success();
  }

  Status readUsers(const Event& first) {
    if (first.isNull()) return platform::success();
    if (first.type != Type::kMappingStart) return kindError(first, "map[string]UserYAML");
    return forEachEntry([&](Event key, const Event& value) -> Status {
      UserEntry user;
      const Mark at = key.mark;
      if (auto read = readText(key, user.username); !read) return read;
      if (auto read = readRecord(value, user); !read) return read;
      names_.append(user.username);
      nameEnds_.push_back(names_.size());
      marks_.push_back(at);
      return onUser_(std::move(user));
    });
  }

  Status readRecord(const Event& first, UserEntry& user) {
    constexpr std::string_view kType = "UserYAML";
    if (first.isNull()) return platform::success();
    if (first.type != Type::kMappingStart) return kindError(first, kType);
    std::bitset<kRecordKeyCount> seen;
    std::string name;
    return forEachEntry([&](Event key, Event value) -> Status {
      if (auto read = readText(key, name); !read) return read;
      const auto index = recordKey(name);
      if (!index) return events_.skip(value);
      if (seen[*index]) return duplicateField(key, name, kType);
      seen[*index] = true;
      switch (*index) {
        case kDisplayName:
          return readText(value, user.displayName);
        case kPassword:
          return readText(value, user.password);
        case kEmail:
          return readText(value, user.email);
        case kGroups:
          return readGroups(value, user.groups);
        case kDisabled:
          return readDisabled(value, user.disabled);
        case kAddress:
          return readAddress(value, user.attributes);
        case kExtra:
          return readExtra(value, user.attributes);
        default: {
          std::string text;
          if (auto read = readText(value, text); !read) return read;
          user.attributes.setText(static_cast<AttributeText>(*index - kFirstAttribute),
                                  std::move(text));
          return platform::success();
        }
      }
    });
  }

  Status readGroups(const Event& first, std::vector<std::string>& groups) {
    if (first.isNull()) return platform::success();
    if (first.type != Type::kSequenceStart) return kindError(first, "[]string");
    while (true) {
      auto item = events_.next();
      if (!item) return item.error();
      if (item->type == Type::kSequenceEnd) return platform::success();
      if (auto read = readText(*item, groups.emplace_back()); !read) return read;
    }
  }

  static Status readDisabled(const Event& value, bool& disabled) {
    if (value.isNull()) return platform::success();
    // Only the text is passed on, so neither quotes nor a tag change how the word is judged. Extra
    // attributes go through the stricter strictBooleanWord instead.
    const auto word = value.isScalar() ? platform::yaml::booleanWord(value.text) : std::nullopt;
    if (!word) return kindError(value, "bool");
    disabled = *word;
    return platform::success();
  }

  Status readAddress(const Event& first, UserAttributes& attributes) {
    constexpr std::string_view kType = "AddressYAML";
    if (first.isNull()) return platform::success();
    if (first.type != Type::kMappingStart) return kindError(first, kType);
    std::bitset<kAttributeTextCount> seen;
    std::string name;
    return forEachEntry([&](Event key, Event value) -> Status {
      if (auto read = readText(key, name); !read) return read;
      const auto& all = allAttributeTexts();
      const auto* part = std::find_if(all.begin() + kFirstAddressPart, all.end(),
                                      [&](AttributeText text) { return keyOf(text) == name; });
      if (part == all.end()) return events_.skip(value);
      const auto index = static_cast<std::size_t>(*part);
      if (seen[index]) return duplicateField(key, name, kType);
      seen[index] = true;
      std::string text;
      if (auto read = readText(value, text); !read) return read;
      attributes.setText(*part, std::move(text));
      return platform::success();
    });
  }

  Status readExtra(const Event& first, UserAttributes& attributes) {
    if (first.isNull()) return platform::success();
    if (first.type != Type::kMappingStart) return kindError(first, "map[string]any");
    std::vector<ExtraAttribute> extra;
    std::unordered_map<std::string, Mark> seen;
    auto status = forEachEntry([&](Event key, Event value) -> Status {
      ExtraAttribute attribute;
      const Mark at = key.mark;
      if (auto read = readText(key, attribute.name); !read) return read;
      if (const auto [previous, added] = seen.emplace(attribute.name, at); !added) {
        return duplicateKey(at, previous->second);
      }
      if (auto read = readExtraValue(std::move(value), attribute.value); !read) return read;
      extra.push_back(std::move(attribute));
      return platform::success();
    });
    if (!status) return status;
    attributes.setExtra(std::move(extra));
    return platform::success();
  }

  Status readExtraValue(Event first, ExtraValue& value) {
    // The form in the file decides multiValued, not the number of values: "a" is a single value,
    // "[a]" a sequence of one.
    if (first.type != Type::kSequenceStart) {
      auto scalar = extraScalar(std::move(first));
      if (!scalar) return scalar.error();
      value = ExtraValue::single(std::move(*scalar));
      return platform::success();
    }
    // An empty sequence stays as it is here, a valid value without items.
    value = ExtraValue::sequence({});
    while (true) {
      auto item = events_.next();
      if (!item) return item.error();
      if (item->type == Type::kSequenceEnd) return platform::success();
      // A sequence or mapping inside the sequence is no scalar and is refused, so values nest one
      // level at most.
      auto scalar = extraScalar(std::move(*item));
      if (!scalar) return scalar.error();
      value.items.push_back(std::move(*scalar));
    }
  }

  // One value of an extra attribute, typed as Authelia's reader types it.
  static platform::Result<ExtraScalar> extraScalar(Event&& event) {
    constexpr std::string_view kInto = "string, integer or boolean";
    if (!event.isScalar()) return kindError(event, kInto);
    // An explicit tag comes before the quotes: a quoted "5" tagged as an integer is the number 5.
    // A word that does not fit its tag is an error, not a text.
    if (event.tag == yaml::kBoolTag || event.tag == yaml::kIntTag) {
      const bool wantsBool = event.tag == yaml::kBoolTag;
      if (wantsBool) {
        if (const auto word = strictBooleanWord(event.text)) return ExtraScalar(*word);
      } else if (const auto number = integerWord(event.text)) {
        return ExtraScalar(*number);
      }
      return yaml::errorAt(event.mark,
                           concat("cannot unmarshal !!str into ", wantsBool ? "bool" : "int"));
    }
    // Quotes or a string tag keep a text a text, so a quoted "true" or "12" is not converted. This
    // has to come before the guesses by content below.
    if (!event.plain || event.tag == yaml::kStrTag) return ExtraScalar(std::move(event.text));
    // Unlike a text field, an extra attribute has no empty reading for null, so null is refused.
    if (event.isNull())
      return yaml::errorAt(event.mark, concat("cannot unmarshal !!null into ", kInto));
    if (const auto word = strictBooleanWord(event.text)) return ExtraScalar(*word);
    if (const auto number = integerWord(event.text)) return ExtraScalar(*number);
    // What fits neither form stays a text: "1.5" stops the integer reading at the dot and is kept
    // as written.
    return ExtraScalar(std::move(event.text));
  }

  std::string_view nameOf(std::uint32_t user) const {
    const std::size_t begin = user == 0 ? 0 : nameEnds_[user - 1];
    return std::string_view(names_).substr(begin, nameEnds_[user] - begin);
  }

  // Usernames are checked once all are read, by sorting their positions:
  // the names alone are kept for it, one after the other, so that the
  // entries need not be.
  Status checkUniqueNames() const {
    std::vector<std::uint32_t> order(nameEnds_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nameOf(a) < nameOf(b); });
    // Of the names given twice, the one whose second appearance comes first
    // in the file is reported, against its first appearance.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> reported;
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (nameOf(order[i]) != nameOf(order[i - 1])) continue;
      const bool second = i < 2 || nameOf(order[i - 2]) != nameOf(order[i]);
      if (second && (!reported || order[i] < reported->second)) {
        reported = {order[i - 1], order[i]};
      }
    }
    if (!reported) return platform::success();
    return duplicateKey(marks_[reported->second], marks_[reported->first]);
  }

  EventStream& events_;
  const UserSink& onUser_;
  std::string names_;                  // every username read, one after the other
  std::vector<std::size_t> nameEnds_;  // where each ends in names_
  std::vector<Mark> marks_;            // of each user's key
};

// A sink that keeps every entry.
UserSink collectInto(std::vector<UserEntry>& users) {
  return [&users](UserEntry&& user) {
    users.push_back(std::move(user));
    return platform::success();
  };
}

}  // namespace

platform::Result<std::vector<UserEntry>> readUsersFile(std::string_view text) {
  EventStream events(text);
  std::vector<UserEntry> users;
  const UserSink sink = collectInto(users);
  if (auto read = UsersFileParser(events, sink).read(); !read) return read.error();
  return users;
}

UsersFileVisit visitUsersFile(const ByteSource& source, const UserSink& onUser) {
  EventStream events(source);
  auto read = UsersFileParser(events, onUser).read();
  const bool sourceFailed = !read && events.sourceError().has_value();
  return {std::move(read), sourceFailed};
}

UsersFileRead readUsersFile(const ByteSource& source) {
  std::vector<UserEntry> users;
  auto visit = visitUsersFile(source, collectInto(users));
  if (!visit.status) return {visit.status.error(), visit.sourceFailed};
  return {std::move(users), false};
}

}  // namespace quorvane::authelia

namespace quorvane::authelia {

UsersFileVisit visitUsersFileAt(const std::string& path, const UserSink& onUser) {
  return visitUsersFileAt(path, onUser, [](std::string_view) {});
}

UsersFileVisit visitUsersFileAt(const std::string& path, const UserSink& onUser,
                                const std::function<void(std::string_view)>& onBytes) {
  // The users file's directory is often writable by Authelia's account: a
  // link there must not make us read (and echo) another file, nor a FIFO
  // hang the reader.
  auto file = platform::openRegularFile(path);
  if (!file) return {file.error(), true};
  const auto source = [&](std::span<char> buffer) {
    auto got = platform::readSome(file->get(), path, buffer);
    if (got) onBytes(std::string_view(buffer.data(), *got));
    return got;
  };
  auto visit = visitUsersFile(source, onUser);
  if (!visit.status) return visit;
  // The parser stops at the end of the document.
  std::vector<char> rest(std::size_t{64} << 10);
  while (true) {
    auto got = source(rest);
    if (!got) return {got.error(), true};
    if (*got == 0) return visit;
  }
}

UsersFileRead readUsersFileAt(const std::string& path) {
  std::vector<UserEntry> users;
  auto visit = visitUsersFileAt(path, collectInto(users));
  if (!visit.status) return {visit.status.error(), visit.sourceFailed};
  return {std::move(users), false};
}

}  // namespace quorvane::authelia
