#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/message.hpp"
#include "platform/result.hpp"
#include "users/user.hpp"

namespace quorvane::api {

// The most users one page of GET /api/users may ask for.
inline constexpr std::int64_t kMaxPageSize = 1000;

// True when the request names any of the query parameters of GET /api/users
// (q, group, disabled, dormant_days, limit, offset), even with a value that
// cannot be read.
// Other parameters are ignored, as they always were.
bool hasListQuery(const http::Request& r);

// Reads the query parameters of GET /api/users into a filter:
// q (a text, at most 1024 bytes), group (a name), disabled ("true" or
// "false"), dormant_days (1 to 36500: no sign-in to Authelia in that many
// days, or never), limit (1 to 1000) and offset (0 or more); the first of repeated
// parameters counts. An error names the parameter:
// "Invalid query parameter "limit": must be an integer from 1 to 1000".
platform::Result<users::UserFilter> parseListQuery(const http::Request& r);

// The request-target of the page after the one the filter gives, starting at
// nextOffset: "/api/users?" and the filter's parameters, percent-encoded.
std::string nextPageTarget(const users::UserFilter& filter, std::int64_t nextOffset);

// GET /api/groups: true when the request names q, limit or offset, even with
// a value that cannot be read; they are read as those of GET /api/users, and
// with the same messages.
bool hasGroupListQuery(const http::Request& r);
platform::Result<users::GroupFilter> parseGroupListQuery(const http::Request& r);

// "/api/groups?" with the filter's parameters, percent-encoded, from nextOffset.
std::string nextGroupsPageTarget(const users::GroupFilter& filter, std::int64_t nextOffset);

// The headers of one page of a listing: X-Total-Count, and a Link to the
// page after it (nextTarget of its offset) when more match after this one.
void setPageHeaders(http::Response& w, std::int64_t limit, std::int64_t offset, std::int64_t listed,
                    std::int64_t total, const std::function<std::string(std::int64_t)>& nextTarget);

}  // namespace quorvane::api
