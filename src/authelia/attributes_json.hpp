#pragma once

#include <string>
#include <string_view>

#include "authelia/user_attributes.hpp"
#include "platform/result.hpp"

// A user's attributes as one JSON object text, for storing them in a column
// and showing them through the API: the users file's key names, "address" and
// "extra" as nested objects, a multi-valued extra attribute as an array.
namespace quorvane::authelia {

// Canonical: members in the users file's order (extra names in their natural
// order), no white space, only what is set, so that equal attributes give
// equal texts. No attributes give "{}".
std::string attributesToJson(const UserAttributes& attributes);

// The object attributesToJson writes, its members in any order. Empty texts
// count as absent. Errors name the member: an unknown one, a text that is no
// string, an extra value that is no string, integer (64 bits) or boolean, or
// text that is no JSON object.
platform::Result<UserAttributes> attributesFromJson(std::string_view text);

}  // namespace quorvane::authelia
