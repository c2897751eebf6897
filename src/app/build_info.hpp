#pragma once

#include <string_view>

namespace quorvane::app {

// Texts the build sets (-DQUORVANE_VERSION=...); "dev", "none", "unknown" otherwise.
std::string_view version();
std::string_view commit();
std::string_view buildDate();

}  // namespace quorvane::app
