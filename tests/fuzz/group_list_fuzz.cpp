// The groups column, read and written. Any stored text reads without a
// crash, and its views say what its copies say. The input, split at line
// feeds, is also a list of group names: every list the column can hold
// (names without a comma and without a double quote or space at either end)
// reads back exactly as it was written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "database/group_list.hpp"

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

bool columnCanHold(const std::string& group) {
  if (group.find(',') != std::string::npos) return false;
  if (group.empty()) return true;
  for (const char end : {group.front(), group.back()}) {
    if (end == '"' || end == ' ') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::database;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto groups = readGroupList(text);
  const auto views = readGroupListViews(text);
  if (groups != std::vector<std::string>(views.begin(), views.end())) std::abort();

  const auto names = lines(text);
  for (const auto& name : names) {
    if (!columnCanHold(name)) return 0;
  }
  if (readGroupList(writeGroupList(names)) != names) std::abort();
  return 0;
}
