#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::database {

// The groups column holds a user's groups as one text that looks like a JSON
// array of strings: "[]" for none, otherwise ["admins","dev"]. Nothing is
// escaped when written and nothing is unescaped when read.
std::string writeGroupList(const std::vector<std::string>& groups);

// Reads the groups column: "" or "[]" give none; otherwise every leading and
// trailing bracket goes, the rest is split at each comma and each item loses
// its leading and trailing double quotes and spaces. Empty items stay.
std::vector<std::string> readGroupList(std::string_view text);

// readGroupList as views into text.
std::vector<std::string_view> readGroupListViews(std::string_view text);

// The same views appended to groups.
void appendGroupListViews(std::string_view text, std::vector<std::string_view>& groups);

}  // namespace quorvane::database
