#include "authelia/entry_seal.hpp"

namespace quorvane::authelia {
namespace {

// Each hash of the seal begins with a byte of its own, so that the input of
// one kind never reads as that of another.
enum class Part : char { fields = 'f', entry = 'e', file = 's' };

void addPart(platform::SipHasher24& hasher, Part part) {
  const char byte = static_cast<char>(part);
  hasher.add(std::string_view(&byte, 1));
}

void addNumber(platform::SipHasher24& hasher, std::uint64_t number) {
  const auto bytes = platform::littleEndianBytes(number);
  hasher.add(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace

std::uint64_t fieldsTag(const SealKey& key, const UserView& user) {
  platform::SipHasher24 hasher(key);
  addPart(hasher, Part::fields);
  addEntryFields(hasher, user);
  return hasher.finish();
}

std::uint64_t entryTag(const SealKey& key, std::uint64_t fieldsTag, std::string_view text) {
  platform::SipHasher24 hasher(key);
  addPart(hasher, Part::entry);
  addNumber(hasher, fieldsTag);
  addFramed(hasher, text);
  return hasher.finish();
}

FileSeal::FileSeal(const SealKey& key, std::string_view writer, std::string_view head,
                   std::size_t entries)
    : hasher_(key) {
  addPart(hasher_, Part::file);
  addFramed(hasher_, writer);
  addFramed(hasher_, head);
  addNumber(hasher_, entries);
}

void FileSeal::add(std::uint64_t entryTag) { addNumber(hasher_, entryTag); }

}  // namespace quorvane::authelia
