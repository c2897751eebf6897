#pragma once

#include <string_view>

namespace quorvane::users {

// Whether a locale is one the service lets a user hold. Authelia 4.39 refuses
// the whole users file when a locale fails golang.org/x/text's
// language.Parse, which refuses well-formed tags whose subtags its registry
// does not know ("zz", "en-abcde"). The rule takes the plain form only:
// language, then optionally a script, a region and distinct variants,
// separated by "-", each subtag one the registry of the x/text the build read
// knows (letter case aside). Extensions, private use, extended languages and
// the grandfathered tags are refused: in doubt, the tag is refused.
bool isKnownLocale(std::string_view tag);

}  // namespace quorvane::users
