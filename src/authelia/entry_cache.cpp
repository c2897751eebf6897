#include "authelia/entry_cache.hpp"

#include <algorithm>
#include <bit>
#include <future>
#include <string_view>
#include <utility>

#include "platform/little_endian.hpp"

namespace quorvane::authelia {
namespace {

// Entries are kept in blocks of about this size.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Text goes to emit in pieces of at least this size where it can (few write
// calls); a run of entries that lie one after the other in a block goes as
// it is, shorter runs are gathered into a piece first.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

// The field's length before it, so that no two different users give the same
// bytes to hash (where one field ends is part of the text).
void addFramed(platform::SipHasher13& hasher, std::string_view field) {
  const auto length = platform::littleEndianBytes(field.size());
  hasher.add(std::string_view(length.data(), length.size()));
  hasher.add(field);
}

// A cheap summary of a username: its length and its first and last eight
// bytes. Equal for the same username; different usernames rarely share one,
// and when they do, an entry is only written anew.
std::size_t nameHashOf(std::string_view name) {
  const std::size_t part = std::min<std::size_t>(name.size(), 8);
  const std::uint64_t first = platform::loadLittleEndian(name.data(), part);
  const std::uint64_t last = platform::loadLittleEndian(name.data() + name.size() - part, part);
  return static_cast<std::size_t>(name.size() ^ first ^ std::rotl(last, 29));
}

// Tables smaller than this are hashed on one thread: starting another costs
// more than it saves.
constexpr std::size_t kParallelFrom = 4096;

}  // namespace

// Finds the previous entry under a key. The entries come in the order of the
// previous file, which is nearly that of the next one: the entry after the
// last one found is tried first; the others are looked up in a sorted index
// built the first time it is needed.
class EntryCache::Finder {
 public:
  explicit Finder(const std::vector<Entry>& entries) : entries_(entries) {}

  // A user written anew (with attributes) most likely stands where it stood.
  void skip() { ++next_; }

  const Entry* find(std::uint64_t key, std::size_t nameHash) {
    if (next_ < entries_.size() && entries_[next_].reusable) {
      if (entries_[next_].key == key) return &entries_[next_++];
      if (entries_[next_].nameHash == nameHash) {
        // The same user, changed: nothing else to look for.
        ++next_;
        return nullptr;
      }
    }
    if (!indexed_) buildIndex();
    const auto found = std::lower_bound(index_.begin(), index_.end(),
                                        std::pair<std::uint64_t, std::size_t>(key, 0));
    if (found == index_.end() || found->first != key) {
      // A new or changed user: most likely in the place of the previous
      // entry tried, so the next user is looked for after that one.
      ++next_;
      return nullptr;
    }
    next_ = found->second + 1;
    return &entries_[found->second];
  }

 private:
  void buildIndex() {
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].reusable) index_.emplace_back(entries_[i].key, i);
    }
    std::sort(index_.begin(), index_.end());
    indexed_ = true;
  }

  const std::vector<Entry>& entries_;
  std::size_t next_ = 0;
  bool indexed_ = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> index_;  // key, position
};

// Hands the entries' text to emit in order: runs of text that lie one after
// the other go as one piece; short runs are gathered first.
class EntryCache::Output {
 public:
  explicit Output(const TextSink& emit) : emit_(emit) { gathered_.reserve(kPieceSize); }

  // text lies in the block numbered block.
  platform::Status add(std::string_view text, std::size_t block) {
    if (!run_.empty() && block == runBlock_ && run_.data() + run_.size() == text.data()) {
      run_ = std::string_view(run_.data(), run_.size() + text.size());
      return platform::success();
    }
    if (auto flushed = flushRun(); !flushed) return flushed;
    run_ = text;
    runBlock_ = block;
    return platform::success();
  }

  platform::Status finish() {
    if (auto flushed = flushRun(); !flushed) return flushed;
    return flushGathered();
  }

 private:
  platform::Status flushRun() {
    if (run_.size() >= kPieceSize) {
      if (auto flushed = flushGathered(); !flushed) return flushed;
      return emit_(std::exchange(run_, {}));
    }
    gathered_.append(std::exchange(run_, {}));
    if (gathered_.size() < kPieceSize) return platform::success();
    return flushGathered();
  }

  platform::Status flushGathered() {
    if (gathered_.empty()) return platform::success();
    auto emitted = emit_(gathered_);
    gathered_.clear();
    return emitted;
  }

  const TextSink& emit_;
  std::string_view run_;
  std::size_t runBlock_ = 0;
  std::string gathered_;
};

EntryCache::EntryCache() : secret_(platform::randomSipKey()) {}

namespace {

// Hashes the fields forEachEntryField lists, each framed. Attributes are not
// hashed: an entry with attributes is never reused (keysOf).
class KeyHasher {
 public:
  explicit KeyHasher(platform::SipHasher13& hasher) : hasher_(hasher) {}

  void text(std::string_view /*name*/, std::string_view value) { addFramed(hasher_, value); }
  void groups(std::span<const std::string_view> groups) {
    addFramed(hasher_, std::to_string(groups.size()));
    for (const std::string_view group : groups) addFramed(hasher_, group);
  }
  void flag(std::string_view /*name*/, bool value) { addFramed(hasher_, value ? "1" : "0"); }
  void attributes(const UserAttributes* /*attributes*/) {}

 private:
  platform::SipHasher13& hasher_;
};

}  // namespace

std::uint64_t EntryCache::keyOf(const UserView& user) const {
  platform::SipHasher13 hasher(secret_);
  addFramed(hasher, user.username);
  KeyHasher fields(hasher);
  forEachEntryField(user, fields);
  return hasher.finish();
}

std::vector<EntryCache::Entry> EntryCache::keysOf(const std::vector<UserView>& users) const {
  std::vector<Entry> keyed(users.size());
  // In the table's order, which is that of the texts in memory.
  const auto hashRange = [&](std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end; ++index) {
      const UserView& user = users[index];
      Entry& entry = keyed[index];
      entry.reusable = user.attributes == nullptr || user.attributes->empty();
      entry.nameHash = nameHashOf(user.username);
      if (entry.reusable) entry.key = keyOf(user);
    }
  };
  // Half of a large table on another core. Where no thread can be started,
  // the other half is hashed here as well, when the result is asked for.
  const std::size_t half = users.size() < kParallelFrom ? users.size() : users.size() / 2;
  auto secondHalf =
      std::async(std::launch::async | std::launch::deferred, hashRange, half, users.size());
  hashRange(0, half);
  secondHalf.get();
  return keyed;
}

std::size_t EntryCache::heldBytes() const {
  std::size_t held = 0;
  for (const std::string& block : blocks_) held += block.size();
  return held;
}

platform::Status EntryCache::write(const std::vector<UserView>& users,
                                   std::span<const std::size_t> order, const TextSink& emit) {
  if (users.empty()) {
    if (auto emitted = emit("users: {}\n"); !emitted) return emitted;
    keep({}, {});
    reused_ = 0;
    return platform::success();
  }
  if (auto emitted = emit("users:\n"); !emitted) return emitted;
  // New entries go into blocks of their own, numbered after the kept ones.
  std::vector<std::string> fresh;
  std::string formatted;
  std::vector<Entry> entries;
  entries.reserve(order.size());
  const std::vector<Entry> keyed = keysOf(users);
  Finder previous(entries_);
  Output output(emit);
  std::size_t reused = 0;
  for (const std::size_t index : order) {
    Entry entry = keyed[index];
    const Entry* found = nullptr;
    if (entry.reusable) {
      found = previous.find(entry.key, entry.nameHash);
    } else {
      previous.skip();
    }
    std::string_view text;
    if (found != nullptr) {
      entry.block = found->block;
      entry.offset = found->offset;
      entry.size = found->size;
      text = std::string_view(blocks_[entry.block]).substr(entry.offset, entry.size);
      ++reused;
    } else {
      formatted.clear();
      appendUserEntry(formatted, users[index]);
      if (fresh.empty() || fresh.back().size() + formatted.size() > fresh.back().capacity()) {
        fresh.emplace_back().reserve(std::max(kBlockSize, formatted.size()));
      }
      entry.block = blocks_.size() + fresh.size() - 1;
      entry.offset = fresh.back().size();
      entry.size = formatted.size();
      fresh.back().append(formatted);
      text = std::string_view(fresh.back()).substr(entry.offset, entry.size);
    }
    entries.push_back(entry);
    if (auto added = output.add(text, entry.block); !added) return added;
  }
  if (auto finished = output.finish(); !finished) return finished;
  keep(std::move(entries), std::move(fresh));
  reused_ = reused;
  return platform::success();
}

void EntryCache::keep(std::vector<Entry> entries, std::vector<std::string> fresh) {
  for (std::string& block : fresh) blocks_.push_back(std::move(block));
  std::vector<std::size_t> used(blocks_.size(), 0);
  std::size_t usedTotal = 0;
  for (const Entry& entry : entries) {
    used[entry.block] += entry.size;
    usedTotal += entry.size;
  }
  std::size_t keptTotal = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (used[i] > 0) keptTotal += blocks_[i].size();
  }
  std::vector<std::string> blocks;
  if (keptTotal > 2 * usedTotal + kBlockSize) {
    // Copied into new blocks, one entry after the other.
    for (Entry& entry : entries) {
      const std::string_view text =
          std::string_view(blocks_[entry.block]).substr(entry.offset, entry.size);
      if (blocks.empty() || blocks.back().size() + text.size() > blocks.back().capacity()) {
        blocks.emplace_back().reserve(std::max(kBlockSize, text.size()));
      }
      entry.block = blocks.size() - 1;
      entry.offset = blocks.back().size();
      blocks.back().append(text);
    }
  } else {
    std::vector<std::size_t> renumbered(blocks_.size(), 0);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (used[i] == 0) continue;
      renumbered[i] = blocks.size();
      blocks.push_back(std::move(blocks_[i]));
    }
    for (Entry& entry : entries) entry.block = renumbered[entry.block];
  }
  blocks_ = std::move(blocks);
  entries_ = std::move(entries);
}

}  // namespace quorvane::authelia
