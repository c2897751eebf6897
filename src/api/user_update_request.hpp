#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"
#include "users/user_update.hpp"

namespace quorvane::api {

// An update names a few texts and at most a few thousand group names; a body
// larger than this is refused (413) before it is read.
inline constexpr std::size_t kMaxUpdateBodyBytes = std::size_t{1} << 20;

using users::UserUpdate;

// Decodes and checks a PATCH body: one JSON object of valid UTF-8, nesting
// no deeper than an array in it, nothing after it; members named exactly
// display_name, email, groups, add_groups, remove_groups, disabled,
// attributes, each of its kind (null is refused), the texts and group names
// by the rules of users/user_rules.hpp (names to remove only need to be texts), the
// attributes by users/attribute_rules.hpp against the declared extra ones; not groups with
// add_groups or remove_groups, no name both added and removed, not empty.
// A member given twice counts with its last value. Errors are the message of
// the 400 answer and name the member.
platform::Result<UserUpdate> decodeUserUpdate(
    std::string_view body, const config::ExtraAttributeDeclarations& extraAttributes = {});

}  // namespace quorvane::api
