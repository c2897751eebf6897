#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "authelia/users_file.hpp"
#include "platform/little_endian.hpp"
#include "platform/sip_hash.hpp"

namespace quorvane::authelia {

// The seal of a users file the entry cache wrote: SipHash-2-4, under a key
// the database keeps (and nobody who writes the users file holds), over the
// build ID of the program that wrote it, the text before the entries, their
// number and a tag of each entry in the file's order. An entry's tag covers
// its user's fields and the entry's bytes. A start that reads a file and
// computes its seal again from the fields it read and the bytes it found
// knows, when the seal is the one the database holds, that every entry is
// byte for byte what this same program writes for those fields: a file
// edited in any way, entries split elsewhere, fields read back otherwise, or
// another program's writer give another seal, and without the key no one can
// make one match.
using SealKey = platform::SipKey;

// Adds a text behind its length, so that where one field ends is part of
// what is hashed.
template <typename Hasher>
void addFramed(Hasher& hasher, std::string_view field) {
  const auto length = platform::littleEndianBytes(field.size());
  hasher.add(std::string_view(length.data(), length.size()));
  hasher.add(field);
}

// Hashes the fields forEachEntryField lists, each framed. Attributes are not
// hashed: an entry with attributes is never taken again as it is (the entry
// cache writes it anew), and none is kept from a start.
template <typename Hasher>
class EntryFieldsHasher {
 public:
  explicit EntryFieldsHasher(Hasher& hasher) : hasher_(hasher) {}

  void text(std::string_view /*name*/, std::string_view value) { addFramed(hasher_, value); }
  void groups(std::span<const std::string_view> groups) {
    addFramed(hasher_, std::to_string(groups.size()));
    for (const std::string_view group : groups) addFramed(hasher_, group);
  }
  void flag(std::string_view /*name*/, bool value) { addFramed(hasher_, value ? "1" : "0"); }
  void attributes(const UserAttributes* /*attributes*/) {}

 private:
  Hasher& hasher_;
};

// The username and the fields, each framed.
template <typename Hasher>
void addEntryFields(Hasher& hasher, const UserView& user) {
  addFramed(hasher, user.username);
  EntryFieldsHasher<Hasher> fields(hasher);
  forEachEntryField(user, fields);
}

// The part of an entry's tag that its user's fields give.
std::uint64_t fieldsTag(const SealKey& key, const UserView& user);
// An entry's tag: the fields' part and the entry's bytes.
std::uint64_t entryTag(const SealKey& key, std::uint64_t fieldsTag, std::string_view text);

// The seal of a file: the writer's build ID, the text before the entries and
// their number first, then each entry's tag in the file's order.
class FileSeal {
 public:
  FileSeal(const SealKey& key, std::string_view writer, std::string_view head, std::size_t entries);
  void add(std::uint64_t entryTag);
  std::uint64_t finish() { return hasher_.finish(); }

 private:
  platform::SipHasher24 hasher_;
};

// The text a users file with entries begins with.
inline constexpr std::string_view kUsersFileHead = "users:\n";

}  // namespace quorvane::authelia
