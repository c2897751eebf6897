#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

#include "authelia/user_attributes.hpp"
#include "config/config.hpp"
#include "platform/result.hpp"

// The rules for Authelia 4.39's user attributes asked for through the API:
// the checks Authelia itself makes when it loads the users file, so that no
// file it refuses is ever written. The import checks none of them: a users
// file is kept as it is.
namespace quorvane::users {

// At most this many extra attributes per user, and this many values of one
// multi-valued attribute; with kMaxTextBytes per text, what one user's
// attributes can hold is bounded whatever the request.
inline constexpr std::size_t kMaxExtraAttributes = 64;
inline constexpr std::size_t kMaxExtraValues = 100;
// The JSON values (members and items) one attributes object may hold: the
// texts, the address, and the extra attributes above with their values.
inline constexpr std::size_t kMaxAttributeValues = 20 + 5 + 1 + kMaxExtraAttributes * 4;

// A birthdate as OpenID Connect allows it: YYYY-MM-DD (a real date; 0000 as
// the year when it is withheld) or YYYY alone.
bool isBirthdate(std::string_view text);

// Reads an attributes object from a request and checks it: members named as
// in the users file ("address" and "extra" objects), texts of at most
// kMaxTextBytes (an empty one is left out), website, profile and picture
// URLs users::isProfileUrl takes, a locale users::isKnownLocale takes (both
// as Authelia loads them), the birthdate above, every extra name declared
// with a value of its value_type (an array of them when multi_valued). The
// error names the attribute: "attributes.website: not an http(s) URL",
// "attributes.locale: not a language tag Authelia knows",
// "attributes.extra.level: must be an integer", ...
platform::Result<authelia::UserAttributes> readRequestAttributes(
    const boost::json::value& value, const config::ExtraAttributeDeclarations& declared);

}  // namespace quorvane::users
