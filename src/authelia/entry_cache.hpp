#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/entry_seal.hpp"
#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "platform/result.hpp"
#include "platform/sip_hash.hpp"

namespace quorvane::authelia {

// The entries of the users file written last, as text, each under a keyed
// hash of every field its text is made from. Most syncs change a few users
// of many: the next file takes the entries of the users whose fields did not
// change from here instead of writing them again, which gives the same bytes
// because an entry's text depends on nothing but its user's fields
// (appendUserEntry). The key is random for each process, so nobody who
// chooses a user's fields can make them hash like another user's. Users with
// attributes are always written anew. Holds about the file's size in memory
// (at most about twice that: blocks are compacted when half of them is
// entries no longer written). Each entry carries its tag for the file's seal
// (entry_seal.hpp), so that the seal of a file written costs a hash of the
// tags, and a start can take the entries of a file it finds sealed without
// writing them again (Seeder).
class EntryCache {
 public:
  EntryCache();

  // The key of the seal's tags (random until set): set before the first
  // write, never while entries are kept under another.
  void setSealKey(const SealKey& key) { sealKey_ = key; }
  const SealKey& sealKey() const { return sealKey_; }
  // The seal of the file of the last write, written by the program of that
  // build ID (entry_seal.hpp).
  std::uint64_t seal(std::string_view writer) const;

  class Seeder;

  // Writes what writeUsersFile(users, order, emit) writes and keeps its
  // entries for the next call; after an error it keeps the previous ones.
  platform::Status write(const std::vector<UserView>& users, std::span<const std::size_t> order,
                         const TextSink& emit);

  // A user whose fields changed since the last write: their fields now, or
  // none when they are gone. A user the last write did not hold is added.
  struct Change {
    std::string_view username;
    std::optional<UserView> now;
  };
  // Whether a write succeeded since the cache was made: writeChanged needs one.
  bool holdsAFile() const { return holdsAFile_; }
  // How many users the file of the last write holds.
  std::size_t users() const { return entries_.size(); }
  // How many users the file would hold with these changes.
  std::size_t usersAfter(std::span<const Change> changes) const;
  // Writes what write() would write for the users of the last write with
  // these changes (distinct usernames): only their entries are made anew, the
  // others' are taken as they are, so that a sync that knows which users
  // changed costs little more than the file's bytes. Keeps the entries for
  // the next call as write() does; after an error it keeps the previous ones.
  platform::Status writeChanged(std::vector<Change> changes, const TextSink& emit);
  // The state entries (UsersState::entries, sorted) of the users of the last
  // write: what the file holds, for the state a sync saves.
  const std::vector<std::uint64_t>& stateEntries() const { return stateEntries_; }

  // How many entries the last successful write took from the previous one.
  std::size_t reusedLastTime() const { return reused_; }
  // The bytes the kept entries' blocks hold (for tests).
  std::size_t heldBytes() const;

 private:
  struct Entry {
    std::uint64_t key = 0;
    // Only tells the same user changed from another user (then no index is
    // needed); a match never rests on it.
    std::size_t nameHash = 0;
    bool reusable = false;  // false: written with attributes, never taken again
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    // Where the username is in names_.
    std::size_t nameOffset = 0;
    std::size_t nameSize = 0;
    UserStateEntries state;
    std::uint64_t tag = 0;  // for the file's seal (entryTag)

    // Appends the username to names, noting where.
    void nameIn(std::string& names, std::string_view name) {
      nameOffset = names.size();
      nameSize = name.size();
      names.append(name);
    }
  };
  class Finder;
  class Output;
  // What one write keeps.
  struct Kept {
    std::vector<Entry> entries;
    std::vector<std::string> fresh;  // blocks of the entries made anew
    std::string names;
  };

  std::uint64_t keyOf(const UserView& user) const;
  // A user's key, name summary, state entries and whether the entry may be
  // taken again (where it is and its name not set).
  Entry describe(const UserView& user) const;
  // describe() of each user, by position in users.
  std::vector<Entry> keysOf(const std::vector<UserView>& users) const;
  // Makes the user's entry anew: its text appended to the fresh blocks.
  void format(Entry& entry, const UserView& user, std::vector<std::string>& fresh,
              std::string& formatted) const;
  // Makes the entries at toFormat (in kept.entries) anew, of the users at
  // the same places of usersOf, their texts in kept.fresh.
  void formatAll(Kept& kept, const std::vector<std::size_t>& toFormat,
                 const std::vector<const UserView*>& usersOf) const;
  std::string_view nameOf(const Entry& entry) const;
  // The first of entries_ from `from` on whose name is not naturally before name.
  std::vector<Entry>::const_iterator firstNotBefore(std::string_view name,
                                                    std::size_t from = 0) const;
  std::string_view textOf(const Entry& entry, const std::vector<std::string>& fresh) const;
  // Hands "users:" and the entries' texts to emit.
  platform::Status emitAll(const Kept& kept, const TextSink& emit) const;
  // Keeps the blocks the entries use, renumbered; copies them into new
  // blocks when more than half of what is kept would be unused.
  void keep(Kept kept, std::vector<std::uint64_t> stateEntries);

  platform::SipKey secret_;
  SealKey sealKey_;
  // Blocks of entries' text, each filled up to kBlockSize (an entry larger
  // than that has a block of its own); a block never grows once full, so the
  // entries' text never moves.
  std::vector<std::string> blocks_;
  std::vector<Entry> entries_;  // in the order written
  std::string names_;           // the usernames of entries_, one after the other
  std::vector<std::uint64_t> stateEntries_;
  bool holdsAFile_ = false;
  std::size_t reused_ = 0;
};

// Makes a cache of the entries of a users file as a start read it, without
// writing any anew. add() takes each user of the file in the file's order
// (every one: the seal covers them all) and whether their entry is to be kept
// (its fields are what the table holds, and it has no attributes); finish()
// takes the file's text, splits it into entries and checks the file's seal
// with the fields added and the bytes found: only a file whose seal is the
// one given gives a cache, which then holds the kept entries, their bytes the
// file's own.
class EntryCache::Seeder {
 public:
  Seeder(const SealKey& key, std::string writer);
  // Room for this many users, so that a large file's are not copied again
  // and again while they come.
  void reserve(std::size_t users);
  void add(const UserView& user, bool keep);
  // How many users were added, and how many of them are to be kept.
  std::size_t users() const { return fieldsTags_.size(); }
  std::size_t kept() const { return entries_.size(); }
  std::optional<EntryCache> finish(std::string text, std::uint64_t seal) &&;

 private:
  EntryCache cache_;  // whose secret keys the kept entries
  std::string writer_;
  std::vector<std::uint64_t> fieldsTags_;  // of every user added
  std::vector<std::size_t> positions_;     // in the file, of each kept entry
  std::vector<Entry> entries_;             // the kept ones, where they are not yet known
  std::string names_;
};

}  // namespace quorvane::authelia
