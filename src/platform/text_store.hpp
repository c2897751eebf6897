#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// Texts kept in large blocks that never move, so that views of them stay
// valid while more are added: many small texts (a whole table's) are kept
// with a handful of allocations instead of one or more each.
class TextStore {
 public:
  // A view of a copy of text, valid as long as the store.
  std::string_view keep(std::string_view text);

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace quorvane::platform
