#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "authelia/users_file.hpp"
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
// entries no longer written).
class EntryCache {
 public:
  EntryCache();

  // Writes what writeUsersFile(users, order, emit) writes and keeps its
  // entries for the next call; after an error it keeps the previous ones.
  platform::Status write(const std::vector<UserView>& users, std::span<const std::size_t> order,
                         const TextSink& emit);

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
  };
  class Finder;
  class Output;

  std::uint64_t keyOf(const UserView& user) const;
  // Each user's key, name summary and whether it may be taken again, by
  // position in users (where and size not set).
  std::vector<Entry> keysOf(const std::vector<UserView>& users) const;
  // Keeps the blocks the entries use, renumbered; copies them into new
  // blocks when more than half of what is kept would be unused.
  void keep(std::vector<Entry> entries, std::vector<std::string> blocks);

  platform::SipKey secret_;
  // Blocks of entries' text, each filled up to kBlockSize (an entry larger
  // than that has a block of its own); a block never grows once full, so the
  // entries' text never moves.
  std::vector<std::string> blocks_;
  std::vector<Entry> entries_;  // in the order written
  std::size_t reused_ = 0;
};

}  // namespace quorvane::authelia
