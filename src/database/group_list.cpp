#include "database/group_list.hpp"

namespace quorvane::database {
namespace {

// A loop rather than find_first_not_of, which searches the set of characters
// for each byte: the users file generation reads every user's list.
std::string_view trimAny(std::string_view text, std::string_view characters) {
  const auto isTrimmed = [characters](char c) {
    for (const char trimmed : characters) {
      if (c == trimmed) return true;
    }
    return false;
  };
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string writeGroupList(const std::vector<std::string>& groups) {
  if (groups.empty()) return "[]";
  std::string text = "[";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += groups[i];
    text += '"';
  }
  text += ']';
  return text;
}

void appendGroupListViews(std::string_view text, std::vector<std::string_view>& groups) {
  if (text.empty() || text == "[]") return;
  const std::string_view inner = trimAny(text, "[]");
  if (inner.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t comma = inner.find(',', start);
    groups.push_back(trimAny(inner.substr(start, comma - start), "\" "));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::vector<std::string_view> readGroupListViews(std::string_view text) {
  std::vector<std::string_view> groups;
  appendGroupListViews(text, groups);
  return groups;
}

std::vector<std::string> readGroupList(std::string_view text) {
  const auto views = readGroupListViews(text);
  return {views.begin(), views.end()};
}

}  // namespace quorvane::database
