#pragma once

#include "database/users.hpp"
#include "http/json.hpp"

namespace quorvane::api {

// Writes a user the way GET /api/users/{username} shows one: username,
// display_name, email, groups (null when none), disabled only when true,
// created_at and updated_at in RFC 3339 when stored. Every route that
// answers with users writes them through this.
void writeUser(http::JsonWriter& out, const database::StoredUser& user);

}  // namespace quorvane::api
