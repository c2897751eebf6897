#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/users_file.hpp"
#include "platform/result.hpp"

namespace quorvane::authelia {

// A text's length and a 64-bit hash of its content: enough to tell the users
// file exactly as we wrote it from one changed since.
struct Fingerprint {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const Fingerprint&) const = default;
};

// FNV-1a over 8-byte little-endian words in kLanes interleaved lanes (word i
// goes to lane i % kLanes; the last block is padded with zero bytes), the
// lanes folded into one the same way at the end, the length kept beside it.
// Each step is a bijection of a lane for a given word, and the fold one of
// each lane, so two texts of one length that differ in a single word never
// share a hash. Several lanes are several independent multiplications at a
// time, which the processor runs side by side. Fed in pieces of any size, it
// gives what it gives for the whole text.
template <std::size_t kLanes>
class LaneHash {
 public:
  LaneHash();
  void add(std::string_view bytes);
  Fingerprint finish();

 private:
  static constexpr std::size_t kBlock = kLanes * sizeof(std::uint64_t);
  void mix(const char* block);

  std::uint64_t size_ = 0;
  std::uint64_t lanes_[kLanes];
  char pending_[kBlock] = {};
  std::size_t pendingSize_ = 0;
};

// The users file's fingerprint: four lanes. (States saved by builds that
// used one lane hold fingerprints that no longer match: the file is then
// read back once, which is always safe.)
using FingerprintBuilder = LaneHash<4>;

Fingerprint fingerprintOf(std::string_view text);
// Read in blocks; none when the file cannot be read.
std::optional<Fingerprint> fileFingerprint(const std::string& path);

// What the service last wrote into the users file: the file's fingerprint and
// a hash of every (username, password digest) pair in it, and of every
// (username, attributes) pair of the users that have attributes. Kept in the
// database (sync/saved_state.hpp), it tells changes made by others (a password reset in Authelia's
// portal, a hand edit) from our own entries that the database has since
// superseded (a user deleted, or deleted and created again, before the next
// sync reached the file, for example because the process was killed).
struct UsersState {
  std::string usersPath;
  Fingerprint fingerprint;
  std::vector<std::uint64_t> entries;  // sorted

  // The entries of the users about to be written (the fingerprint comes after).
  static UsersState of(const std::string& usersPath, const std::vector<UserEntry>& users);
  static UsersState of(const std::string& usersPath, const std::vector<UserView>& users);
  // This state with the entries of another added (its fingerprint kept).
  UsersState merged(const UsersState& other) const;
  // The entries of this state that the other lacks.
  std::vector<std::uint64_t> entriesNotIn(const UsersState& other) const;
  // True when the pair is one we wrote.
  bool wrote(std::string_view username, std::string_view password) const;
  // True when we wrote these attributes (attributesToJson, never empty) for
  // the user. Only users that have attributes have such an entry, so a
  // deployment without them keeps a state of the same size.
  bool wroteAttributes(std::string_view username, std::string_view attributes) const;
  bool operator==(const UsersState&) const = default;
};

// The entries one user gives a state: of their digest, and of their
// attributes when they have any.
struct UserStateEntries {
  std::uint64_t digest = 0;
  std::optional<std::uint64_t> attributes;

  // Appends them to a state's entries: the digest's, then the attributes'.
  void appendTo(std::vector<std::uint64_t>& entries) const {
    entries.push_back(digest);
    if (attributes) entries.push_back(*attributes);
  }
};
UserStateEntries stateEntriesOf(const UserView& user);

// Builds the state of a file's users one after the other, as a reader
// visits them (UsersState::of for a whole list).
class UsersStateBuilder {
 public:
  explicit UsersStateBuilder(std::string usersPath) { state_.usersPath = std::move(usersPath); }
  void add(const UserEntry& user);
  void add(const UserView& user);
  // The state of the users added (the fingerprint comes after).
  UsersState finish() &&;

 private:
  UsersState state_;
};

// Where builds before the state moved into the database kept it: beside the
// database, like SQLite's own "-wal" and "-shm" files. The start moves such a
// file into the database once and removes it.
std::string legacyUsersStatePath(const std::string& dbPath);

// The state such a file holds; none when the text is not a state of the last
// version those builds wrote (2), or is cut short or damaged: then nothing is
// known about which entries of the users file were theirs.
std::optional<UsersState> parseLegacyUsersState(std::string_view text);

}  // namespace quorvane::authelia
