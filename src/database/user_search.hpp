#pragma once

// The search of GET /api/users?q= over every user's username, display name
// and e-mail address as platform::searchFold writes them, held in memory.
// Scanning the table through the folding function (quorvane_contains) costs
// SQLite a call per row and field, and even a stored folded column costs a
// row visit per user for each count; here a count is one memmem over one
// text, and a page reads only the rows it shows.
//
// An index belongs to one state of the users table. The triggers of the
// users_search migration give users_search_version a new random value at
// every insert, delete and change of those three fields, whoever makes it
// (the service, the start's import, an operator's sqlite3), and note the
// usernames concerned in users_search_changes, which keeps the latest
// changes. The statements of database/users use an index only together with
// the version it was read with, and bring an older one up to date from the
// changes when it is recent enough (withChanges), else read it anew.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace quorvane::database {

// One user as the index is read from the table.
struct SearchedUser {
  std::string_view quotedUsername;  // the username as a JSON string (SQLite's json_quote)
  std::string_view username;
  std::string_view displayName;
  std::string_view email;
};

// Where an index stands in the table's history: the version it was read
// with, and the last row of users_search_changes it covers (0: none).
struct SearchPoint {
  std::int64_t version = 0;
  std::int64_t lastChange = 0;
};

class UserSearchIndex {
 public:
  // Built from the users in any order; the index holds them in byte order
  // of usernames, as SQLite's ORDER BY username gives them.
  class Builder {
   public:
    explicit Builder(SearchPoint point);
    void add(const SearchedUser& user);
    std::shared_ptr<const UserSearchIndex> finish();

   private:
    std::shared_ptr<UserSearchIndex> index_;
    std::vector<std::size_t> order_;  // the positions added, sorted by finish
  };

  // A change of one username since an index was read: the user as the table
  // holds it now, none when no user has that name any more.
  struct Change {
    std::string username;
    std::optional<std::string> quotedUsername;
    std::string displayName;
    std::string email;
  };

  const SearchPoint& point() const { return point_; }
  std::size_t size() const { return usernames_.size(); }

  // Whether a needle can be looked up here: folded by platform::searchFold,
  // not empty, and free of the NUL that ends each field.
  static bool searchable(std::string_view foldedNeedle);

  // The positions, in username order, of the users whose username, display
  // name or e-mail address holds the needle (searchable), after the first
  // `skip` of them; at most `limit` (none: all).
  std::vector<std::size_t> matches(std::string_view foldedNeedle, std::int64_t skip,
                                   std::optional<std::int64_t> limit) const;
  // How many users hold the needle.
  std::int64_t count(std::string_view foldedNeedle) const;
  // The usernames at these positions as a JSON array, for json_each.
  std::string usernamesJson(const std::vector<std::size_t>& positions) const;

  // This index with the changes made since, at the point they bring it to;
  // each username once.
  std::shared_ptr<const UserSearchIndex> withChanges(SearchPoint point,
                                                     std::vector<Change> changes) const;

 private:
  // Texts one after the other in one string, each found by where it ends.
  class Texts {
   public:
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
      const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    void push(std::string_view text) {
      bytes_ += text;
      end();
    }
    // Appends texts [first, last) of another.
    void pushRange(const Texts& from, std::size_t first, std::size_t last) {
      if (first >= last) return;
      const std::size_t begin = first == 0 ? 0 : from.ends_[first - 1];
      const std::size_t shift = bytes_.size();
      bytes_.append(from.bytes_, begin, from.ends_[last - 1] - begin);
      for (std::size_t i = first; i < last; ++i) ends_.push_back(from.ends_[i] - begin + shift);
    }
    // Ends the text appended to bytes() since the last.
    void end() { ends_.push_back(bytes_.size()); }
    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }
    const std::vector<std::size_t>& ends() const { return ends_; }
    void reserve(std::size_t bytes, std::size_t texts) {
      bytes_.reserve(bytes);
      ends_.reserve(texts);
    }

   private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
  };

  explicit UserSearchIndex(SearchPoint point) : point_(point) {}
  // Appends a user: the three fields folded, each ended by a NUL.
  void append(const SearchedUser& user);
  // Appends users [first, last) of another index as they are.
  void copyUsers(const UserSearchIndex& from, std::size_t first, std::size_t last);
  // The position of the first user whose name is not before this one.
  std::size_t lowerBound(std::string_view username, std::size_t from) const;

  // Calls visit(position) for each matching user in order while it answers true.
  template <typename Visit>
  void forEachMatch(std::string_view foldedNeedle, Visit visit) const;

  SearchPoint point_;
  Texts usernames_;
  Texts folded_;  // a user's three folded fields, each ended by a NUL
  Texts quoted_;
};

// The index built last for a database, shared by the threads that search it.
class UserSearchCache {
 public:
  using IndexPtr = std::shared_ptr<const UserSearchIndex>;
  // Builds an index of the table as it is now from the latest (none at first).
  using Build = std::function<platform::Result<IndexPtr>(const IndexPtr& latest)>;

  // The latest index, none before the first search; possibly of an older
  // state of the table, which the statement that uses it finds out.
  IndexPtr latest() const;

  // A new latest index from build, which runs on one thread at a time: a
  // thread that finds another one building waits for it (without the
  // mutex) and takes what it built, so that a burst of searches after a
  // change reads the table once and holds one new index, not one each.
  platform::Result<IndexPtr> refresh(const Build& build);

 private:
  mutable platform::Mutex mutex_;
  std::condition_variable built_;
  IndexPtr latest_ GUARDED_BY(mutex_);
  bool building_ GUARDED_BY(mutex_) = false;
  std::uint64_t builds_ GUARDED_BY(mutex_) = 0;  // builds ended, to wait for the next
};

}  // namespace quorvane::database
