#pragma once

#include <cstdint>
#include <functional>

#include "authelia/user_attributes.hpp"
#include "http/json.hpp"
#include "users/user.hpp"

namespace quorvane::api {

// Writes a user the way GET /api/users/{username} shows one: username,
// display_name, email, groups (null when none), disabled only when true,
// created_at and updated_at in RFC 3339 when stored, then attributes only
// when the user has some. Every route that answers with users writes them
// through this.
void writeUser(http::JsonWriter& out, const users::User& user);

// Writes attributes as the API shows them: the users file's key names,
// "address" and "extra" as nested objects (only when set), extra names in
// their natural order, a multi-valued extra attribute as an array.
void writeAttributes(http::JsonWriter& out, const authelia::UserAttributes& attributes);

// Calls visit with every row in turn; stops at the first error. An error of
// the rows is the message of the 500 answer: "Database error: ..." when
// stepping fails, "Database scan error: ..." when a row cannot be read.
platform::Status forEachUser(users::UserRows& rows,
                             const std::function<platform::Status(const users::User&)>& visit);

// Writes every row as a JSON array of users and returns how many; errors as
// forEachUser's.
platform::Result<std::int64_t> writeUserArray(http::JsonWriter& out, users::UserRows& rows);

}  // namespace quorvane::api
