#include "api/change_audit.hpp"

namespace quorvane::api {

// The audit trail (its table, and the administrator each request comes from)
// is not part of this build yet: this is the one place that connects the
// users API's changes to it.
void recordChange(database::Handle& /*db*/, const http::Request& /*r*/, std::string_view /*action*/,
                  std::string_view /*username*/, bool /*success*/, std::string_view /*detail*/) {}

}  // namespace quorvane::api
