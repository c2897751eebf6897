#include "authelia/users_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "authelia/attributes_json.hpp"
#include "platform/files.hpp"
#include "platform/little_endian.hpp"
#include "platform/text.hpp"

namespace quorvane::authelia {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The first line of a state file, as builds before the state moved into the
// database wrote it. Version 2: each entry is FNV-1a over 8-byte words
// (LaneHash<1>) of the username's length as 8 little-endian bytes, the
// username and the password digest, then one more step over the total
// length, so that neither where the username ends nor trailing zero bytes are
// lost. It is fixed for every build (the database keeps the same entries).
// Version 1 held std::hash values, which another standard library or
// compiler computes differently: a file of that version (or of any other) is
// no state at all.
constexpr std::string_view kHeader = "quorvane users-state 2\n";

std::uint64_t entryHash(std::string_view username, std::string_view password) {
  const auto length = platform::littleEndianBytes(username.size());
  LaneHash<1> builder;
  builder.add(std::string_view(length.data(), length.size()));
  builder.add(username);
  builder.add(password);
  const Fingerprint whole = builder.finish();
  return (whole.hash ^ whole.size) * kFnvPrime;
}

// An attributes entry hashes the username with the attributes behind a
// prefix no password digest starts with, so that it never stands for one.
constexpr std::string_view kAttributesPrefix = std::string_view("\0attributes\0", 12);

std::uint64_t attributesHash(std::string_view username, std::string_view attributes) {
  return entryHash(username, platform::concat(kAttributesPrefix, attributes));
}

const UserAttributes* attributesOf(const UserEntry& user) { return &user.attributes; }
const UserAttributes* attributesOf(const UserView& user) { return user.attributes; }

std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits off the next line (without its line end); none when no line end is left.
std::optional<std::string_view> nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

template <std::size_t kLanes>
LaneHash<kLanes>::LaneHash() {
  for (std::uint64_t& lane : lanes_) lane = kFnvOffsetBasis;
}

template <std::size_t kLanes>
void LaneHash<kLanes>::add(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // A block begun by the previous piece is completed first; then whole
  // blocks come straight from the text (a piece that begins in the middle of
  // a block must not send the rest of a large text through a slower path).
  if (pendingSize_ > 0) {
    const std::size_t taken = std::min(kBlock - pendingSize_, bytes.size());
    std::memcpy(pending_ + pendingSize_, bytes.data(), taken);
    pendingSize_ += taken;
    bytes.remove_prefix(taken);
    if (pendingSize_ < kBlock) return;
    mix(pending_);
    pendingSize_ = 0;
  }
  while (bytes.size() >= kBlock) {
    mix(bytes.data());
    bytes.remove_prefix(kBlock);
  }
  if (!bytes.empty()) std::memcpy(pending_, bytes.data(), bytes.size());
  pendingSize_ = bytes.size();
}

template <std::size_t kLanes>
Fingerprint LaneHash<kLanes>::finish() {
  if (pendingSize_ > 0) {
    std::memset(pending_ + pendingSize_, 0, kBlock - pendingSize_);
    mix(pending_);
    pendingSize_ = 0;
  }
  if constexpr (kLanes == 1) {
    return {size_, lanes_[0]};
  } else {
    std::uint64_t folded = kFnvOffsetBasis;
    for (const std::uint64_t lane : lanes_) folded = (folded ^ lane) * kFnvPrime;
    return {size_, folded};
  }
}

template <std::size_t kLanes>
void LaneHash<kLanes>::mix(const char* block) {
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    // Little-endian on every machine, so that a saved state means the same
    // everywhere.
    const std::uint64_t word =
        platform::loadLittleEndian(block + lane * sizeof(std::uint64_t), sizeof(std::uint64_t));
    lanes_[lane] = (lanes_[lane] ^ word) * kFnvPrime;
  }
}

template class LaneHash<1>;
template class LaneHash<4>;

Fingerprint fingerprintOf(std::string_view text) {
  FingerprintBuilder builder;
  builder.add(text);
  return builder.finish();
}

std::optional<Fingerprint> fileFingerprint(const std::string& path) {
  auto opened = platform::openRegularFile(path);
  if (!opened) return std::nullopt;
  const platform::FileDescriptor file = std::move(*opened);
  FingerprintBuilder builder;
  std::vector<char> block(std::size_t{1} << 20);
  while (true) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return builder.finish();
    builder.add(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

namespace {

template <typename User>
UserStateEntries entriesOf(const User& user) {
  UserStateEntries entries{entryHash(user.username, user.password), std::nullopt};
  const UserAttributes* attributes = attributesOf(user);
  if (attributes != nullptr && !attributes->empty()) {
    entries.attributes = attributesHash(user.username, attributesToJson(*attributes));
  }
  return entries;
}

template <typename User>
void addEntries(std::vector<std::uint64_t>& entries, const User& user) {
  entriesOf(user).appendTo(entries);
}

template <typename User>
UsersState stateOf(const std::string& usersPath, const std::vector<User>& users) {
  UsersState state{usersPath, {}, {}};
  state.entries.reserve(users.size());
  for (const auto& user : users) addEntries(state.entries, user);
  std::sort(state.entries.begin(), state.entries.end());
  return state;
}

}  // namespace

UserStateEntries stateEntriesOf(const UserView& user) { return entriesOf(user); }

void UsersStateBuilder::add(const UserEntry& user) { addEntries(state_.entries, user); }
void UsersStateBuilder::add(const UserView& user) { addEntries(state_.entries, user); }

UsersState UsersStateBuilder::finish() && {
  std::sort(state_.entries.begin(), state_.entries.end());
  return std::move(state_);
}

UsersState UsersState::of(const std::string& usersPath, const std::vector<UserEntry>& users) {
  return stateOf(usersPath, users);
}

UsersState UsersState::of(const std::string& usersPath, const std::vector<UserView>& users) {
  return stateOf(usersPath, users);
}

UsersState UsersState::merged(const UsersState& other) const {
  UsersState both{usersPath, fingerprint, {}};
  both.entries.reserve(entries.size() + other.entries.size());
  std::set_union(entries.begin(), entries.end(), other.entries.begin(), other.entries.end(),
                 std::back_inserter(both.entries));
  return both;
}

bool UsersState::wrote(std::string_view username, std::string_view password) const {
  return std::binary_search(entries.begin(), entries.end(), entryHash(username, password));
}

bool UsersState::wroteAttributes(std::string_view username, std::string_view attributes) const {
  return std::binary_search(entries.begin(), entries.end(), attributesHash(username, attributes));
}

std::vector<std::uint64_t> UsersState::entriesNotIn(const UsersState& other) const {
  std::vector<std::uint64_t> only;
  std::set_difference(entries.begin(), entries.end(), other.entries.begin(), other.entries.end(),
                      std::back_inserter(only));
  return only;
}

std::string legacyUsersStatePath(const std::string& dbPath) { return dbPath + "-users-state"; }

std::optional<UsersState> parseLegacyUsersState(std::string_view text) {
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  UsersState state;
  const auto path = nextLine(text);
  const auto sizes = nextLine(text);
  if (!path || !path->starts_with("path ") || !sizes) return std::nullopt;
  state.usersPath = std::string(path->substr(5));
  const auto blank = sizes->find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto size = parseNumber(sizes->substr(0, blank), 10);
  const auto hash = parseNumber(sizes->substr(blank + 1), 16);
  if (!size || !hash) return std::nullopt;
  state.fingerprint = {*size, *hash};
  while (!text.empty()) {
    const auto line = nextLine(text);
    const auto entry = line ? parseNumber(*line, 16) : std::nullopt;
    if (!entry) return std::nullopt;  // a partial file is no state at all
    state.entries.push_back(*entry);
  }
  if (!std::is_sorted(state.entries.begin(), state.entries.end())) return std::nullopt;
  return state;
}

}  // namespace quorvane::authelia
