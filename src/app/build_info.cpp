/*
 * Returns the build's version, commit and date texts from compile-time macros.
 */
#include "app/build_info.hpp"

namespace quorvane::app {

std::string_view version() { return QUORVANE_VERSION; }
std::string_view commit() { return QUORVANE_COMMIT; }
std::string_view buildDate() { return QUORVANE_DATE; }

}  // namespace quorvane::app
