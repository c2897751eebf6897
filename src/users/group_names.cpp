/*
 * Packs names into one text and finds each again by where it ends: adding "ab", "" and "c" gives
 * "abc" with the ends 2, 2 and 3.
 */
#include "users/group_names.hpp"

#include "platform/text.hpp"

namespace quorvane::users {

GroupNames::GroupNames(std::initializer_list<std::string_view> names) {
  for (const auto name : names) add(name);
}

GroupNames::GroupNames(const std::vector<std::string>& names) {
  for (const auto& name : names) add(name);
}

void GroupNames::add(std::string_view name) {
  text_.append(name);
  // The ends are 32-bit, so all names together must stay below 4 GiB.
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void GroupNames::clear() {
  text_.clear();
  ends_.clear();
}

// The index must be below size(). The view points into text_, so don't keep it across an add or
// clear.
std::string_view GroupNames::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

std::vector<std::string> GroupNames::list() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const auto name : *this) names.emplace_back(name);
  return names;
}

}  // namespace quorvane::users
