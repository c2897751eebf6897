#pragma once

#include <string_view>

namespace quorvane::authelia {

// naturalLess on texts already decoded into code points, so a sort decodes
// every username once.
bool naturalLessCodePoints(std::u32string_view a, std::u32string_view b);

// naturalLess on two ASCII texts, compared as they are.
bool naturalLessAscii(std::string_view a, std::string_view b);

bool isAscii(std::string_view text);

}  // namespace quorvane::authelia
