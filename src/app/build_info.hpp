#pragma once

#include <string_view>

namespace quorvane::app {

// What the build was made from (cmake/build_info.cmake): "0.0.0~git20261215.0123456789ab",
// the commit's hash and its time in UTC (RFC 3339); "dev", "none", "unknown"
// without git, unless -DQUORVANE_VERSION=... and the like say otherwise.
std::string_view version();
std::string_view commit();
std::string_view buildDate();

}  // namespace quorvane::app
