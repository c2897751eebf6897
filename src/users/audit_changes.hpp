#pragma once

#include <string>
#include <string_view>

#include "database/users.hpp"

// What a change did to one user, for the `changes` member of its audit row:
// a JSON object text with a member per changed field, "" when nothing
// changed. Texts and flags as {"old": ..., "new": ...} (display_name, email,
// disabled, expires_at; null where there was or is none), groups as
// {"added": [...], "removed": [...]} by name, attributes by their name in
// the users file (the extra ones by their declared name) as
// {"attributes": {"given_name": {"old": ..., "new": ...}}}. A password, its
// digest or a placeholder never appears: no field here holds one.
namespace quorvane::users {

// The fields that differ between the stored user and the edited one,
// disabled aside (a change of it is its own row: disabledChanges).
std::string fieldChanges(const database::EditableUser& before, const database::EditableUser& after);

// {"disabled": {"old": before, "new": after}}.
std::string disabledChanges(bool before, bool after);

// The groups added and removed between two group list texts; "" when the
// groups are the same.
std::string groupListChanges(std::string_view before, std::string_view after);

}  // namespace quorvane::users
