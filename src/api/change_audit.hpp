#pragma once

#include <string_view>

#include "database/handle.hpp"
#include "http/message.hpp"

namespace quorvane::api {

// Records one change made through the users API in the audit trail, success
// or failure, once its outcome is known: the administrator who asked, the
// action ("update", "disable", "enable", "password-reset"), the user, and a
// short detail (what changed, or the error answered). The detail is read by
// every administrator: never a placeholder password, a token or a digest.
// Recording never fails the request.
void recordChange(database::Handle& db, const http::Request& r, std::string_view action,
                  std::string_view username, bool success, std::string_view detail);

}  // namespace quorvane::api
