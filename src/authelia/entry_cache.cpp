#include "authelia/entry_cache.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/little_endian.hpp"
#include "platform/parallel.hpp"

namespace quorvane::authelia {
namespace {

// Entries are kept in blocks of about this size.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Text goes to emit in pieces of at least this size where it can (few write
// calls); a run of entries that lie one after the other in a block goes as
// it is, shorter runs are gathered into a piece first.
constexpr std::size_t kPieceSize = std::size_t{256} << 10;

// A cheap summary of a username: its length and its first and last eight
// bytes. Equal for the same username; different usernames rarely share one,
// and when they do, an entry is only written anew.
std::size_t nameHashOf(std::string_view name) {
  const std::size_t part = std::min<std::size_t>(name.size(), 8);
  const std::uint64_t first = platform::loadLittleEndian(name.data(), part);
  const std::uint64_t last = platform::loadLittleEndian(name.data() + name.size() - part, part);
  return static_cast<std::size_t>(name.size() ^ first ^ std::rotl(last, 29));
}

// Fewer users than this are hashed, and fewer entries made anew, on one
// thread: starting others costs more than it saves.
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

EntryCache::EntryCache() : secret_(platform::randomSipKey()), sealKey_(platform::randomSipKey()) {}

std::uint64_t EntryCache::keyOf(const UserView& user) const {
  platform::SipHasher13 hasher(secret_);
  addEntryFields(hasher, user);
  return hasher.finish();
}

EntryCache::Entry EntryCache::describe(const UserView& user) const {
  Entry entry;
  entry.reusable = user.attributes == nullptr || user.attributes->empty();
  entry.nameHash = nameHashOf(user.username);
  if (entry.reusable) entry.key = keyOf(user);
  entry.state = stateEntriesOf(user);
  return entry;
}

std::vector<EntryCache::Entry> EntryCache::keysOf(const std::vector<UserView>& users) const {
  std::vector<Entry> keyed(users.size());
  // A large table in parts on several cores, each a range of the table's
  // order, which is that of the texts in memory.
  const std::size_t parts = users.size() < kParallelFrom ? 1 : platform::partsForCores();
  platform::forEachPart(parts, [&](std::size_t part) {
    const std::size_t end = users.size() * (part + 1) / parts;
    for (std::size_t index = users.size() * part / parts; index < end; ++index) {
      keyed[index] = describe(users[index]);
    }
  });
  return keyed;
}

void EntryCache::formatAll(Kept& kept, const std::vector<std::size_t>& toFormat,
                           const std::vector<const UserView*>& usersOf) const {
  // In parts on several cores when there are many, each part into blocks of
  // its own, numbered after those of the parts before it.
  const std::size_t parts = toFormat.size() < kParallelFrom ? 1 : platform::partsForCores();
  std::vector<std::vector<std::string>> fresh(parts);
  platform::forEachPart(parts, [&](std::size_t part) {
    std::string formatted;
    const std::size_t end = toFormat.size() * (part + 1) / parts;
    for (std::size_t k = toFormat.size() * part / parts; k < end; ++k) {
      format(kept.entries[toFormat[k]], *usersOf[k], fresh[part], formatted);
    }
  });
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t before = kept.fresh.size();
    const std::size_t end = toFormat.size() * (part + 1) / parts;
    for (std::size_t k = toFormat.size() * part / parts; k < end; ++k) {
      kept.entries[toFormat[k]].block += before;
    }
    for (std::string& block : fresh[part]) kept.fresh.push_back(std::move(block));
  }
}

std::size_t EntryCache::heldBytes() const {
  std::size_t held = names_.size();
  for (const std::string& block : blocks_) held += block.size();
  return held;
}

std::string_view EntryCache::nameOf(const Entry& entry) const {
  return std::string_view(names_).substr(entry.nameOffset, entry.nameSize);
}

std::string_view EntryCache::textOf(const Entry& entry,
                                    const std::vector<std::string>& fresh) const {
  const std::string& block =
      entry.block < blocks_.size() ? blocks_[entry.block] : fresh[entry.block - blocks_.size()];
  return std::string_view(block).substr(entry.offset, entry.size);
}

void EntryCache::format(Entry& entry, const UserView& user, std::vector<std::string>& fresh,
                        std::string& formatted) const {
  formatted.clear();
  appendUserEntry(formatted, user);
  // New entries go into blocks of their own, numbered after the kept ones.
  if (fresh.empty() || fresh.back().size() + formatted.size() > fresh.back().capacity()) {
    fresh.emplace_back().reserve(std::max(kBlockSize, formatted.size()));
  }
  entry.block = blocks_.size() + fresh.size() - 1;
  entry.offset = fresh.back().size();
  entry.size = formatted.size();
  entry.tag = entryTag(sealKey_, fieldsTag(sealKey_, user), formatted);
  fresh.back().append(formatted);
}

std::uint64_t EntryCache::seal(std::string_view writer) const {
  FileSeal seal(sealKey_, writer, kUsersFileHead, entries_.size());
  for (const Entry& entry : entries_) seal.add(entry.tag);
  return seal.finish();
}

platform::Status EntryCache::emitAll(const Kept& kept, const TextSink& emit) const {
  if (kept.entries.empty()) return emit("users: {}\n");
  if (auto emitted = emit("users:\n"); !emitted) return emitted;
  Output output(emit);
  for (const Entry& entry : kept.entries) {
    if (auto added = output.add(textOf(entry, kept.fresh), entry.block); !added) return added;
  }
  return output.finish();
}

namespace {

// The state entries of entries, sorted.
template <typename Entries>
std::vector<std::uint64_t> sortedStateOf(const Entries& entries) {
  std::vector<std::uint64_t> state;
  state.reserve(entries.size() + entries.size() / 8);
  for (const auto& entry : entries) {
    entry.state.appendTo(state);
  }
  std::sort(state.begin(), state.end());
  return state;
}

}  // namespace

platform::Status EntryCache::write(const std::vector<UserView>& users,
                                   std::span<const std::size_t> order, const TextSink& emit) {
  Kept kept;
  kept.entries.reserve(order.size());
  const std::vector<Entry> keyed = keysOf(users);
  Finder previous(entries_);
  std::size_t reused = 0;
  // The entries to make anew, by position in kept.entries, and their users.
  std::vector<std::size_t> toFormat;
  std::vector<const UserView*> usersOf;
  for (const std::size_t index : order) {
    Entry entry = keyed[index];
    const Entry* found = nullptr;
    if (entry.reusable) {
      found = previous.find(entry.key, entry.nameHash);
    } else {
      previous.skip();
    }
    if (found != nullptr) {
      entry.block = found->block;
      entry.offset = found->offset;
      entry.size = found->size;
      entry.tag = found->tag;
      ++reused;
    } else {
      toFormat.push_back(kept.entries.size());
      usersOf.push_back(&users[index]);
    }
    entry.nameOffset = kept.names.size();
    entry.nameSize = users[index].username.size();
    kept.names.append(users[index].username);
    kept.entries.push_back(entry);
  }
  formatAll(kept, toFormat, usersOf);
  if (auto emitted = emitAll(kept, emit); !emitted) return emitted;
  std::vector<std::uint64_t> state = sortedStateOf(kept.entries);
  keep(std::move(kept), std::move(state));
  reused_ = reused;
  return platform::success();
}

std::size_t EntryCache::usersAfter(std::span<const Change> changes) const {
  std::size_t users = entries_.size();
  for (const Change& change : changes) {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), change.username,
                                     [this](const Entry& entry, std::string_view name) {
                                       return naturalLess(nameOf(entry), name);
                                     });
    const bool held = at != entries_.end() && nameOf(*at) == change.username;
    if (held && !change.now) --users;
    if (!held && change.now) ++users;
  }
  return users;
}

platform::Status EntryCache::writeChanged(std::vector<Change> changes, const TextSink& emit) {
  if (!holdsAFile_) return platform::Error("no users file written yet to change");
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return naturalLess(a.username, b.username); });
  Kept kept;
  kept.entries.reserve(entries_.size() + changes.size());
  kept.names.reserve(names_.size());
  std::vector<std::uint64_t> removed;
  std::vector<std::uint64_t> added;
  std::string formatted;
  const auto keepName = [&kept](Entry& entry, std::string_view name) {
    entry.nameOffset = kept.names.size();
    entry.nameSize = name.size();
    kept.names.append(name);
  };
  std::size_t reused = 0;
  const auto keepUpTo = [&](std::size_t& next, std::size_t end) {
    for (; next < end; ++next, ++reused) {
      Entry entry = entries_[next];
      keepName(entry, nameOf(entries_[next]));
      kept.entries.push_back(entry);
    }
  };
  std::size_t next = 0;
  for (const Change& change : changes) {
    const auto at =
        std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(next), entries_.end(),
                         change.username, [this](const Entry& entry, std::string_view name) {
                           return naturalLess(nameOf(entry), name);
                         });
    keepUpTo(next, static_cast<std::size_t>(at - entries_.begin()));
    if (at != entries_.end() && nameOf(*at) == change.username) {
      at->state.appendTo(removed);
      ++next;
    }
    if (!change.now) continue;
    Entry entry = describe(*change.now);
    format(entry, *change.now, kept.fresh, formatted);
    keepName(entry, change.username);
    entry.state.appendTo(added);
    kept.entries.push_back(entry);
  }
  keepUpTo(next, entries_.size());
  if (auto emitted = emitAll(kept, emit); !emitted) return emitted;
  std::sort(removed.begin(), removed.end());
  std::sort(added.begin(), added.end());
  std::vector<std::uint64_t> rest;
  rest.reserve(stateEntries_.size());
  std::set_difference(stateEntries_.begin(), stateEntries_.end(), removed.begin(), removed.end(),
                      std::back_inserter(rest));
  std::vector<std::uint64_t> state;
  state.reserve(rest.size() + added.size());
  std::merge(rest.begin(), rest.end(), added.begin(), added.end(), std::back_inserter(state));
  keep(std::move(kept), std::move(state));
  reused_ = reused;
  return platform::success();
}

void EntryCache::keep(Kept kept, std::vector<std::uint64_t> stateEntries) {
  std::vector<Entry>& entries = kept.entries;
  for (std::string& block : kept.fresh) blocks_.push_back(std::move(block));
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
  names_ = std::move(kept.names);
  stateEntries_ = std::move(stateEntries);
  holdsAFile_ = true;
}

namespace {

// Whether an entry of the writer's begins at the line that begins at `at`:
// four spaces and a key ("    name:" or "    ? name"). No other line of an
// entry the writer writes begins so: its fields lie further in, the second
// line of a long key's entry is "    :   ", and a line of a block scalar lies
// further in or holds nothing. (The seal checks what is found: a file split
// otherwise is only not taken.)
bool entryBeginsAt(std::string_view text, std::size_t at) {
  constexpr std::string_view kIndent = "    ";
  if (text.size() < at + kIndent.size() + 1 || text.compare(at, kIndent.size(), kIndent) != 0) {
    return false;
  }
  const char first = text[at + kIndent.size()];
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r') return false;
  const bool valueIndicator = first == ':' && (text.size() == at + kIndent.size() + 1 ||
                                               text[at + kIndent.size() + 1] == ' ');
  return !valueIndicator;
}

// Where the entry that begins at `from` ends: where the next one begins, or
// at the end of the text.
std::size_t entryEnd(std::string_view text, std::size_t from) {
  std::size_t line = from;
  while (true) {
    const std::size_t feed = text.find('\n', line);
    if (feed == std::string_view::npos) return text.size();
    line = feed + 1;
    if (entryBeginsAt(text, line)) return line;
  }
}

}  // namespace

EntryCache::Seeder::Seeder(const SealKey& key, std::string writer) : writer_(std::move(writer)) {
  cache_.sealKey_ = key;
}

void EntryCache::Seeder::reserve(std::size_t users) {
  fieldsTags_.reserve(users);
  positions_.reserve(users);
  entries_.reserve(users);
}

void EntryCache::Seeder::add(const UserView& user, bool keep) {
  fieldsTags_.push_back(fieldsTag(cache_.sealKey_, user));
  if (!keep || (user.attributes != nullptr && !user.attributes->empty())) return;
  Entry entry = cache_.describe(user);
  entry.nameOffset = names_.size();
  entry.nameSize = user.username.size();
  names_.append(user.username);
  positions_.push_back(fieldsTags_.size() - 1);
  entries_.push_back(entry);
}

std::optional<EntryCache> EntryCache::Seeder::finish(std::string text, std::uint64_t seal) && {
  const std::string_view all = text;
  if (writer_.empty() || fieldsTags_.empty() || !all.starts_with(kUsersFileHead)) {
    return std::nullopt;
  }
  FileSeal computed(cache_.sealKey_, writer_, kUsersFileHead, fieldsTags_.size());
  std::size_t begin = kUsersFileHead.size();
  if (!entryBeginsAt(all, begin)) return std::nullopt;
  std::size_t next = 0;  // the next kept entry
  for (std::size_t i = 0; i < fieldsTags_.size(); ++i) {
    // Too few entries for the users read: not the file the users came from.
    if (begin >= all.size()) return std::nullopt;
    const std::size_t end = entryEnd(all, begin);
    const std::string_view entryText = all.substr(begin, end - begin);
    const std::uint64_t tag = entryTag(cache_.sealKey_, fieldsTags_[i], entryText);
    computed.add(tag);
    if (next < positions_.size() && positions_[next] == i) {
      Entry& entry = entries_[next++];
      entry.block = 0;
      entry.offset = begin;
      entry.size = entryText.size();
      entry.tag = tag;
    }
    begin = end;
  }
  if (begin != all.size() || computed.finish() != seal) return std::nullopt;
  std::vector<std::uint64_t> state = sortedStateOf(entries_);
  cache_.blocks_.clear();
  cache_.blocks_.push_back(std::move(text));
  cache_.entries_ = std::move(entries_);
  cache_.names_ = std::move(names_);
  cache_.stateEntries_ = std::move(state);
  cache_.holdsAFile_ = true;
  cache_.reused_ = 0;
  return std::move(cache_);
}

}  // namespace quorvane::authelia
