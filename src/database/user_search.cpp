#include "database/user_search.hpp"

#include <string.h>  // memmem

#include <algorithm>

#include "platform/letter_case.hpp"

namespace quorvane::database {

UserSearchIndex::Builder::Builder(SearchPoint point)
    : index_(new UserSearchIndex(point)) {}  // NOLINT: private constructor

void UserSearchIndex::Builder::add(const SearchedUser& user) {
  order_.push_back(index_->size());
  index_->append(user);
}

std::shared_ptr<const UserSearchIndex> UserSearchIndex::Builder::finish() {
  const UserSearchIndex& added = *index_;
  // Byte order, shorter first on a tie: SQLite's BINARY collation.
  std::sort(order_.begin(), order_.end(), [&added](std::size_t a, std::size_t b) {
    return added.usernames_[a] < added.usernames_[b];
  });
  std::shared_ptr<UserSearchIndex> sorted(new UserSearchIndex(added.point_));  // NOLINT
  sorted->usernames_.reserve(added.usernames_.bytes().size(), added.size());
  sorted->folded_.reserve(added.folded_.bytes().size(), added.size());
  sorted->quoted_.reserve(added.quoted_.bytes().size(), added.size());
  for (const std::size_t i : order_) sorted->copyUsers(added, i, i + 1);
  index_.reset();
  return sorted;
}

void UserSearchIndex::append(const SearchedUser& user) {
  usernames_.push(user.username);
  for (const std::string_view field : {user.username, user.displayName, user.email}) {
    platform::appendSearchFold(folded_.bytes(), field);
    folded_.bytes().push_back('\0');
  }
  folded_.end();
  quoted_.push(user.quotedUsername);
}

void UserSearchIndex::copyUsers(const UserSearchIndex& from, std::size_t first, std::size_t last) {
  usernames_.pushRange(from.usernames_, first, last);
  folded_.pushRange(from.folded_, first, last);
  quoted_.pushRange(from.quoted_, first, last);
}

std::size_t UserSearchIndex::lowerBound(std::string_view username, std::size_t from) const {
  std::size_t low = from;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (usernames_[middle] < username) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

bool UserSearchIndex::searchable(std::string_view foldedNeedle) {
  return !foldedNeedle.empty() && foldedNeedle.find('\0') == std::string_view::npos;
}

template <typename Visit>
void UserSearchIndex::forEachMatch(std::string_view foldedNeedle, Visit visit) const {
  const std::string& text = folded_.bytes();
  const std::vector<std::size_t>& ends = folded_.ends();
  std::size_t from = 0;
  auto user = ends.begin();
  while (from < text.size()) {
    const void* hit =
        memmem(text.data() + from, text.size() - from, foldedNeedle.data(), foldedNeedle.size());
    if (hit == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    // The needle holds no NUL, so the hit lies within one field of one user.
    user = std::upper_bound(user, ends.end(), at);
    if (!visit(static_cast<std::size_t>(user - ends.begin()))) return;
    from = *user;  // that user counts once
    ++user;
  }
}

std::vector<std::size_t> UserSearchIndex::matches(std::string_view foldedNeedle, std::int64_t skip,
                                                  std::optional<std::int64_t> limit) const {
  std::vector<std::size_t> found;
  if (limit && *limit <= 0) return found;
  std::int64_t skipped = 0;
  forEachMatch(foldedNeedle, [&](std::size_t position) {
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    found.push_back(position);
    return !limit || static_cast<std::int64_t>(found.size()) < *limit;
  });
  return found;
}

std::int64_t UserSearchIndex::count(std::string_view foldedNeedle) const {
  std::int64_t counted = 0;
  forEachMatch(foldedNeedle, [&counted](std::size_t /*position*/) {
    ++counted;
    return true;
  });
  return counted;
}

std::string UserSearchIndex::usernamesJson(const std::vector<std::size_t>& positions) const {
  std::string json = "[";
  for (const std::size_t position : positions) {
    if (json.size() > 1) json.push_back(',');
    json += quoted_[position];
  }
  json.push_back(']');
  return json;
}

std::shared_ptr<const UserSearchIndex> UserSearchIndex::withChanges(
    SearchPoint point, std::vector<Change> changes) const {
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.username < b.username; });
  std::shared_ptr<UserSearchIndex> next(new UserSearchIndex(point));  // NOLINT: private
  next->usernames_.reserve(usernames_.bytes().size(), size() + changes.size());
  next->folded_.reserve(folded_.bytes().size(), size() + changes.size());
  next->quoted_.reserve(quoted_.bytes().size(), size() + changes.size());
  // A merge of two lists in username order: a changed name replaces the
  // user of that name, or comes in at its place, or (none) leaves it out;
  // the users between are copied as they are.
  std::size_t copied = 0;
  for (const Change& change : changes) {
    std::size_t at = lowerBound(change.username, copied);
    next->copyUsers(*this, copied, at);
    if (at < size() && usernames_[at] == change.username) ++at;
    if (change.quotedUsername) {
      next->append({*change.quotedUsername, change.username, change.displayName, change.email});
    }
    copied = at;
  }
  next->copyUsers(*this, copied, size());
  return next;
}

UserSearchCache::IndexPtr UserSearchCache::latest() const {
  platform::MutexLock lock(mutex_);
  return latest_;
}

platform::Result<UserSearchCache::IndexPtr> UserSearchCache::refresh(const Build& build) {
  IndexPtr from;
  {
    platform::MutexLock lock(mutex_);
    if (building_) {
      const std::uint64_t seen = builds_;
      lock.wait(built_, [&]() REQUIRES(mutex_) { return builds_ != seen; });
      if (!latest_) return platform::Error("the search's index could not be read");
      return latest_;
    }
    building_ = true;
    from = latest_;
  }
  auto built = build(from);
  platform::MutexLock lock(mutex_);
  if (built) latest_ = *built;
  building_ = false;
  ++builds_;
  built_.notify_all();
  return built;
}

}  // namespace quorvane::database
