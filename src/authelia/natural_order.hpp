#pragma once

#include <string_view>

namespace quorvane::authelia {

// naturalLess on texts already decoded into code points, so a sort decodes
// every username once.
bool naturalLessCodePoints(std::u32string_view a, std::u32string_view b);

}  // namespace quorvane::authelia
